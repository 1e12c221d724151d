#include "bridge_script.hpp"

#include "vl/fw/gtk/limits.hpp"
#include "vl/json/writer.hpp"

namespace vl::fw::gtk {

namespace {

// Runs at document start in the top frame of the application's own pages, before any page script.
// The transport is chosen once per page: the invocation scheme when a probe of it answers, else
// the script-message handler (for example when a page's policy forbids the scheme). A failed call
// is never retried on the other transport, so a command never runs twice.
constexpr std::string_view BRIDGE_TEMPLATE = R"JS((function () {
  "use strict";
  const KEY = @KEY@;
  const HANDLER = @HANDLER@;
  const KEY_HEADER = @KEY_HEADER@;
  const IPC = "ipc://localhost/";
  const listeners = new Map();
  let transport = null;
  // Taken before any page script runs, so that a script replacing them later never sees the key.
  const nativeFetch = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers[HANDLER];
  const postToNative = port ? port.postMessage.bind(port) : null;

  function postMessage(message) {
    if (!postToNative) throw new Error("the native bridge is not available");
    return postToNative(message);
  }

  // The message channel carries no array buffers: bytes travel there as base64 text.
  function toBase64(buffer) {
    const view = new Uint8Array(buffer);
    let binary = "";
    for (let i = 0; i < view.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  }

  function chooseTransport() {
    if (transport === null) {
      transport = nativeFetch(IPC, { method: "POST", cache: "no-store" }).then(
        (response) => (response.status === 204 ? "scheme" : "message"),
        () => "message");
    }
    return transport;
  }

  async function invoke(cmd, args) {
    if (typeof cmd !== "string" || cmd.length === 0) {
      throw new TypeError("invoke: the command name must be a non-empty string");
    }
    let bytes = false;
    let body;
    if (args instanceof ArrayBuffer) {
      bytes = true;
      body = args;
    } else if (ArrayBuffer.isView(args)) {
      bytes = true;
      body = args.buffer.slice(args.byteOffset, args.byteOffset + args.byteLength);
    } else {
      body = stringify(args === undefined ? {} : args);
    }
    let ok;
    let text;
    if ((await chooseTransport()) === "scheme") {
      const response = await nativeFetch(IPC + encodeURIComponent(cmd), {
        method: "POST",
        cache: "no-store",
        headers: { "Content-Type": bytes ? "application/octet-stream" : "application/json", [KEY_HEADER]: KEY },
        body,
      });
      ok = response.status === 200;
      text = await response.text();
    } else {
      const message = stringify([cmd, KEY, bytes]) + "\n" + (bytes ? toBase64(body) : body);
      const answer = await postMessage(message);
      ok = answer.charCodeAt(0) === 49;
      text = answer.slice(1);
    }
    const value = parse(text);
    if (ok) return value;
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

std::string quoted(std::string_view text) {
  std::string out;
  if (!json::append_json_string(out, text)) out = "\"\"";
  return out;
}

void replace_all(std::string& text, std::string_view marker, const std::string& value) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
}

}  // namespace

std::string bridge_script(std::string_view invocation_key) {
  std::string script(BRIDGE_TEMPLATE);
  replace_all(script, "@KEY@", quoted(invocation_key));
  replace_all(script, "@HANDLER@", quoted(MESSAGE_HANDLER));
  replace_all(script, "@KEY_HEADER@", quoted(KEY_HEADER));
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
