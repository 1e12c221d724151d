// The command frame on a bare application: extraction in row order with the page's texts, the
// caller rule after extraction, bodies that receive typed values moved into them, the thread each
// mode runs on, exactly one answer, the exception barrier and the name lookup.
#include "vl/fw/command.hpp"
#include "vl/fw/headless.hpp"
#include "vl/fw/limits.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/test/one_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vl::fw {
namespace {

struct Widget {
  std::string name;
  std::int64_t size = 0;
};
constexpr auto json_record(const Widget*) {
  return json::describe<Widget>("Widget", json::field("name", &Widget::name), json::field("size", &Widget::size));
}

// A record holding any JSON value, to see whether its read kept the value's canonical text.
struct Held {
  json::Document value;
};
constexpr auto json_record(const Held*) { return json::describe<Held>("Held", json::field("value", &Held::value)); }

// Managed state the rows look up; one row asks for a type nobody registers.
struct RowState {
  std::atomic<int> bodies{0};
  std::atomic<bool> off_main{false};
  std::atomic<int> tries{0};          // main-first first bodies run
  std::atomic<bool> released{false};  // a held main-first task goes on
};
struct NeverRegistered {};

// Every keyed kind, in one row: the body writes back what it received.
Answer every_kind(CallerWindow caller, App& app, RowState& counter, std::string id, std::optional<std::string> sub,
                  std::optional<std::uint64_t> timeout, json::Document body, Widget widget) {
  ++counter.bodies;
  counter.off_main = !app.on_main_thread();
  std::string out;
  json::ObjectWriter w(out);
  w.text("caller", caller.label()).text("id", id).optional_text("sub", sub);
  if (timeout) {
    w.unsigned_integer("timeoutMs", *timeout);
  } else {
    w.null("timeoutMs");
  }
  w.value("body", body).text("widget", widget.name).integer("size", widget.size);
  if (!w.finish()) return answer_error_text("unwritable");
  return answer_value(std::move(out));
}

Answer needs_missing_state(NeverRegistered&) { return answer_value("true"); }

Answer sync_probe(App& app, RowState& counter) {
  ++counter.bodies;
  return answer_value(app.on_main_thread() ? R"("main")" : R"("worker")");
}

Answer untyped(json::Document input) { return answer_value(json::encode_json_value(input).value()); }

Answer json_or_null(json::Document payload, std::optional<std::int32_t> code) {
  std::string out;
  json::ObjectWriter w(out);
  w.value("payload", payload);
  if (code.has_value()) {
    w.integer("code", *code);
  } else {
    w.null("code");
  }
  (void)w.finish();
  return answer_value(std::move(out));
}

Answer throws(RowState&) { throw std::runtime_error("the text stays private"); }

// The argument text as the call gave it, beside a value read from it.
Answer argument_text(json::Document value, std::string_view arguments) {
  std::string out;
  json::ObjectWriter w(out);
  w.value("value", value).text("arguments", arguments);
  if (!w.finish()) return answer_error_text("unwritable");
  return answer_value(std::move(out));
}

// A main-first row's bodies. The first answers "now" on the main thread (and releases a held
// task), and leaves "later" and "held" to the second, which waits for the release on "held". Each
// answer says which body ran on which thread, for which caller and value: the second must see the
// very values the first was lent.
std::string main_first_answer(std::string_view body, App& app, CallerWindow caller, std::string_view when) {
  return json::quoted_whole(std::string(body) + (app.on_main_thread() ? " on main" : " off main") + " for " +
                            std::string(caller.label()) + ": " + std::string(when));
}

std::optional<Answer> main_first_now(const CallerWindow& caller, App& app, RowState& state, const std::string& when) {
  ++state.tries;
  if (when != "now") return std::nullopt;
  state.released = true;
  state.released.notify_all();
  return answer_value(main_first_answer("first", app, caller, when));
}

Answer main_first_task(CallerWindow caller, App& app, RowState& state, std::string when) {
  if (when == "now") {
    state.released = true;
    state.released.notify_all();
  } else if (when == "held") {
    state.released.wait(false);
  }
  return answer_value(main_first_answer("second", app, caller, when));
}

Answer kept_text(Held held) { return answer_value(json::canonical_text(held.value) ? "true" : "false"); }

constexpr CommandRow ROWS_SOURCE[] = {
    command<&every_kind, Window, AppRef, StateOf<RowState>, Text<"id">, OptionalText<"sub">, OptionalU64<"timeoutMs">,
            AnyJson<"body">, Record<"widget", Widget>>("every_kind", Mode::Async, CallerRule::MainOnly,
                                                       Refusal::text("not from this window")),
    command<&needs_missing_state, StateOf<NeverRegistered>>("missing_state", Mode::Sync),
    command<&sync_probe, AppRef, StateOf<RowState>>("sync_probe", Mode::Sync),
    command<&sync_probe, AppRef, StateOf<RowState>>("async_probe", Mode::Async),
    command<&json_or_null, JsonOrNull<"payload">, OptionalI32<"code">>("json_or_null", Mode::Sync),
    command<&throws, StateOf<RowState>>("throws", Mode::Async),
    command<&untyped, UntypedRecord<"input", "Thing">>("untyped", Mode::Sync),
    command<&argument_text, AnyJson<"v">, ArgumentText>("argument_text", Mode::Async),
    main_first<&main_first_now, &main_first_task, Window, AppRef, StateOf<RowState>, Text<"when">>(
        "main_first_probe", CallerRule::MainOnly, Refusal::text("not from this window")),
    command<&kept_text, Record<"input", Held>>("kept_text_read", Mode::Sync),
    command<&kept_text, DigestedRecord<"input", Held>>("kept_text_digested", Mode::Sync),
};
constexpr CommandTable<std::size(ROWS_SOURCE)> ROWS(ROWS_SOURCE);

struct Call {
  std::string command;
  std::string body;
  std::string webview = "main";
  BodyKind kind = BodyKind::Json;
};
struct Reply {
  bool ok = false;
  std::string json;
};

struct Counts {
  int bodies = 0;
  bool off_main = false;
  int tries = 0;
};

// Runs an application whose invoke handler serves ROWS, makes the calls once it is ready, and
// gives the replies by call index once every call has been answered.
std::map<std::size_t, Reply> run_calls(const std::vector<Call>& calls, Counts& counts,
                                       std::function<void(HeadlessBackend&)> prepare = {}) {
  Builder builder;
  builder.emplace<RowState>().invoke_handler(
      [](App& app, Invocation& invocation) { return dispatch_from(app, ROWS, invocation.command, invocation); });
  test::HeadlessApp running(std::move(builder));
  App& app = running.app();
  std::map<std::size_t, Reply> replies;
  running.run([&](App& a, HeadlessBackend& headless) {
    if (prepare) prepare(headless);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto request = test::page_request(a, calls[i].command, calls[i].body, calls[i].webview, calls[i].kind);
      a.handle_page_request(std::move(request), [&, i](bool ok, std::string json) {
        replies[i] = Reply{ok, std::move(json)};
        if (replies.size() == calls.size()) a.exit(0);
      });
    }
  });
  counts.bodies = app.state<RowState>().bodies.load();
  counts.off_main = app.state<RowState>().off_main.load();
  counts.tries = app.state<RowState>().tries.load();
  return replies;
}

