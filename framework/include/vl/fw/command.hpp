#pragma once
// The command frame. Every page command (the application's, a plugin's, the framework's own) is
// a row bound at compile time to a body with a typed signature:
//
//   fw::Answer list_things(fw::CallerWindow caller, ThingState& state, std::string owner_id);
//   constexpr fw::CommandRow ROW = fw::command<&list_things, fw::Window, fw::StateOf<ThingState>,
//                                              fw::Text<"ownerId">>("list_things", fw::Mode::Async,
//                                              fw::CallerRule::MainOnly, fw::Refusal::text("no"));
//
// A parameter kind names what the row takes from the call and the C++ type it gives the body
// (`Kind::type`); the body takes exactly that type, by value, `&&` or `const&` (a reference type
// such as `App&` exactly), position by position: a body that asks for a parameter its row lacks,
// or for one of another kind, does not compile, and the diagnostic names the position and both
// types. Values are moved from the call into the body, never copied.
//
// Running a row: its parameters are extracted in the row's order and the first failure is the
// answer (in the texts the page knows); then the caller rule (a main-only row answers its refusal
// to any other window); then the body; the answer goes back exactly once. A synchronous row runs
// on the main thread inside the dispatch; an asynchronous one moves the invocation into a task of
// its own on the runtime and runs there; a main-first one (fw::main_first) binds two bodies, the
// first run on the main thread with the values lent to it, the second in a task with the same
// values when the first leaves the call to it. A body answers `Answer`, or a result type of its
// module for which an overload `Answer to_answer(Result&&)` is found by argument-dependent lookup.
#include "vl/crypto/secret.hpp"
#include "vl/fw/app.hpp"
#include "vl/fw/args.hpp"
#include "vl/fw/invoke.hpp"
#include "vl/fw/windows.hpp"
#include "vl/json/record.hpp"
#include "vl/json/value.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vl::fw {

struct CommandGrant;

enum class Mode : std::uint8_t {
  Sync,   // on the main thread, inside the dispatch
  Async,  // in a task of its own on the runtime; the dispatch returns at once
  // Two bodies (fw::main_first). The call is taken apart on the main thread inside the dispatch,
  // where the first body answers what it can without waiting; what it leaves goes on, with the
  // same values, to the second body in a task of its own. Only a call whose body is at most
  // MAIN_FIRST_MAX_BODY_BYTES is tried so, while no earlier main-first call is still in its task
  // (it would overtake that one); any other runs as an asynchronous row's call, second body only.
  // For a command whose usual case finishes without waiting (a short write that the pipe takes at
  // once): it then costs no hop to a worker and back.
  MainFirst,
};

enum class CallerRule : std::uint8_t {
  AnyWindow,
  MainOnly,  // a caller whose window label is not exactly MAIN_WINDOW_LABEL gets the row's refusal
};

// What a command answers: the exact JSON text of its success value or of its error value.
struct Answer {
  bool ok = true;
  std::string json;
};
Answer answer_value(std::string json_text);
Answer answer_error(std::string json_text);
// An error that is a plain text (a sentence, a code), answered as a JSON string.
Answer answer_error_text(std::string_view text);

// What a main-only row answers another window: a plain text, or a JSON text written by the module
// that owns the error (so each refusal is named once, where its error is).
class Refusal {
public:
  constexpr Refusal() = default;
  static constexpr Refusal text(std::string_view text) { return Refusal(text, nullptr, false); }
  static constexpr Refusal written(std::string (*write)()) { return Refusal({}, write, true); }
  // Told by a flag, not by comparing the writer's address with null: where null-pointer checks
  // are kept (UndefinedBehaviorSanitizer's builds), g++ cannot settle that comparison at compile
  // time, and the rows are built at compile time.
  constexpr bool empty() const noexcept { return m_text.empty() && !m_written; }
  Answer answer() const;

private:
  constexpr Refusal(std::string_view text, std::string (*write)(), bool written)
      : m_text(text), m_write(write), m_written(written) {}
  std::string_view m_text;
  std::string (*m_write)() = nullptr;
  bool m_written = false;
};

// A key or a record name written in a row: `fw::Text<"ownerId">`.
template <std::size_t N>
struct Name {
  char bytes[N]{};
  consteval Name(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i) bytes[i] = text[i];
  }
  constexpr std::string_view view() const noexcept { return {bytes, N - 1}; }
};

