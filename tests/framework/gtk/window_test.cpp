// The real window under Xvfb: pages load from the application's scheme, reach native commands
// through the bridge, cannot be reached from foreign frames, get queued scripts and events in
// order, and draw something.
#include "../opener_stand_in.hpp"
#include "loopback_server.hpp"
#include "window_fixture.hpp"

#include "limits.hpp"
#include "vl/fw/ipc/limits.hpp"
#include "vl/test/temp_dir.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <thread>

namespace vl::test {
namespace {

using JsonValue = vl::json::Value;

// value() throws on text that is not JSON, so a malformed answer fails the test instead of being
// compared with an empty document.
vl::json::Document parse_json(std::string_view text) { return vl::json::read_json(text).value(); }

TEST(GtkWindow, IndexPageReachesCommandsThroughTheBridge) {
  WindowFixture fx;
  // A text body is rejected with a JSON string, so the report shows the wrong body kind rather
  // than a misleading sum.
  fx.command("test_bytes", [](fw::App&, fw::Invocation& inv) {
    if (inv.body_kind != fw::BodyKind::Bytes) {
      inv.resolver->reject("\"not bytes\"");
      return;
    }
    std::uint64_t sum = 0;
    // Casting through unsigned char makes byte 255 add 255 even where char is signed.
    for (char c : inv.body) sum += static_cast<unsigned char>(c);
    inv.resolver->resolve("{\"length\":" + std::to_string(inv.body.size()) + ",\"sum\":" + std::to_string(sum) + "}");
  });
  fx.command("test_locked", [](fw::App&, fw::Invocation& inv) {
    // The rejection payload is an object, and the page catches it as that object, so locked.code
    // reads LOCKED.
    inv.resolver->reject(R"({"code":"LOCKED","message":"spatial repository is locked"})");
  });
  fx.command("test_args", [](fw::App&, fw::Invocation& inv) {
    // The body is spliced in without re-encoding, so the answer is valid JSON only because an
    // object argument arrives as JSON text.
    std::string answer = "{\"body\":" + std::string(inv.body) + ",\"window\":\"" + inv.window_label + "\"}";
    inv.resolver->resolve(answer);
  });
  fx.page("/index.html", script_page(R"JS(
    const arch = await ipc.invoke("host_arch");
    const args = await ipc.invoke("test_args", {ownerId: "o-1", text: "é\u2028\"quoted\""});
    const bytes = await ipc.invoke("test_bytes", new Uint8Array([0, 1, 2, 255]));
    let unknown = null;
    try { await ipc.invoke("no_such_command"); } catch (e) { unknown = e; }
    let locked = null;
    try { await ipc.invoke("test_locked"); } catch (e) { locked = e; }
    // A page script that replaces what the bridge uses later neither breaks it nor is called by it,
    // and what it can watch of a call never holds the key.
    let spied = 0;
    const replaced = [[window, "fetch"], [JSON, "stringify"], [JSON, "parse"], [window, "CustomEvent"],
                      [EventTarget.prototype, "dispatchEvent"], [EventTarget.prototype, "addEventListener"],
                      [EventTarget.prototype, "removeEventListener"], [String.prototype, "slice"]];
    const originals = replaced.map(([owner, name]) => owner[name]);
    replaced.forEach(([owner, name], i) => {
      const original = originals[i];
      owner[name] = function (...a) { spied += 1; return new.target ? new original(...a) : original.apply(this, a); };
    });
    const again = await ipc.invoke("host_arch");
    replaced.forEach(([owner, name], i) => { owner[name] = originals[i]; });
    const watched = [];
    const watch = (event) => watched.push(String(event.detail));
    document.addEventListener("vl-bridge-call", watch, true);
    await ipc.invoke("test_args", {watched: true});
    document.removeEventListener("vl-bridge-call", watch, true);
    await ipc.invoke("test_report", {arch, args, bytes, unknown, locked, keys: Object.keys(ipc),
                                     frozen: Object.isFrozen(ipc), href: location.href, spied, again, watched});
    await ipc.invoke("test_done");
  )JS"));
  // Zero is the code test_done passes to exit; -1 means the application could not be built.
  ASSERT_EQ(fx.run({window("main")}), 0);
  ASSERT_EQ(fx.reports.size(), 1u);
  const JsonValue& r = fx.reports[0];
  // Every failure below is printed together with the whole report.
  SCOPED_TRACE(vl::json::encode_json_value(r).value());
  EXPECT_EQ(r["arch"], "x86_64");
  EXPECT_EQ(r["args"]["body"]["ownerId"], "o-1");
  EXPECT_EQ(r["args"]["body"]["text"], "é\u2028\"quoted\"");
  EXPECT_EQ(r["args"]["window"], "main");
  // For the bytes 0, 1, 2 and 255 the sum is 0+1+2+255 = 258, and the length is 4.
  EXPECT_EQ(r["bytes"], parse_json(R"({"length":4,"sum":258})"));
  // This is the exact text the page caught for a command that no handler claimed.
  EXPECT_EQ(r["unknown"], "Command no_such_command not found");
  EXPECT_EQ(r["locked"]["code"], "LOCKED");
  // The key stays in the bridge's closure: the page sees only the two functions.
  EXPECT_EQ(r["keys"], parse_json(R"(["invoke","listen"])"));
  // A frozen bridge object lets the page neither add nor replace its two functions.
  EXPECT_EQ(r["frozen"], true);
  EXPECT_EQ(r["href"], "vlapp://localhost/index.html");
  // While the globals were replaced, the bridge called none of them (spied stays 0), and its call
  // still succeeded (again).
  EXPECT_EQ(r["spied"], 0);
  EXPECT_EQ(r["again"], "x86_64");
  // Exactly one call event was seen, for the one call made while the listener was attached.
  ASSERT_EQ(r["watched"].size(), 1u);
  EXPECT_NE(r["watched"][0].as_string().find("test_args"), std::string::npos);
  // The event's detail names the command but must not contain the invocation key, which the page
  // could otherwise read.
  EXPECT_EQ(r["watched"][0].as_string().find(fx.app->invocation_key()), std::string::npos);
}

// Everything a page other than the application's own top frame could try, holding the key as if
// it had leaked: the invocation scheme with the key in its header, the native message handler in
// every message format the channel has had, the relay's event on its own document and, for a
// frame, on the top document. Reports the outcome of each.
std::string attack_script(const std::string& key, bool framed) {
  // The key is JSON-encoded so that it can be spliced into the script as a string literal,
  // whatever characters it holds.
  std::string quoted_key = vl::json::encode_json_value(vl::json::Document(key)).value();
  return R"JS(async function attack() {
    const KEY = )JS" +
         quoted_key + R"JS(;
    const call = (cmd) => "9\n" + JSON.stringify([cmd, false]) + "\n{}";
    const out = {bridge: typeof window.__VL_IPC__};
    try {
      const r = await fetch("ipc://localhost/test_touch", {method: "POST", body: "{}",
          headers: {"Content-Type": "application/json", "Vl-Invoke-Key": KEY}});
      out.scheme = {status: r.status, text: await r.text()};
    } catch (e) { out.scheme = "failed"; }
    const handlers = window.webkit && window.webkit.messageHandlers;
    const port = handlers && handlers.__vl_ipc__;
    if (port) {
      out.handler = [];
      for (const message of [KEY + "\n" + JSON.stringify(["test_touch", false]) + "\n{}",
                             JSON.stringify(["test_touch", KEY, false]) + "\n{}"]) {
        try { out.handler.push(await port.postMessage(message)); } catch (e) { out.handler.push(String(e)); }
      }
    } else {
      out.handler = "none";
    }
    const event = () => new CustomEvent("vl-bridge-call", {detail: call("test_touch"), cancelable: true});
    out.ownRelay = document.dispatchEvent(event()) ? "not taken" : "taken";
    if ()JS" +
         (framed ? "true" : "false") + R"JS() {
      try { top.document.dispatchEvent(event()); out.topRelay = "reached"; } catch (e) { out.topRelay = e.name; }
      try { await top.__VL_IPC__.invoke("test_touch"); out.topBridge = "ran"; } catch (e) { out.topBridge = e.name; }
      top.postMessage({cmd: "test_touch", key: KEY}, "*");
    }
    return out;
  })JS";
}