std::string text(std::string_view s) { return json::quoted_whole(s); }
std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  return text("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
              "`: " + std::string(reason));
}
std::string missing(std::string_view key, std::string_view command) {
  return invalid(key, command, "command " + std::string(command) + " missing required key " + std::string(key));
}

TEST(CommandFrame, ExtractsInRowOrderThenAppliesTheCallerRuleThenRunsTheBody) {
  const std::string full =
      R"({"id":"a","sub":"s","timeoutMs":5,"body":{"k":[1,2.5,null]},"widget":{"name":"w","size":-3}})";
  // A value long enough, and canonical, for its text to be kept by a read that asks for it.
  std::string canonical = "[";
  while (canonical.size() < json::CANONICAL_TEXT_MIN_BYTES) canonical += R"({"a":1.5,"b":"x"},)";
  canonical.back() = ']';
  const std::string held = R"({"input":{"value":)" + canonical + "}}";
  struct Case {
    Call call;
    bool ok;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{"every_kind", full},
       true,
       R"({"caller":"main","id":"a","sub":"s","timeoutMs":5,"body":{"k":[1,2.5,null]},"widget":"w","size":-3})"},
      // Optional members absent or null; the record in its array form.
      {{"every_kind", R"({"id":"a","sub":null,"body":null,"widget":["w",4]})"},
       true,
       R"({"caller":"main","id":"a","sub":null,"timeoutMs":null,"body":null,"widget":"w","size":4})"},
      // The first parameter that fails is the answer; later ones are not looked at.
      {{"every_kind", R"({"sub":5})"}, false, missing("id", "every_kind")},
      {{"every_kind", R"({"id":"a","sub":5})"},
       false,
       invalid("sub", "every_kind", "invalid type: unsigned integer, expected a string")},
      {{"every_kind", R"({"id":"a","timeoutMs":-1})"},
       false,
       invalid("timeoutMs", "every_kind", "invalid type: negative integer, expected u64")},
      {{"every_kind", R"({"id":"a","widget":{}})"}, false, missing("body", "every_kind")},
      {{"every_kind", R"({"id":"a","body":1,"widget":"w"})"},
       false,
       invalid("widget", "every_kind", "invalid type: string, expected struct Widget")},
      {{"every_kind", R"({"id":"a","body":1,"widget":{"name":"w"}})"},
       false,
       invalid("widget", "every_kind", "missing field `size`")},
      {{"every_kind", R"({"id":"a","body":1,"widget":{"name":"w","size":1,"x":0}})"},
       false,
       invalid("widget", "every_kind", "unknown field `x`, expected `name` or `size`")},
      {{"every_kind", "[1]"}, false, missing("id", "every_kind")},  // a body that is not an object has no keys
      {{"every_kind", "{", "main"}, false, invalid("id", "every_kind", "invalid JSON syntax at byte 1")},
      {{"every_kind", "{}", "main", BodyKind::Bytes},
       false,
       invalid("id", "every_kind",
               "command every_kind expected a value for key id but the IPC call used a bytes payload")},
      // Another window: extraction speaks first, then the refusal; the body never runs.
      {{"every_kind", R"({"sub":5})", "call-1"}, false, missing("id", "every_kind")},
      {{"every_kind", full, "call-1"}, false, text("not from this window")},
      // A webview that shares its window is no webview window.
      {{"every_kind", full, "side"}, false, text("current webview is not a WebviewWindow")},
      {{"missing_state", "{}"},
       false,
       text("state not managed for field `state` on command `missing_state`. You must call `.manage()` before using "
            "this command")},
      {{"untyped", R"({"input":{"b":[],"a":1}})"}, true, R"({"a":1,"b":[]})"},
      {{"untyped", R"({"input":[]})"},
       false,
       invalid("input", "untyped", "invalid type: array, expected struct Thing")},
      {{"untyped", R"({"input":null})"},
       false,
       invalid("input", "untyped", "invalid type: null, expected struct Thing")},
      {{"json_or_null", "{}"}, true, R"({"payload":null,"code":null})"},
      {{"json_or_null", R"({"payload":[true],"code":-7})"}, true, R"({"payload":[true],"code":-7})"},
      {{"json_or_null", R"({"code":2147483648})"},
       false,
       invalid("code", "json_or_null", "invalid type: unsigned integer, expected i32")},
      {{"json_or_null", R"({"code":1.0})"},
       false,
       invalid("code", "json_or_null", "invalid type: floating-point number, expected i32")},
      // The argument text exactly as it came, white space and all.
      {{"argument_text", R"( {"v" : [1, 2.50]} )"}, true, R"({"value":[1,2.5],"arguments":" {\"v\" : [1, 2.50]} "})"},
      // Only a row whose body digests its record reads the arguments keeping canonical texts.
      {{"kept_text_read", held}, true, "false"},
      {{"kept_text_digested", held}, true, "true"},
  };
  std::vector<Call> calls;
  for (const auto& c : cases) calls.push_back(c.call);
  Counts counts;
  auto replies = run_calls(calls, counts, [](HeadlessBackend& b) {
    ASSERT_TRUE(b.open_window("call-1", "index.html"));
    ASSERT_TRUE(b.open_window("call-2", "index.html"));
    ASSERT_TRUE(b.add_webview("call-2", "side", "vlapp://localhost/side.html"));
  });
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].call.command + " " + cases[i].call.body + " from " + cases[i].call.webview);
    EXPECT_EQ(replies[i].ok, cases[i].ok);
    EXPECT_EQ(replies[i].json, cases[i].answer);
  }
  EXPECT_EQ(counts.bodies, 2);  // the two calls that passed the whole frame
}