// The calling webview's window, as a body sees it.
class CallerWindow {
public:
  // Implicit: a caller is named by its window label.
  constexpr CallerWindow(std::string_view label) noexcept : m_label(label) {}  // NOLINT
  constexpr CallerWindow(const char* label) noexcept : m_label(label) {}       // NOLINT
  constexpr std::string_view label() const noexcept { return m_label; }
  constexpr bool is_main() const noexcept { return m_label == MAIN_WINDOW_LABEL; }

private:
  std::string_view m_label;
};

// The calling webview and the window that holds it, whatever kind of webview it is.
struct CallerWebview {
  std::string_view webview;
  std::string_view window;
};

// The permission grants that let a framework or plugin command through, with their scopes.
using Grants = std::span<const CommandGrant* const>;

// One call being taken apart: the application, the invocation, the command name the texts use,
// and the argument body, read at most once and only when a keyed parameter asks for it.
class Extraction {
public:
  Extraction(App& app, const Invocation& invocation, std::string_view command, BodySecrecy secrecy,
             BodyDigest digest = BodyDigest::None);
  App& app() const noexcept { return m_app; }
  const Invocation& invocation() const noexcept { return m_invocation; }
  std::string_view command() const noexcept { return m_command; }
  InvokeArgs& args() noexcept { return m_args; }
  // The caller's window label, set by the Window parameter.
  void set_window(std::string_view label) noexcept { m_window = label; }
  std::optional<std::string_view> window() const noexcept { return m_window; }

private:
  App& m_app;
  const Invocation& m_invocation;
  std::string_view m_command;
  InvokeArgs m_args;
  std::optional<std::string_view> m_window;
};

// ---------------------------------------------------------------------------------------------
// Parameter kinds. Each gives `type` (what the body takes) and `extract` (the value, or the text
// the call is answered with). Keys are compared byte for byte.

// The calling webview's window; "current webview is not a WebviewWindow" when the calling webview
// shares its window with another. Its label feeds the caller rule.
struct Window {
  using type = CallerWindow;
  static std::expected<type, std::string> extract(Extraction& x);
};

// The calling webview and its window; never fails.
struct Webview {
  using type = CallerWebview;
  static std::expected<type, std::string> extract(Extraction& x);
};

// The application handle; never fails.
struct AppRef {
  using type = App&;
  static std::expected<App*, std::string> extract(Extraction& x) { return &x.app(); }
};

// The application's async runtime (for bodies that run blocking work on it); never fails.
struct RuntimeRef {
  using type = Runtime&;
  static std::expected<Runtime*, std::string> extract(Extraction& x) { return &x.app().runtime(); }
};

// The argument body exactly as the call gave it (JSON text, or the bytes of a byte body): a view of
// the invocation's own body, valid while the command's body runs. For a body that may pass a part
// of its arguments on as the page wrote them rather than write their value anew; never fails.
struct ArgumentText {
  using type = std::string_view;
  static std::expected<type, std::string> extract(Extraction& x) { return std::string_view(x.invocation().body); }
};

// The grants that let the call through (empty for application commands); never fails.
struct CallGrants {
  using type = Grants;
  static std::expected<type, std::string> extract(Extraction& x) { return Grants(x.invocation().grants); }
};

// A managed state record, looked up by type; "state not managed for field `state` on command
// `<name>`. ..." when none is registered.
template <class T>
struct StateOf {
  using type = T&;
  static std::expected<T*, std::string> extract(Extraction& x) {
    T* state = x.app().template try_state<T>();
    if (state == nullptr) return std::unexpected(state_not_managed_text(x.command()));
    return state;
  }
};

// A JSON string under `Key`, required.
template <Name Key>
struct Text {
  using type = std::string;
  static std::expected<type, std::string> extract(Extraction& x) { return x.args().text(Key.view()); }
};

// A JSON string under `Key`; absent or null gives none.
template <Name Key>
struct OptionalText {
  using type = std::optional<std::string>;
  static std::expected<type, std::string> extract(Extraction& x) { return x.args().optional_text(Key.view()); }
};

// An unsigned integer under `Key`, required.
template <Name Key>
struct U64 {
  using type = std::uint64_t;
  static std::expected<type, std::string> extract(Extraction& x) { return x.args().u64(Key.view()); }
};

// An unsigned integer under `Key`; absent or null gives none.
template <Name Key>
struct OptionalU64 {
  using type = std::optional<std::uint64_t>;
  static std::expected<type, std::string> extract(Extraction& x) { return x.args().optional_u64(Key.view()); }
};

