// A module worker that loads a small WebAssembly module and adds two numbers with it.
let adder = null;

async function load() {
  if (!adder) {
    const response = await fetch(new URL('./add.wasm', import.meta.url));
    const { instance } = await WebAssembly.instantiate(await response.arrayBuffer());
    adder = instance.exports.add;
  }
  return adder;
}

self.onmessage = async (event) => {
  const { a, b } = event.data;
  try {
    const add = await load();
    self.postMessage({ ok: true, text: `${a} + ${b} = ${add(a, b)}` });
  } catch (error) {
    self.postMessage({ ok: false, text: `unavailable (${error})` });
  }
};