TEST(CommandFrame, SyncRowsRunOnTheMainThreadAndAsyncRowsOnAWorker) {
  Counts counts;
  auto replies = run_calls(
      {{"sync_probe", "{}"}, {"async_probe", "{}"}, {"every_kind", R"({"id":"a","body":0,"widget":["w",1]})"}}, counts);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].json, R"("main")");
  EXPECT_EQ(replies[1].json, R"("worker")");
  EXPECT_TRUE(replies[2].ok);
  EXPECT_TRUE(counts.off_main);
}

// A main-first row is answered on the main thread when its first body can, and otherwise by its
// second in a task, with the values the call was taken apart into; a body past one page is not
// tried there, nor is a call while an earlier one waits for its task (it would overtake it). Each
// scenario runs in an application of its own.
TEST(CommandFrame, MainFirstRowsAreAnsweredOnTheMainThreadWhenTheyCan) {
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::vector<std::string> answers;
    int tries;
  };
  const std::string large_now = R"({"when":"now","pad":")" + std::string(MAIN_FIRST_MAX_BODY_BYTES, 'x') + "\"}";
  const std::string one_page = R"({"when":"now","pad":")";
  const std::string at_the_bound = one_page + std::string(MAIN_FIRST_MAX_BODY_BYTES - one_page.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_the_bound.size(), MAIN_FIRST_MAX_BODY_BYTES);
  const std::vector<Case> cases = {
      {"answered at once", {{"main_first_probe", R"({"when":"now"})"}}, {text("first on main for main: now")}, 1},
      {"answered later", {{"main_first_probe", R"({"when":"later"})"}}, {text("second off main for main: later")}, 1},
      {"a body of one page", {{"main_first_probe", at_the_bound}}, {text("first on main for main: now")}, 1},
      {"a body past one page", {{"main_first_probe", large_now}}, {text("second off main for main: now")}, 0},
      {"an extraction failure", {{"main_first_probe", "{}"}}, {missing("when", "main_first_probe")}, 0},
      {"another window", {{"main_first_probe", R"({"when":"now"})", "call-1"}}, {text("not from this window")}, 0},
      {"behind a call in its task",
       {{"main_first_probe", R"({"when":"held"})"}, {"main_first_probe", R"({"when":"now"})"}},
       {text("second off main for main: held"), text("second off main for main: now")},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counts counts;
    auto replies =
        run_calls(c.calls, counts, [](HeadlessBackend& b) { ASSERT_TRUE(b.open_window("call-1", "index.html")); });
    ASSERT_EQ(replies.size(), c.answers.size());
    for (std::size_t i = 0; i < c.answers.size(); ++i) EXPECT_EQ(replies[i].json, c.answers[i]) << i;
    EXPECT_EQ(counts.tries, c.tries);
  }
}