// A 32-bit signed integer under `Key`; absent or null gives none.
template <Name Key>
struct OptionalI32 {
  using type = std::optional<std::int32_t>;
  static std::expected<type, std::string> extract(Extraction& x) { return x.args().optional_i32(Key.view()); }
};

// Any JSON value under `Key`, null included; the key must be present. It shares the memory the
// body was read into: however large, it is not copied.
template <Name Key>
struct AnyJson {
  using type = json::Document;
  static std::expected<type, std::string> extract(Extraction& x) { return x.args().any(Key.view()); }
};

// Any JSON value under `Key`; absent gives null.
template <Name Key>
struct JsonOrNull {
  using type = json::Document;
  static std::expected<type, std::string> extract(Extraction& x) { return x.args().any_or_null(Key.view()); }
};

// A secret text under `Key` (a passphrase), required: it goes straight into wiped storage, and the
// copy that reading the body made is wiped when the call ends.
template <Name Key>
struct SecretText {
  using type = crypto::SecretBytes;
  static constexpr bool SECRET = true;
  static std::expected<type, std::string> extract(Extraction& x) { return x.args().secret_text(Key.view()); }
};

// A record `T` under `Key`, read through its descriptor (vl/json/record.hpp): an object with
// exactly its keys, or the array of its members in declaration order. JSON members of the record
// share the body's memory.
template <Name Key, json::Described T>
struct Record {
  using type = T;
  static std::expected<type, std::string> extract(Extraction& x) {
    auto member = x.args().any(Key.view());
    if (!member) return std::unexpected(std::move(member.error()));
    auto record = json::read_record<T>(*member);
    if (!record) return std::unexpected(x.args().invalid(Key.view(), record.error()));
    return std::move(*record);
  }
};

// A record whose JSON members the body takes the canonical digest of (vl/fw/args.hpp, BodyDigest):
// the row's arguments are read keeping the canonical texts of their large parts. Only for such a
// body; any other record is a Record, whose read is cheaper.
template <Name Key, json::Described T>
struct DigestedRecord : Record<Key, T> {
  static constexpr bool DIGESTED = true;
};

// A record of a type no module reads yet: any JSON object under `Key`, refused otherwise with the
// record's name ("invalid type: array, expected struct <RecordName>").
template <Name Key, Name RecordName>
struct UntypedRecord {
  using type = json::Document;
  static std::expected<type, std::string> extract(Extraction& x) {
    return x.args().record(Key.view(), RecordName.view());
  }
};

// ---------------------------------------------------------------------------------------------
// Rows

struct CommandRow;
using RowRunner = Answer (*)(App& app, const CommandRow& row, const Invocation& invocation);

namespace detail {
class MainFirstCall;
}  // namespace detail
using CallHolder = std::unique_ptr<detail::MainFirstCall> (*)(Invocation&& invocation);

struct CommandRow {
  std::string_view name;  // as the page names it (for plugins, without "plugin:<name>|")
  Mode mode = Mode::Sync;
  CallerRule rule = CallerRule::AnyWindow;
  Refusal refusal;
  RowRunner run = nullptr;    // extraction, caller rule, body (a main-first row's second body)
  CallHolder hold = nullptr;  // a main-first row's call, for its first body on the main thread
};

