#include "bridge_script.hpp"

#include "vl/fw/gtk/limits.hpp"
#include "vl/json/quoted.hpp"

namespace vl::fw::gtk {

namespace {

// Runs at document start in the top frame of the application's own pages, before any page script,
// in the page's world. A call travels as a DOM event on the document to the relay in the bridge's
// own world, which alone can reach the native side; the answer comes back as another event. Only
// the top document carries these events and the relay listens there only: a frame of another
// origin cannot touch this document, and no frame has a relay of its own.
constexpr std::string_view BRIDGE_TEMPLATE = R"JS((function () {
  "use strict";
  const CALL = @CALL@;
  const ANSWER = @ANSWER@;
  const MAX_BYTES = @MAX_BYTES@;
  const TOO_LARGE = @TOO_LARGE@;
  const UNAVAILABLE = @UNAVAILABLE@;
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
})();
)JS";

// Runs at document start in the same top frame, in the bridge's own world: page scripts cannot
// read or replace anything here. It adds the key to each call and passes it to the native side;
// a call is one string, the key on the first line, then the JSON array [command, bytes] and the
// body (JSON text, or base64 when `bytes` is true).
constexpr std::string_view RELAY_TEMPLATE = R"JS((function () {
  "use strict";
  const KEY = @KEY@;
  const CALL = @CALL@;
  const ANSWER = @ANSWER@;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers[@HANDLER@];
  if (!port) return;
  const answer = (id, text) => {
    document.dispatchEvent(new CustomEvent(ANSWER + id, { detail: text }));
  };
  document.addEventListener(CALL, (event) => {
    let call;
    try {
      call = event.detail;
    } catch (error) {
      return;
    }
    const cut = typeof call === "string" ? call.indexOf("\n") : -1;
    if (cut <= 0) return;
    event.preventDefault();
    const id = call.slice(0, cut);
    let sent;
    try {
      sent = port.postMessage(KEY + call.slice(cut));
    } catch (error) {
      sent = Promise.reject(error);
    }
    sent.then((text) => answer(id, text),
              (error) => answer(id, "0" + JSON.stringify(String((error && error.message) || error))));
  });
})();
)JS";

// Texts of our own, written whole.
std::string quoted(std::string_view text) { return json::quoted_whole(text); }

void replace_all(std::string& text, std::string_view marker, const std::string& value) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
}

}  // namespace

std::string bridge_script() {
  std::string script(BRIDGE_TEMPLATE);
  replace_all(script, "@CALL@", quoted(CALL_EVENT));
  replace_all(script, "@ANSWER@", quoted(ANSWER_EVENT_PREFIX));
  replace_all(script, "@MAX_BYTES@", std::to_string(MAX_INVOKE_BODY));
  replace_all(script, "@TOO_LARGE@", quoted(BODY_TOO_LARGE));
  replace_all(script, "@UNAVAILABLE@", quoted("the native bridge is not available"));
  return script;
}

std::string relay_script(std::string_view invocation_key) {
  std::string script(RELAY_TEMPLATE);
  replace_all(script, "@KEY@", quoted(invocation_key));
  replace_all(script, "@CALL@", quoted(CALL_EVENT));
  replace_all(script, "@ANSWER@", quoted(ANSWER_EVENT_PREFIX));
  replace_all(script, "@HANDLER@", quoted(MESSAGE_HANDLER));
  return script;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  std::string script = "void (window.__VL_IPC__ && window.__VL_IPC__.__emit(";
  script += quoted(event);
  script += ", ";
  script += payload_json;
  script += "));";
  return script;
}

}  // namespace vl::fw::gtk