// A synchronous row has answered before the dispatch returns; an asynchronous one has not even
// started its body (the task owns the invocation), and answers once later. Nothing answers twice.
TEST(CommandFrame, EachInvocationIsAnsweredExactlyOnce) {
  Context context;
  auto built = Builder().emplace<RowState>().build(std::move(context), std::make_unique<HeadlessBackend>());
  ASSERT_TRUE(built);
  App& app = **built;
  std::atomic<int> answers{0};
  auto invocation_of = [&](std::string command) {
    Invocation inv;
    inv.command = std::move(command);
    inv.body = "{}";
    inv.window_label = inv.webview_label = "main";
    inv.resolver = std::make_shared<Resolver>(app, [&](bool, std::string) { ++answers; });
    return inv;
  };
  std::vector<std::shared_ptr<Resolver>> resolvers;
  for (int i = 0; i < 50; ++i) {
    Invocation inv = invocation_of(i % 2 ? "async_probe" : "sync_probe");
    resolvers.push_back(inv.resolver);
    ASSERT_TRUE(dispatch_from(app, ROWS, inv.command, inv));
    if (i % 2 == 0) {
      EXPECT_TRUE(resolvers.back()->answered());
    }
  }
  Invocation unknown = invocation_of("no_such_row");
  EXPECT_FALSE(dispatch_from(app, ROWS, unknown.command, unknown));
  EXPECT_FALSE(unknown.resolver->answered());
  // Every task finishes, then every answer queued for the main thread is delivered.
  app.runtime().stop();
  app.drain_main();
  EXPECT_EQ(answers.load(), 50);
  EXPECT_EQ(app.state<RowState>().bodies.load(), 50);
  for (const auto& r : resolvers) EXPECT_TRUE(r->answered());
}

