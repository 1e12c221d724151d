// The placeholder's only logic: ask the native side three questions through the page bridge and
// show the answers. The bridge object is injected by the shell before this module runs.

function show(id, value, failed = false) {
  const node = document.getElementById(id);
  node.textContent = typeof value === 'string' ? value : JSON.stringify(value);
  node.classList.toggle('error', failed);
}

async function ask(id, command) {
  const bridge = window.__VL_IPC__;
  if (!bridge || typeof bridge.invoke !== 'function') {
    show(id, 'page bridge unavailable', true);
    return;
  }
  try {
    show(id, await bridge.invoke(command));
  } catch (error) {
    show(id, typeof error === 'string' ? error : JSON.stringify(error), true);
  }
}

ask('host-arch', 'host_arch');
ask('engine-base', 'engine_base');
ask('spatial-status', 'spatial_repository_status');

const worker = new Worker(new URL('./worker.mjs', import.meta.url), { type: 'module' });
worker.onmessage = (event) => show('wasm-check', event.data.text, !event.data.ok);
worker.onerror = () => show('wasm-check', 'worker failed to start', true);
worker.postMessage({ a: 2, b: 3 });

const chime = new Audio('/assets/chime.wav');
document.getElementById('chime').addEventListener('click', () => {
  chime.currentTime = 0;
  chime.play().catch(() => {});
});