namespace detail {

template <class Kind>
concept IsSecret = requires {
  requires Kind::SECRET;
};

template <class... P>
inline constexpr BodySecrecy SECRECY = (IsSecret<P> || ...) ? BodySecrecy::Secret : BodySecrecy::Plain;

template <class Kind>
concept IsDigested = requires {
  requires Kind::DIGESTED;
};

template <class... P>
inline constexpr BodyDigest DIGEST = (IsDigested<P> || ...) ? BodyDigest::Canonical : BodyDigest::None;

template <class Kind>
inline constexpr bool IS_WINDOW = std::is_same_v<Kind, Window>;

// What a slot holds while the call is taken apart: the value itself, or a pointer for a reference.
template <class T>
using Stored = std::conditional_t<std::is_reference_v<T>, std::remove_reference_t<T>*, T>;

template <class... P>
using Slots = std::tuple<std::optional<Stored<typename P::type>>...>;

template <class Kind>
decltype(auto) pass(Stored<typename Kind::type>& stored) {
  if constexpr (std::is_reference_v<typename Kind::type>) {
    return static_cast<typename Kind::type>(*stored);
  } else {
    return static_cast<typename Kind::type&&>(stored);
  }
}

// A value lent to a main-first row's first body: it stays for the second.
template <class Kind>
decltype(auto) lend(Stored<typename Kind::type>& stored) {
  if constexpr (std::is_reference_v<typename Kind::type>) {
    return static_cast<typename Kind::type>(*stored);
  } else {
    return static_cast<const typename Kind::type&>(stored);
  }
}

// Whether a body parameter of type `Param` takes a row parameter of type `T`.
template <class T, class Param>
inline constexpr bool TAKES = std::is_reference_v<T> ? std::is_same_v<Param, T>
                                                     : (std::is_same_v<Param, T> || std::is_same_v<Param, T&&> ||
                                                        std::is_same_v<Param, const T&>);
// ...and whether a first body's parameter borrows it, leaving the value for the second body.
template <class T, class Param>
inline constexpr bool BORROWS = std::is_reference_v<T> ? std::is_same_v<Param, T> : std::is_same_v<Param, const T&>;

template <class F>
struct BodyTraits {
  static constexpr bool FUNCTION = false;
};
template <class R, class... A>
struct BodyTraits<R (*)(A...)> {
  static constexpr bool FUNCTION = true;
  using result = R;
  using params = std::tuple<A...>;
};
template <class R, class... A>
struct BodyTraits<R (*)(A...) noexcept> : BodyTraits<R (*)(A...)> {};

// The diagnostics of a row that does not fit its body. Each names, in its instantiation, what
// does not fit: the counts, or the position with the row's parameter and the body's.
template <std::size_t RowGives, std::size_t BodyTakes>
struct BodyArity {
  static constexpr bool OK = RowGives == BodyTakes;
  static_assert(OK, "command body takes a different number of parameters than its row gives");
};

template <std::size_t Position, class RowParameter, class BodyParameter>
struct BodyParameterFits {
  static constexpr bool OK = TAKES<typename RowParameter::type, BodyParameter>;
  static_assert(OK,
                "command body parameter does not take its row parameter: it must be the row parameter's "
                "`type`, by value, && or const& (a reference type exactly)");
};

template <std::size_t Position, class RowParameter, class BodyParameter>
struct FirstBodyParameterFits {
  static constexpr bool OK = BORROWS<typename RowParameter::type, BodyParameter>;
  static_assert(OK,
                "a main-first row's first body must take its row parameter as the parameter's `type` by const& "
                "(a reference type exactly): the value stays for the second body");
};

template <class R>
concept AnswerResult = std::same_as<R, Answer> || requires(R&& result) {
  { to_answer(std::move(result)) } -> std::same_as<Answer>;
};

template <class R>
struct BodyResult {
  static constexpr bool OK = AnswerResult<R>;
  static_assert(OK, "command body must answer fw::Answer, or a result with an `Answer to_answer(Result&&)` overload");
};

template <class R>
struct FirstBodyResult {
  static constexpr bool OK = std::is_same_v<R, std::optional<Answer>>;
  static_assert(OK, "a main-first row's first body must answer std::optional<fw::Answer> (none: the second body's)");
};

// Whether `Body` takes the row's parameters `P...`: as any body (`Fits`, `Result`), or as a
// main-first row's first body.
template <auto Body, template <std::size_t, class, class> class Fits, template <class> class Result, class... P>
consteval bool fits() {
  using Traits = BodyTraits<decltype(Body)>;
  static_assert(Traits::FUNCTION, "command body must be a function (a pointer to one)");
  if constexpr (Traits::FUNCTION) {
    using Params = typename Traits::params;
    if constexpr (!BodyArity<sizeof...(P), std::tuple_size_v<Params>>::OK) {
      return false;
    } else {
      return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (Fits<I, P, std::tuple_element_t<I, Params>>::OK && ...);
      }
      (std::index_sequence_for<P...>()) && Result<typename Traits::result>::OK;
    }
  }
  return false;
}

template <auto Body, class... P>
consteval bool binds() {
  return fits<Body, BodyParameterFits, BodyResult, P...>();
}

template <class R>
Answer answer_of(R&& result) {
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, Answer>) {
    return std::forward<R>(result);
  } else {
    return to_answer(std::forward<R>(result));
  }
}

template <class Kind, class Slot>
bool take(Extraction& x, Slot& slot, std::string& failure) {
  auto value = Kind::extract(x);
  if (!value) {
    failure = std::move(value.error());
    return false;
  }
  slot.emplace(std::move(*value));
  return true;
}