// A value that cannot be copied travels from its extraction into the body: the frame only moves.
struct MoveOnly {
  explicit MoveOnly(int v) : value(v) {}
  MoveOnly(MoveOnly&&) = default;
  MoveOnly& operator=(MoveOnly&&) = default;
  MoveOnly(const MoveOnly&) = delete;
  MoveOnly& operator=(const MoveOnly&) = delete;
  int value;
};
struct MoveOnlyParam {
  using type = MoveOnly;
  static std::expected<MoveOnly, std::string> extract(Extraction&) { return MoveOnly(41); }
};
Answer by_value(MoveOnly a, MoveOnly&& b, const MoveOnly& c) {
  return answer_value(std::to_string(a.value + b.value + c.value));
}
constexpr CommandRow MOVE_ONLY_ROWS[] = {
    command<&by_value, MoveOnlyParam, MoveOnlyParam, MoveOnlyParam>("by_value", Mode::Sync)};

TEST(CommandFrame, ValuesAreMovedIntoTheBodyNeverCopied) {
  Context context;
  auto built = Builder().build(std::move(context), std::make_unique<HeadlessBackend>());
  ASSERT_TRUE(built);
  Invocation inv;
  inv.command = "by_value";
  inv.window_label = inv.webview_label = "main";
  std::string answer;
  inv.resolver = std::make_shared<Resolver>(**built, [&](bool, std::string json) { answer = std::move(json); });
  Answer a = run_command(**built, MOVE_ONLY_ROWS[0], inv);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "123");
}

TEST(CommandFrameDeathTest, ABodyThatThrowsIsFatalAndNamedOnAWorkerToo) {
  EXPECT_DEATH(
      {
        Counts counts;
        (void)run_calls({{"throws", "{}"}}, counts);
      },
      "command throws ended by an exception");
}

TEST(CommandTable, FindsOnlyTheExactNameGroupedByLength) {
  EXPECT_EQ(ROWS.find("every_kind"), &ROWS.rows()[0]);
  EXPECT_EQ(ROWS.find("sync_probe"), &ROWS.rows()[2]);
  EXPECT_EQ(ROWS.find("async_probe"), &ROWS.rows()[3]);
  for (std::string_view miss : std::vector<std::string_view>{"", "every_kin", "every_kindx", "Every_kind", "every-kind",
                                                             " every_kind", std::string_view("every_kind\0", 11)}) {
    EXPECT_EQ(ROWS.find(miss), nullptr) << miss;
  }
  EXPECT_EQ(ROWS.find(std::string(65, 'x')), nullptr);
  // "sync_probe" and "every_kind" share a length; "json_or_null" and "async_probe" do not.
  EXPECT_EQ(ROWS.widest_length_group(), 2u);
}

}  // namespace
}  // namespace vl::fw
