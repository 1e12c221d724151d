// The relay: the only script that can reach the native side.
//
// Runs at document start in the top frame of the application's own pages, in the bridge's own
// script world: page scripts cannot read or replace anything here. It adds the per-process key to
// each call the page's bridge hands it and passes the call on; a call is one string, the key on the
// first line, then the JSON array [command, bytes] and the body (JSON text, or base64 when `bytes`
// is true). The answer goes back to the page's bridge as an event.
//
// The file is one function expression; the backend calls it with its settings:
//   key      the invocation key
//   call     the type of the event that carries a call from the page's bridge
//   answer   the prefix of the answer's event type (the call's number follows)
//   handler  the name of the script-message handler
(function (settings) {
  "use strict";
  const KEY = settings.key;
  const CALL = settings.call;
  const ANSWER = settings.answer;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers[settings.handler];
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
})