// Takes the call apart into `slots` in the row's order, then applies the caller rule: the answer
// when either refuses the call, none when its body is to run.
template <class... P>
std::optional<Answer> take_apart(Extraction& x, const CommandRow& row, Slots<P...>& slots) {
  std::string failure;
  const bool extracted = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (take<P>(x, std::get<I>(slots), failure) && ...);
  }
  (std::index_sequence_for<P...>());
  if (!extracted) return answer_error_text(failure);
  // After extraction: a malformed call from another window is answered with its extraction text.
  if (row.rule == CallerRule::MainOnly && x.window() != MAIN_WINDOW_LABEL) return row.refusal.answer();
  return std::nullopt;
}

template <auto Body, class... P>
Answer run_row(App& app, const CommandRow& row, const Invocation& invocation) {
  Extraction x(app, invocation, row.name, SECRECY<P...>, DIGEST<P...>);
  Slots<P...> slots;
  if (auto refused = take_apart<P...>(x, row, slots)) return std::move(*refused);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return answer_of(std::invoke(Body, pass<P>(*std::get<I>(slots))...));
  }
  (std::index_sequence_for<P...>());
}

// A call of a main-first row tried on the main thread. It owns the invocation, which the values
// taken from it may view, and those values, which go on with it to the task when the first body
// leaves the call there.
class MainFirstCall {
public:
  explicit MainFirstCall(Invocation&& invocation) noexcept : m_invocation(std::move(invocation)) {}
  MainFirstCall(const MainFirstCall&) = delete;
  MainFirstCall& operator=(const MainFirstCall&) = delete;
  virtual ~MainFirstCall() = default;

  const Invocation& invocation() const noexcept { return m_invocation; }
  // On the main thread: extraction, caller rule, then the first body. None: the call is the
  // second body's, to run once.
  virtual std::optional<Answer> answer_now(App& app, const CommandRow& row) = 0;
  // In the task: the second body, with the values the first was lent.
  virtual Answer answer_in_task() = 0;

protected:
  Invocation m_invocation;
};

template <auto First, auto Second, class... P>
class MainFirstCallOf final : public MainFirstCall {
public:
  using MainFirstCall::MainFirstCall;

  std::optional<Answer> answer_now(App& app, const CommandRow& row) override {
    Extraction x(app, m_invocation, row.name, SECRECY<P...>, DIGEST<P...>);
    if (auto refused = take_apart<P...>(x, row, m_slots)) return refused;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::invoke(First, lend<P>(*std::get<I>(m_slots))...);
    }
    (std::index_sequence_for<P...>());
  }

  Answer answer_in_task() override {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return answer_of(std::invoke(Second, pass<P>(*std::get<I>(m_slots))...));
    }
    (std::index_sequence_for<P...>());
  }

private:
  Slots<P...> m_slots;
};

template <auto First, auto Second, class... P>
std::unique_ptr<MainFirstCall> hold_call(Invocation&& invocation) {
  return std::make_unique<MainFirstCallOf<First, Second, P...>>(std::move(invocation));
}

template <auto Body, class... P>
consteval CommandRow row_of(std::string_view name, Mode mode, CallerRule rule, Refusal refusal) {
  static_assert(binds<Body, P...>());
  if (name.empty()) throw "a command row needs a name";
  if (rule == CallerRule::MainOnly && !(IS_WINDOW<P> || ...)) {
    throw "a main-only command row must take the caller's window (fw::Window)";
  }
  if ((rule == CallerRule::MainOnly) == refusal.empty()) {
    throw "a main-only command row names its refusal, and only a main-only row has one";
  }
  return CommandRow{name, mode, rule, refusal, &run_row<Body, P...>};
}

}  // namespace detail

// The row of a command named `name`, bound to `Body` with the parameters `P...` in extraction
// order. A main-only row takes the caller's window and names its refusal; any other row has none.
template <auto Body, class... P>
consteval CommandRow command(std::string_view name, Mode mode, CallerRule rule = CallerRule::AnyWindow,
                             Refusal refusal = {}) {
  if (mode == Mode::MainFirst) throw "a main-first command row binds two bodies (fw::main_first)";
  return detail::row_of<Body, P...>(name, mode, rule, refusal);
}