// Three pages are given the leaked key: a frame from the loopback server, a frame of the
// application's own origin, and a second window whose top frame is foreign. Each must find no
// bridge, no message handler and no relay that takes its event, and its scheme request must not
// succeed. test_touch must never reach the invoke handler.
TEST(GtkWindow, FramesAndForeignPagesReachNoCommandWhateverTheyKnow) {
  WindowFixture fx;
  // The mutex guards leaked_key and remote_report, which the server's threads read and write while
  // the main thread sets and reads them.
  std::mutex mutex;
  std::string leaked_key;
  std::string remote_report;
  // The server builds each page when it is requested, from whatever key is known at that moment.
  LoopbackServer server([&](const std::string& path) -> std::string {
    std::lock_guard lock(mutex);
    // This page is served into an iframe of the application page, so it also tries the top
    // document and posts its result to its parent.
    if (path == "/framed") {
      return "<!doctype html><script>(async () => { const out = await (" + attack_script(leaked_key, true) +
             ")(); parent.postMessage({frame: 'foreign', out}, '*'); })();</script>";
    }
    // This page is the top frame of its own window, which has no parent to post to, so it reports
    // by fetching the report path below.
    if (path == "/top") {
      return "<!doctype html><script>(async () => { const out = await (" + attack_script(leaked_key, false) +
             ")(); await fetch('/report?d=' + encodeURIComponent(JSON.stringify(out))); })();</script>";
    }
    // substr(10) drops the ten characters of the report prefix, and GLib undoes the
    // percent-encoding. If decoding yields null, remote_report stays empty and test_remote_report
    // keeps answering null.
    if (path.starts_with("/report?d=")) {
      char* decoded = g_uri_unescape_string(path.substr(10).c_str(), nullptr);
      remote_report = decoded != nullptr ? decoded : "";
      g_free(decoded);
    }
    return "ok";
  });
  // The port stays 0 when the socket could not be created, bound or put to listening.
  ASSERT_GT(server.port(), 0);
  fx.command("test_touch", [](fw::App&, fw::Invocation& inv) { inv.resolver->resolve("\"ran\""); });
  fx.command("test_top", [](fw::App&, fw::Invocation& inv) { inv.resolver->resolve("\"top\""); });
  // A window whose top frame is a foreign page, opened once the key is known.
  fx.command("test_open_remote", [&](fw::App& app, fw::Invocation& inv) {
    // A second window whose top frame is the foreign page. It is opened only on request, after
    // both frames have reported, so the key is already set.
    auto made = app.backend().create_window(app, window("call-remote", server.origin() + "/top"));
    inv.resolver->resolve(made ? "null" : "\"no window\"");
  });
  fx.command("test_remote_report", [&](fw::App&, fw::Invocation& inv) {
    std::lock_guard lock(mutex);
    // remote_report is already JSON text from the page and is passed on unchanged. Empty means it
    // has not arrived yet, and the page polls every 50 ms.
    inv.resolver->resolve(remote_report.empty() ? "null" : remote_report);
  });
  // A foreign frame on a local port and a frame of the application's own origin.
  fx.page("/index.html", script_page(R"JS(
    const seen = {};
    const framesDone = new Promise((resolve) => {
      window.addEventListener("message", (event) => {
        if (!event.data || !event.data.frame) return;
        seen[event.data.frame] = {origin: event.origin, out: event.data.out};
        if (seen.foreign && seen.own) resolve();
      });
    });
    for (const src of [")JS" + server.origin() +
                                     R"JS(/framed", "/framed.html"]) {
      const frame = document.createElement("iframe");
      frame.src = src;
      document.body.appendChild(frame);
    }
    await framesDone;
    if ((await ipc.invoke("test_open_remote")) !== null) throw new Error("no remote window");
    let remote = null;
    while ((remote = await ipc.invoke("test_remote_report")) === null) await new Promise((r) => setTimeout(r, 50));
    seen.remote = {out: remote};
    // The same channel carries the top frame's own call.
    seen.control = await ipc.invoke("test_top");
    await ipc.invoke("test_report", seen);
    await ipc.invoke("test_done");
  )JS"));
  // The key exists only once the application is built. The setup hook captures it and only then
  // registers the own-origin frame page, which holds the key baked in.
  int code = fx.run({window("main")}, [&](fw::App& app) {
    std::lock_guard lock(mutex);
    leaked_key = app.invocation_key();
    // Its own frame tries everything except the top frame, which the same origin hands it whole.
    fx.page("/framed.html", "<!doctype html><script>(async () => { const out = await (" +
                                attack_script(leaked_key, false) +
                                ")(); parent.postMessage({frame: 'own', out}, '*'); })();</script>");
  });
  // A nonzero code would mean the page never called test_done, for instance because a frame never
  // reported.
  ASSERT_EQ(code, 0);
  ASSERT_EQ(fx.reports.size(), 1u);
  const JsonValue& r = fx.reports[0];
  SCOPED_TRACE(vl::json::encode_json_value(r).value());
  EXPECT_EQ(r["control"], "top");
  // postMessage's origin tells the two frames apart and shows that the foreign frame really ran on
  // the server's origin.
  EXPECT_EQ(r["foreign"]["origin"], server.origin());
  EXPECT_EQ(r["own"]["origin"], "vlapp://localhost");
  // The same checks hold for all three pages, whatever their origin or position.
  for (const char* page : {"foreign", "own", "remote"}) {
    SCOPED_TRACE(page);
    const JsonValue& out = r[page]["out"];
    EXPECT_EQ(out["bridge"], "undefined");
    EXPECT_EQ(out["handler"], "none");
    EXPECT_EQ(out["ownRelay"], "not taken");
    // Either the request failed or it was refused.
    if (out["scheme"].is_object()) {
      EXPECT_NE(out["scheme"]["status"], 200);
      EXPECT_NE(out["scheme"]["text"], "\"ran\"");
    } else {
      EXPECT_EQ(out["scheme"], "failed");
    }
  }
  // Only the foreign frame fails to reach the top document; a cross-origin access raises
  // SecurityError.
  EXPECT_EQ(r["foreign"]["out"]["topRelay"], "SecurityError");
  EXPECT_EQ(r["foreign"]["out"]["topBridge"], "SecurityError");
  // This also covers routes whose outcome the page could not observe, such as the postMessage to
  // top.
  for (const auto& name : fx.invoked) EXPECT_NE(name, "test_touch");
}

// Calls that page code hands the relay itself: a malformed one is refused whole by the native
// side, and so is a body over the cap; one the relay cannot read is left untaken.
TEST(GtkWindow, CallsTheNativeSideCannotReadAreRefusedAndRunNothing) {
  // Forged call strings are dispatched straight to the relay. A detail is an id, a JSON header of
  // command and base64 flag, and a body, separated by newlines. hand waits for the answer event
  // named after the id. It resolves "not taken" when dispatchEvent returns true, meaning no
  // listener cancelled the event.
  WindowFixture fx;
  fx.command("test_touch", [](fw::App&, fw::Invocation& inv) { inv.resolver->resolve("\"ran\""); });
  fx.command("test_top", [](fw::App&, fw::Invocation& inv) { inv.resolver->resolve("\"top\""); });
  // Over the cap: CAP+1 bytes; CAP letters plus the object wrapper; and CAP/2 two-byte characters,
  // which come to CAP bytes before the wrapper is even added.
  fx.page("/index.html", script_page(R"JS(
    const CAP = )JS" + std::to_string(fw::MAX_INVOKE_BODY_BYTES) +
                                     R"JS(;
    const hand = (detail) => new Promise((resolve) => {
      const id = typeof detail === "string" ? detail.slice(0, detail.indexOf("\n")) : "";
      document.addEventListener("vl-bridge-answer-" + id, (e) => resolve(e.detail), {once: true});
      if (document.dispatchEvent(new CustomEvent("vl-bridge-call", {detail, cancelable: true}))) resolve("not taken");
    });
    const out = {forged: {}};
    const forged = {
      notJson: "f1\nnot json\n{}",
      shortHeader: "f2\n[\"test_touch\"]\n{}",
      noBody: "f3\n[\"test_touch\",false]",
      badBase64: "f4\n[\"test_touch\",true]\n@@@@",
      unpaddedBase64: "f5\n[\"test_touch\",true]\nAAE",
      onlyPadding: "f7\n[\"test_touch\",true]\n=",
      noNumber: "\n[\"test_touch\",false]\n{}",
      notText: {cmd: "test_touch"},
      // Well formed: page code needs no key, the relay adds it.
      wellFormed: "f6\n[\"test_top\",false]\n{}",
    };
    for (const [name, detail] of Object.entries(forged)) out.forged[name] = await hand(detail);
    try { await ipc.invoke("test_touch", new Uint8Array(CAP + 1)); out.bytesOverCap = "ran"; } catch (e) { out.bytesOverCap = e; }
    try { await ipc.invoke("test_touch", {s: "a".repeat(CAP)}); out.jsonOverCap = "ran"; } catch (e) { out.jsonOverCap = e; }
    // Half as many characters as the cap, but two bytes each: only the native side can tell.
    try { await ipc.invoke("test_touch", {s: "\u00e9".repeat(CAP / 2)}); out.utf8OverCap = "ran"; } catch (e) { out.utf8OverCap = e; }
    await ipc.invoke("test_report", out);
    await ipc.invoke("test_done");
  )JS"));
  // Three bodies over the 128 MiB cap cross WebKit here: on a loaded machine, or under a sanitizer,
  // that takes far longer than the usual watchdog allows.
  ASSERT_EQ(fx.run({window("main")}, {}, 240), 0);
  ASSERT_EQ(fx.reports.size(), 1u);
  const JsonValue& r = fx.reports[0];
  SCOPED_TRACE(vl::json::encode_json_value(r).value());
  // As these expectations show, a refused call is answered with a leading 0 followed by a JSON
  // message, and a served one with a leading 1.
  const std::string malformed = "0\"malformed invocation message\"";
  for (const char* name : {"notJson", "shortHeader", "noBody", "badBase64", "unpaddedBase64", "onlyPadding"}) {
    EXPECT_EQ(r["forged"][name], malformed) << name;
  }
  // An empty id or a detail that is not a string is left untaken by the relay, so nothing reaches
  // the native side.
  EXPECT_EQ(r["forged"]["noNumber"], "not taken");
  EXPECT_EQ(r["forged"]["notText"], "not taken");
  // The page supplied no key here, yet the call was served, because the relay adds the key itself.
  EXPECT_EQ(r["forged"]["wellFormed"], "1\"top\"");
  // All three oversized forms get the same message, whether the body is bytes, ASCII JSON or
  // multibyte JSON.
  EXPECT_EQ(r["bytesOverCap"], "invocation body is too large or unreadable");
  EXPECT_EQ(r["jsonOverCap"], "invocation body is too large or unreadable");
  EXPECT_EQ(r["utf8OverCap"], "invocation body is too large or unreadable");
  // None of the refused or oversized calls may have reached a handler.
  for (const auto& name : fx.invoked) EXPECT_NE(name, "test_touch");
}

// Scripts evaluated before the page commits are queued and must run in the order given. The page
// waits up to 200 × 25 ms = 5 s for the three marks. The fourth script deletes the token global
// and sets the base global, and the report checks both effects.
TEST(GtkWindow, EvaluationsBeforeTheFirstLoadRunInOrder) {
  WindowFixture fx;
  fx.page("/index.html", script_page(R"JS(
    for (let i = 0; i < 200 && !(window.__seen && window.__seen.length >= 3); ++i) {
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    await ipc.invoke("test_report", {seen: window.__seen || null, base: window.__VL_ENGINE_BASE__ || null,
                                     token: typeof window.__VL_ENGINE_TOKEN__});
    await ipc.invoke("test_done");
  )JS"));
  // ASSERT_TRUE inside this lambda returns only from the lambda. A refused eval is recorded as a
  // failure, but the run still goes on.
  int code = fx.run({window("main")}, [&](fw::App& app) {
    // The setup hook runs before the loop: the page cannot have committed yet.
    for (const char* mark : {"a", "b", "c"}) {
      std::string script = "(window.__seen = window.__seen || []).push('" + std::string(mark) + "');";
      // eval must accept the script even though the page has not loaded yet.
      ASSERT_TRUE(app.backend().eval("main", script));
    }
    ASSERT_TRUE(
        app.backend().eval("main", "delete window.__VL_ENGINE_TOKEN__; window.__VL_ENGINE_BASE__ = 'in-process';"));
  });
  ASSERT_EQ(code, 0);
  ASSERT_EQ(fx.reports.size(), 1u);
  EXPECT_EQ(fx.reports[0]["seen"], parse_json(R"(["a","b","c"])"));
  EXPECT_EQ(fx.reports[0]["base"], "in-process");
  EXPECT_EQ(fx.reports[0]["token"], "undefined");
}

// 300 events are posted from another thread and must arrive with seq 0 to 299 in order. Every 50th
// event also sends an event of another name, and a listener removed before any event must never
// run.
TEST(GtkWindow, EventsArriveInTheOrderTheyWereEmitted) {
  constexpr int COUNT = 300;
  WindowFixture fx;
  // The thread is started inside the handler, so it is joined only after the run returns.
  std::thread emitter;
  fx.command("test_emit", [&](fw::App& app, fw::Invocation& inv) {
    inv.resolver->resolve("null");
    // Emitted from another thread, as sidecar events are; the main queue keeps their order.
    emitter = std::thread([&app, backend = fx.backend] {
      for (int i = 0; i < COUNT; ++i) {
        app.post_main([backend, i] {
          // The text holds an escaped newline and escaped quotes. The page compares it with the
          // decoded string, which shows the payload arrives as parsed JSON.
          std::string payload = "{\"seq\":" + std::to_string(i) + ",\"text\":\"line\\n\\\"q\\\"\"}";
          (void)backend->emit("main", "vl://test-event", payload);
          // i % 50 == 0 holds for i = 0, 50, …, 250, which is six times: COUNT / 50.
          if (i % 50 == 0) (void)backend->emit("main", "vl://other-event", "{}");
        });
      }
    });
  });
  fx.page("/index.html", script_page(R"JS(
    const seen = [];
    let others = 0;
    let removed = 0;
    const done = new Promise((resolve) => {
      ipc.listen("vl://test-event", (message) => {
        if (message.event !== "vl://test-event" || message.payload.text !== "line\n\"q\"") seen.push(-1);
        seen.push(message.payload.seq);
        if (seen.length === )JS" + std::to_string(COUNT) +
                                     R"JS() resolve();
      });
    });
    const stop = ipc.listen("vl://test-event", () => { removed += 1; });
    stop();
    ipc.listen("vl://other-event", () => { others += 1; });
    await ipc.invoke("test_emit");
    await done;
    await ipc.invoke("test_report", {seen, others, removed});
    await ipc.invoke("test_done");
  )JS"));
  int code = fx.run({window("main")});
  // Joining before any ASSERT returns keeps a joinable std::thread from being destroyed, which
  // would call std::terminate.
  if (emitter.joinable()) emitter.join();
  ASSERT_EQ(code, 0);
  ASSERT_EQ(fx.reports.size(), 1u);
  vl::json::Builder seen;
  seen.begin_array();
  for (int i = 0; i < COUNT; ++i) seen.signed_integer(i);
  seen.end_array();
  vl::json::Document expected = seen.finish();
  EXPECT_EQ(fx.reports[0]["seen"], expected);
  EXPECT_EQ(fx.reports[0]["others"], COUNT / 50);
  // The listener removed by stop() must not have counted any event.
  EXPECT_EQ(fx.reports[0]["removed"], 0);
}

// emit must refuse a window showing a foreign page, a payload that is not JSON and an unknown
// label, and must accept a JSON array. All of these are tried in the setup hook, before any page
// has loaded.
TEST(GtkWindow, EventsRefuseForeignPagesAndMalformedPayloads) {
  WindowFixture fx;
  LoopbackServer server([](const std::string&) { return std::string("<!doctype html><p>remote</p>"); });
  fx.page("/index.html", script_page("await ipc.invoke('test_done');"));
  std::vector<std::string> failures;
  int code = fx.run({window("main"), window("call-remote", server.origin() + "/call")}, [&](fw::App& app) {
    auto& backend = app.backend();
    if (backend.emit("call-remote", "vl://test-event", "{}")) failures.push_back("foreign page got an event");
    if (backend.emit("main", "vl://test-event", "{}); alert(1); ({")) failures.push_back("script accepted as payload");
    if (!backend.emit("main", "vl://test-event", "[1,2]")) failures.push_back("valid payload refused");
    if (backend.emit("nobody", "vl://test-event", "{}")) failures.push_back("unknown webview accepted");
  });
  EXPECT_EQ(code, 0);
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty vector.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// A passing snapshot is at least 100×100 with two or more distinct colours and more than 1000
// strongly red pixels; the 300×200 red block alone gives 60000.
TEST(GtkWindow, SnapshotOfTheWindowIsNotBlank) {
  WindowFixture fx;
  std::string verdict = "no snapshot";
  // The page calls test_ready only after two animation frames and a further 100 ms, so something
  // has been painted.
  fx.command("test_ready", [&](fw::App& app, fw::Invocation& inv) {
    inv.resolver->resolve("null");
    fx.backend->snapshot("main", [&app, &verdict](std::expected<fw::gtk::Snapshot, std::string> shot) {
      if (!shot) {
        verdict = "snapshot failed: " + shot.error();
      } else if (shot->width < 100 || shot->height < 100) {
        verdict = "snapshot too small";
      } else {
        std::set<std::uint32_t> colours;
        std::size_t red = 0;
        // i + 3 < size skips a partial last pixel. The key packs red, green and blue into 24 bits
        // and ignores alpha.
        for (std::size_t i = 0; i + 3 < shot->rgba.size(); i += 4) {
          const auto* p = &shot->rgba[i];
          colours.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
          if (p[0] > 200 && p[1] < 50 && p[2] < 50) ++red;
        }
        verdict = colours.size() >= 2 && red > 1000 ? "ok" : "blank (" + std::to_string(colours.size()) + " colours)";
      }
      // Exiting from the callback keeps the loop running until the snapshot is answered. If it
      // never is, the watchdog ends the run and verdict stays "no snapshot".
      app.exit(0);
    });
  });
  fx.page("/index.html",
          script_page(R"JS(
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    await new Promise((resolve) => setTimeout(resolve, 100));
    await ipc.invoke("test_ready");
  )JS",
                      "<div style='background:#ff0000;width:300px;height:200px'></div><h1>Veloran Kestrava</h1>"));
  ASSERT_EQ(fx.run({window("main")}), 0);
  EXPECT_EQ(verdict, "ok");
}

// Answers of 1 MiB and 16 MiB are built on a worker thread, and the page samples every 4099th
// character. A 1 MiB upload of (i*7)&255 bytes checks the other direction by length and sum.
TEST(GtkWindow, LargeAnswersAndBodiesTravelWhole) {
  WindowFixture fx;
  fx.command("test_big", [](fw::App& app, fw::Invocation& inv) {
    // The size arrives as a JSON string and is parsed with stoull, which throws on text that is
    // not a number.
    auto size = static_cast<std::size_t>(std::stoull(std::string(parse_json(inv.body)["size"].as_string())));
    // The worker keeps the resolver handle so it can answer after the handler has returned.
    auto resolver = inv.resolver;
    // Answered from a worker, as asynchronous commands are.
    app.runtime().spawn([resolver, size] {
      std::string text = "\"";
      text.reserve(size + 8);
      // Index i holds 'a' + i % 26, the same value the page checks as 97 + i % 26.
      for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
      text += "\"";
      resolver->resolve(std::move(text));
    });
  });
  fx.command("test_bytes", [](fw::App&, fw::Invocation& inv) {
    std::uint64_t sum = 0;
    for (char c : inv.body) sum += static_cast<unsigned char>(c);
    inv.resolver->resolve("{\"length\":" + std::to_string(inv.body.size()) + ",\"sum\":" + std::to_string(sum) + "}");
  });
  fx.page("/index.html", script_page(R"JS(
    const out = {};
    for (const size of [1 << 20, 16 << 20]) {
      const text = await ipc.invoke("test_big", {size: String(size)});
      let good = text.length === size;
      for (let i = 0; good && i < size; i += 4099) good = text.charCodeAt(i) === 97 + i % 26;
      out[size] = good;
    }
    const upload = new Uint8Array(1 << 20);
    let sum = 0;
    for (let i = 0; i < upload.length; ++i) { upload[i] = (i * 7) & 255; sum += upload[i]; }
    out.upload = await ipc.invoke("test_bytes", upload);
    out.expectedSum = sum;
    await ipc.invoke("test_report", out);
    await ipc.invoke("test_done");
  )JS"));
  ASSERT_EQ(fx.run({window("main")}), 0);
  ASSERT_EQ(fx.reports.size(), 1u);
  const JsonValue& r = fx.reports[0];
  SCOPED_TRACE(vl::json::encode_json_value(r).value());
  // Numeric object keys become decimal strings in JavaScript, so the keys are "1048576" and
  // "16777216".
  EXPECT_EQ(r[std::to_string(1 << 20)], true);
  EXPECT_EQ(r[std::to_string(16 << 20)], true);
  EXPECT_EQ(r["upload"]["length"], 1 << 20);
  EXPECT_EQ(r["upload"]["sum"], r["expectedSum"]);
}

// A page policy of connect-src 'none' blocks the page's own fetch, yet bytes, the origin and
// unknown-command errors still cross the bridge.
TEST(GtkWindow, InvocationsDoNotDependOnThePagePolicy) {
  WindowFixture fx;
  fx.command("test_bytes", [](fw::App&, fw::Invocation& inv) {
    // The answer is the byte count for a byte body and -1 otherwise.
    inv.resolver->resolve(inv.body_kind == fw::BodyKind::Bytes ? std::to_string(inv.body.size()) : "-1");
  });
  fx.command("test_origin", [](fw::App&, fw::Invocation& inv) { inv.resolver->resolve("\"" + inv.origin + "\""); });
  fx.page("/index.html", script_page(R"JS(
    const arch = await ipc.invoke("host_arch");
    const bytes = await ipc.invoke("test_bytes", new Uint8Array(1000));
    const origin = await ipc.invoke("test_origin");
    let unknown = null;
    try { await ipc.invoke("no_such_command"); } catch (e) { unknown = e; }
    // The policy is in force: the page may not even fetch its own files.
    let blocked = "no";
    try { await fetch("/index.html"); } catch (e) { blocked = "yes"; }
    await ipc.invoke("test_report", {arch, bytes, origin, unknown, blocked});
    await ipc.invoke("test_done");
  )JS"),
          {{"Content-Security-Policy", "connect-src 'none'"}});
  ASSERT_EQ(fx.run({window("main")}), 0);
  ASSERT_EQ(fx.reports.size(), 1u);
  const JsonValue& r = fx.reports[0];
  SCOPED_TRACE(vl::json::encode_json_value(r).value());
  // This proves the policy was in force, so the successful calls below did not depend on it.
  EXPECT_EQ(r["blocked"], "yes");
  EXPECT_EQ(r["arch"], "x86_64");
  EXPECT_EQ(r["bytes"], 1000);
  EXPECT_EQ(r["origin"], "vlapp://localhost");
  EXPECT_EQ(r["unknown"], "Command no_such_command not found");
}

// Clicks go one at a time: the foreign link, then the mail link, then the file link. The test
// checks the top frame never leaves the application page, and that a navigation within the
// application origin still works.
TEST(GtkWindow, TopFrameStaysOnTheApplicationOrigin) {
  WindowFixture fx;
  LoopbackServer server([](const std::string&) { return std::string("<!doctype html><p>remote</p>"); });
  std::string remote = server.origin() + "/elsewhere";
  // The native side drives the clicks, one at a time: the opener learns of a foreign top-frame
  // link only once its response arrives (a loaded machine can take seconds), and the next click
  // must not replace that navigation before then. The file link must never reach the opener; it
  // is given a grace period to show that.
  struct Driver {
    WindowFixture* fx;
    fw::App* app;
    int step = 0;
    int ticks = 0;
  };
  // The shared_ptr, captured by the handler, keeps the Driver alive while the GLib timeout holds
  // only a raw pointer to it.
  auto driver = std::make_shared<Driver>();
  fx.command("test_ready", [&, driver](fw::App& app, fw::Invocation& inv) {
    inv.resolver->resolve("null");
    driver->fx = &fx;
    driver->app = &app;
    (void)app.backend().eval("main", "window.__click(0)");
    // The timeout polls every 50 ms on the main loop until it returns G_SOURCE_REMOVE at the last
    // step.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* d = static_cast<Driver*>(data);
          ++d->ticks;
          std::size_t opened = d->fx->opened.size();
          // The next click waits until the opener has received the previous address, so it cannot
          // cancel that navigation.
          if (d->step == 0 && opened >= 1) {
            d->step = 1;
            d->ticks = 0;
            (void)d->app->backend().eval("main", "window.__click(1)");
          } else if (d->step == 1 && opened >= 2) {
            d->step = 2;
            d->ticks = 0;
            (void)d->app->backend().eval("main", "window.__click(2)");
          } else if (d->step == 2 && d->ticks >= 10) {
            (void)d->app->backend().eval("main", "window.__finish()");
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        },
        driver.get());
  });
  fx.page("/index.html", script_page(R"JS(
    const links = [")JS" + remote + R"JS(", "mailto:someone@example.com", "file:///etc/passwd"];
    window.__click = (i) => {
      const a = document.createElement("a");
      a.href = links[i];
      document.body.appendChild(a);
      a.click();
    };
    window.__finish = async () => {
      await ipc.invoke("test_report", {href: location.href});
      location.href = "vlapp://localhost/second.html";
    };
    await ipc.invoke("test_ready");
  )JS"));
  fx.page("/second.html", script_page(R"JS(
    await ipc.invoke("test_report", {href: location.href});
    await ipc.invoke("test_done");
  )JS"));
  ASSERT_EQ(fx.run({window("main")}), 0);
  // One report before the navigation to the second page and one after it.
  ASSERT_EQ(fx.reports.size(), 2u);
  EXPECT_EQ(fx.reports[0]["href"], "vlapp://localhost/index.html");
  EXPECT_EQ(fx.reports[1]["href"], "vlapp://localhost/second.html");
  // Only the foreign address and the mail address were opened, in click order; the file address
  // never was.
  EXPECT_EQ(fx.opened, (std::vector<std::string>{remote, "mailto:someone@example.com"}));
}

// What getUserMedia answered in a window of each label ("granted" or the error's name), with
// WebKit's stand-in devices and `rule` as the backend's media rule.
std::map<std::string, std::string> media_answers(std::function<bool(std::string_view)> rule,
                                                 const std::vector<std::string>& labels) {
  // Each label gets a window on the media page, which reports either "granted" or the name of the
  // error.
  WindowFixture fx;
  fx.media_rule = std::move(rule);
  fx.page("/media.html", script_page(R"JS(
    let result;
    try {
      const stream = await navigator.mediaDevices.getUserMedia({audio: true, video: true});
      stream.getTracks().forEach((t) => t.stop());
      result = "granted";
    } catch (e) { result = e.name; }
    await ipc.invoke("test_report", {result});
  )JS"));
  std::vector<fw::WindowSettings> windows;
  for (const auto& label : labels) windows.push_back(window(label, "media.html"));
  // Custom commands are looked up before the built-in ones, so this handler replaces the built-in
  // test_report. It tags each report with its window's label and ends the run once every window
  // has reported.
  fx.command("test_report", [&](fw::App& app, fw::Invocation& inv) {
    auto body = parse_json(inv.body);
    body.set("/window", inv.window_label);
    fx.reports.push_back(body);
    inv.resolver->resolve("null");
    if (fx.reports.size() == labels.size()) app.exit(0);
  });
  EXPECT_EQ(fx.run(windows), 0);
  std::map<std::string, std::string> got;
  // A window that never reported is missing from the map, and indexing it later yields an empty
  // string.
  for (const auto& r : fx.reports) got[std::string(r["window"].as_string())] = r["result"].as_string();
  return got;
}

TEST(GtkWindow, CameraAndMicrophoneFollowTheApplicationsRule) {
  // The rule is equality for main and a prefix test for call-, so "call-" itself is allowed and
  // main2 is not.
  auto got = media_answers([](std::string_view label) { return label == "main" || label.starts_with("call-"); },
                           {"main", "call-1", "call-", "main2", "settings"});
  EXPECT_EQ(got["main"], "granted");
  EXPECT_EQ(got["call-1"], "granted");
  EXPECT_EQ(got["call-"], "granted");
  EXPECT_EQ(got["main2"], "NotAllowedError");
  EXPECT_EQ(got["settings"], "NotAllowedError");
}

TEST(GtkWindow, CameraAndMicrophoneDeniedToEveryWindowWithoutARule) {
  // An empty rule denies every window, whatever its label.
  auto got = media_answers({}, {"main", "call-1"});
  EXPECT_EQ(got["main"], "NotAllowedError");
  EXPECT_EQ(got["call-1"], "NotAllowedError");
}

TEST(GtkWindow, AddressesLeavingTheApplicationGoToTheSystemOpener) {
  OpenerStandIn opener;
  WindowFixture fx;
  fx.system_opener = true;
  // With system_opener set, the click goes to the backend's default opener rather than to the
  // fixture's list.
  fx.page("/index.html", script_page(R"JS(
    const a = document.createElement("a");
    a.href = "mailto:someone@example.com";
    document.body.appendChild(a);
    a.click();
  )JS"));
  // The opener runs on its own schedule: the test looks for its report until it comes.
  int code = fx.run({window("main")}, [&](fw::App& app) {
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<OpenerStandIn*, fw::App*>*>(data);
          if (!pair->first->report()) return G_SOURCE_CONTINUE;
          pair->second->exit(0);
          delete pair;
          return G_SOURCE_REMOVE;
        },
        new std::pair<OpenerStandIn*, fw::App*>(&opener, &app));
  });
  ASSERT_EQ(code, 0);
  auto report = opener.report();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["arg"], "mailto:someone@example.com");
  EXPECT_EQ((*report)["argc"], "2");
}

TEST(GtkWindow, ClosingTheLastWindowRequestsExitAndDataStaysPrivate) {
  // Being declared before fx makes the temporary directory destroyed after the application, which
  // is destroyed with fx.
  const TempDir scratch("vl-gtk");  // outlives the application that writes into it
  const std::filesystem::path& base = scratch.path();
  WindowFixture fx;
  fx.data_dir = base / "app-data" / "webview";
  std::set<std::string> loaded;
  // Which windows exist, as another thread sees it at each step.
  std::vector<std::string> seen;
  // The thread is joined before returning, so capturing out and app by reference is sound. This
  // checks that window_exists answers from a thread other than the main one.
  auto from_another_thread = [](fw::App& app) {
    std::string out;
    std::thread([&] {
      out =
          std::string(app.window_exists("main") ? "main" : "-") + "," + (app.window_exists("call-1") ? "call-1" : "-");
    }).join();
    return out;
  };
  fx.page("/index.html", "<!doctype html><p>page</p><script>localStorage.setItem('k', 'v');</script>");
  int code = fx.run({window("main"), window("call-1")}, [&](fw::App& app) {
    // The set ignores repeated loads of one label, so the closing starts once both webviews have
    // loaded.
    fx.backend->on_load_finished([&](const std::string& webview, const std::string&) {
      loaded.insert(webview);
      if (loaded.size() != 2) return;
      // Closing one of two windows keeps the application; closing the last one asks it to exit.
      app.post_main([&] {
        seen.push_back(from_another_thread(app));
        ASSERT_TRUE(app.backend().close_window("call-1"));
        EXPECT_EQ(app.backend().window_labels(), std::vector<std::string>{"main"});
        seen.push_back(from_another_thread(app));
        app.post_main([&] {
          ASSERT_TRUE(app.backend().close_window("main"));
          seen.push_back(from_another_thread(app));
        });
      });
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"main,call-1", "main,-", "-,-"}));
  // The second of the three run events must be an exit request that carries no code.
  ASSERT_EQ(fx.run_events.size(), 3u);
  EXPECT_EQ(fx.run_events[1].kind, fw::RunEvent::Kind::ExitRequested);
  EXPECT_FALSE(fx.run_events[1].code.has_value());
  // lstat does not follow links. Both the parent directory and the webview directory must be
  // owner-only (mode 0700).
  for (const auto& dir : {base / "app-data", fx.data_dir}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

// One window is closed before its command is answered, and the answer comes 300 ms later from
// another thread. Another command drops its resolver without answering, and the page must still
// get an error.
TEST(GtkWindow, AnswersForAClosedWindowAndDroppedAnswersHurtNothing) {
  WindowFixture fx;
  std::thread late;
  // Closes the calling window first and answers afterwards, from another thread.
  fx.command("test_close_then_answer", [&](fw::App& app, fw::Invocation& inv) {
    auto resolver = inv.resolver;
    std::string window = inv.window_label;
    // The label is taken by value because the close runs later from the main queue, after the
    // handler has returned.
    app.post_main([&app, window] { EXPECT_TRUE(app.backend().close_window(window)); });
    // This thread is joined after the run ends, in case the run finishes before the late answer is
    // given.
    late = std::thread([resolver] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      resolver->resolve("\"late\"");
    });
  });
  // Lets its resolver go without answering: the page still gets an error instead of waiting forever.
  fx.command("test_drop", [](fw::App&, fw::Invocation&) {});
  fx.page("/call.html", script_page("await ipc.invoke('test_close_then_answer');"));
  // The page waits until only one window is left, then another 500 ms, so the late answer to the
  // closed window comes before the report.
  fx.page("/index.html", script_page(R"JS(
    let dropped = null;
    try { await ipc.invoke("test_drop"); } catch (e) { dropped = e; }
    while ((await ipc.invoke("test_windows")).length > 1) await new Promise((r) => setTimeout(r, 50));
    await new Promise((r) => setTimeout(r, 500));
    await ipc.invoke("test_report", {dropped});
    await ipc.invoke("test_done");
  )JS"));
  // The array's length stands for the window count, which is all the page reads.
  fx.command("test_windows", [](fw::App& app, fw::Invocation& inv) {
    inv.resolver->resolve(app.backend().window_labels().size() == 1 ? "[1]" : "[1,2]");
  });
  int code = fx.run({window("main"), window("call-1", "call.html")});
  if (late.joinable()) late.join();
  ASSERT_EQ(code, 0);
  ASSERT_EQ(fx.reports.size(), 1u);
  // This is the error text the page receives when a command's resolver is let go without an
  // answer.
  EXPECT_EQ(fx.reports[0]["dropped"], "the command ended without an answer");
}

}  // namespace
}  // namespace vl::test
