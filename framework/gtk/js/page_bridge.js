// The page side of the bridge: `window.__VL_IPC__` with `invoke(cmd, args)` and
// `listen(event, handler)`.
//
// Runs at document start in the top frame of the application's own pages, before any page script,
// in the page's world. It holds no key and no handle on the native side: a call travels as a DOM
// event on the document to the relay in the bridge's own world, which alone can reach the native
// side; the answer comes back as another event. Only the top document carries these events and the
// relay listens there only: a frame of another origin cannot touch this document, and no frame has
// a relay of its own.
//
// The file is one function expression; the backend calls it with its settings:
//   call         the type of the event that carries a call to the relay
//   answer       the prefix of the answer's event type (the call's number follows)
//   maxBytes     the largest body the native side reads
//   tooLarge     what a call with a longer body is answered
//   unavailable  what a call is answered when no relay takes it
(function (settings) {
  "use strict";
  const CALL = settings.call;
  const ANSWER = settings.answer;
  const MAX_BYTES = settings.maxBytes;
  const TOO_LARGE = settings.tooLarge;
  const UNAVAILABLE = settings.unavailable;
  const listeners = new Map();
  // Taken before any page script runs, so that a script replacing them later neither breaks nor
  // watches the calls.
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const apply = Reflect.apply;
  const NativePromise = Promise;
  const NativeCustomEvent = CustomEvent;
  const dispatch = EventTarget.prototype.dispatchEvent.bind(document);
  const on = EventTarget.prototype.addEventListener.bind(document);
  const off = EventTarget.prototype.removeEventListener.bind(document);
  const detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get;
  const charCodeAt = String.prototype.charCodeAt;
  const slice = String.prototype.slice;
  const fromCharCode = String.fromCharCode;
  const subarray = Uint8Array.prototype.subarray;
  const encode = window.btoa.bind(window);
  const nativeToBase64 = Uint8Array.prototype.toBase64;
  let calls = 0;

  // The channel carries text only: bytes travel as base64.
  function toBase64(view) {
    if (typeof nativeToBase64 === "function") return apply(nativeToBase64, view, []);
    let binary = "";
    for (let i = 0; i < view.length; i += 0x8000) {
      binary += apply(fromCharCode, null, apply(subarray, view, [i, i + 0x8000]));
    }
    return encode(binary);
  }

  // Hands one call to the relay and resolves with its answer: "1" (resolved) or "0" (rejected)
  // followed by the answer's JSON text. The relay takes a call by cancelling its event; a call
  // nobody took is answered at once instead of waiting forever.
  function relay(message) {
    return new NativePromise((resolve) => {
      calls += 1;
      const id = "" + calls;
      const type = ANSWER + id;
      const answered = (event) => {
        off(type, answered);
        const text = apply(detailOf, event, []);
        resolve(typeof text === "string" ? text : "0" + stringify(UNAVAILABLE));
      };
      on(type, answered);
      if (dispatch(new NativeCustomEvent(CALL, { detail: id + "\n" + message, cancelable: true }))) {
        off(type, answered);
        resolve("0" + stringify(UNAVAILABLE));
      }
    });
  }

  async function invoke(cmd, args) {
    if (typeof cmd !== "string" || cmd.length === 0) {
      throw new TypeError("invoke: the command name must be a non-empty string");
    }
    let bytes = null;
    if (args instanceof ArrayBuffer) {
      bytes = new Uint8Array(args);
    } else if (ArrayBuffer.isView(args)) {
      bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    }
    // A body that is certainly over the cap is refused before it is encoded and copied across
    // (a text has at least one byte per code unit); the native side checks every body's bytes.
    let body;
    if (bytes !== null) {
      if (bytes.byteLength > MAX_BYTES) throw TOO_LARGE;
      body = toBase64(bytes);
    } else {
      body = stringify(args === undefined ? {} : args);
      if (typeof body === "string" && body.length > MAX_BYTES) throw TOO_LARGE;
    }
    const answer = await relay(stringify([cmd, bytes !== null]) + "\n" + body);
    const value = parse(apply(slice, answer, [1]));
    if (apply(charCodeAt, answer, [0]) === 49) return value;
    throw value;
  }

  // Handlers live here; the native side learns once per event name that this page listens, so
  // that events the framework sends to listening pages reach it. The returned function removes
  // the handler; its `ready` settles once the native side has registered the page.
  function listen(event, handler) {
    if (typeof event !== "string" || typeof handler !== "function") {
      throw new TypeError("listen: expected an event name and a function");
    }
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      set.registration = invoke("plugin:event|listen", { event }).catch(() => null);
      listeners.set(event, set);
    }
    const entry = (message) => handler(message);
    set.add(entry);
    const stop = () => {
      set.delete(entry);
      if (set.size !== 0 || listeners.get(event) !== set) return;
      listeners.delete(event);
      set.registration.then((eventId) => {
        if (eventId !== null) invoke("plugin:event|unlisten", { event, eventId }).catch(() => null);
      });
    };
    stop.ready = set.registration.then(() => undefined);
    return stop;
  }

  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try {
        entry({ event, payload });
      } catch (error) {
        queueMicrotask(() => {
          throw error;
        });
      }
    }
  }

  const api = { invoke, listen };
  Object.defineProperty(api, "__emit", { value: emit });
  Object.freeze(api);
  Object.defineProperty(window, "__VL_IPC__", { value: api, enumerable: false, configurable: false, writable: false });
})