// A main-first row (Mode::MainFirst), bound to two bodies that take the same parameters `P...`:
//
//   std::optional<fw::Answer> send_now(ThingState& state, const std::string& text);  // main thread
//   fw::Answer send(ThingState& state, std::string text);                           // its task
//   constexpr fw::CommandRow ROW = fw::main_first<&send_now, &send, fw::StateOf<ThingState>,
//                                                 fw::Text<"text">>("send");
//
// `First` runs on the main thread inside the dispatch and must not wait there. It borrows each
// value (a value by const&, a reference type exactly), and answers, or leaves the call, with
// nothing of it done, to `Second`, which takes those same values in a task, as any body takes its
// row's: the call is taken apart once. A call not tried on the main thread runs `Second` alone.
template <auto First, auto Second, class... P>
consteval CommandRow main_first(std::string_view name, CallerRule rule = CallerRule::AnyWindow, Refusal refusal = {}) {
  static_assert(detail::fits<First, detail::FirstBodyParameterFits, detail::FirstBodyResult, P...>());
  CommandRow row = detail::row_of<Second, P...>(name, Mode::MainFirst, rule, refusal);
  row.hold = &detail::hold_call<First, Second, P...>;
  return row;
}

// Rows found by exact name: same length, same bytes, nothing folded or trimmed. The rows are
// grouped by name length at compile time, so a name is chosen by one length test and a few fixed
// comparisons, with nothing allocated or converted before. Tables live in static storage: a row
// is referred to by the tasks that run it.
template <std::size_t N, std::size_t MaxName = 64>
class CommandTable {
public:
  consteval explicit CommandTable(const CommandRow (&rows)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      m_rows[i] = rows[i];
      if (rows[i].name.size() > MaxName) throw "a command name is longer than its table allows";
      for (std::size_t j = 0; j < i; ++j) {
        if (rows[j].name == rows[i].name) throw "two command rows share a name";
      }
    }
    std::size_t at = 0;
    for (std::size_t length = 0; length <= MaxName; ++length) {
      m_first[length] = static_cast<std::uint16_t>(at);
      for (std::size_t i = 0; i < N; ++i) {
        if (m_rows[i].name.size() == length) m_by_length[at++] = static_cast<std::uint16_t>(i);
      }
    }
    m_first[MaxName + 1] = static_cast<std::uint16_t>(at);
  }

  const CommandRow* find(std::string_view name) const noexcept {
    const std::size_t length = name.size();
    if (length > MaxName) return nullptr;
    for (std::size_t i = m_first[length]; i < m_first[length + 1]; ++i) {
      const CommandRow& row = m_rows[m_by_length[i]];
      if (row.name == name) return &row;
    }
    return nullptr;
  }

  constexpr std::span<const CommandRow> rows() const noexcept { return m_rows; }
  // The most rows that share one name length: the comparisons a lookup makes at most.
  constexpr std::size_t widest_length_group() const noexcept {
    std::size_t widest = 0;
    for (std::size_t length = 0; length <= MaxName; ++length) {
      widest = std::max<std::size_t>(widest, m_first[length + 1] - m_first[length]);
    }
    return widest;
  }

private:
  std::array<CommandRow, N> m_rows{};
  std::array<std::uint16_t, N> m_by_length{};
  std::array<std::uint16_t, MaxName + 2> m_first{};
};

// Runs `row` for `invocation` and gives its answer: extraction, caller rule, body (a main-first
// row's second). The frame's barrier against exceptions, as for every body a dispatch runs: a body
// that throws is a broken invariant, fatal, naming the command (its text is not shown: it may
// quote input).
Answer run_command(App& app, const CommandRow& row, const Invocation& invocation);

// Answers the invocation's reply channel once.
void deliver_answer(const Invocation& invocation, Answer answer);

// Runs `row` for `invocation` and answers it: at once, on this (the main) thread, for a synchronous
// row; for an asynchronous one the invocation is moved into a task of its own on the runtime, and
// this returns at once; a main-first one is answered here when its first body answers, and
// otherwise goes on to a task for its second. `row` lives in static storage (a CommandTable).
void dispatch_command(App& app, const CommandRow& row, Invocation&& invocation);

// Finds `name` in `table` and dispatches the invocation to its row; false (and the invocation
// untouched) when the table has no such row.
template <std::size_t N, std::size_t MaxName>
bool dispatch_from(App& app, const CommandTable<N, MaxName>& table, std::string_view name, Invocation& invocation) {
  const CommandRow* row = table.find(name);
  if (row == nullptr) return false;
  dispatch_command(app, *row, std::move(invocation));
  return true;
}

}  // namespace vl::fw
