#pragma once
// The frame every application command runs in: its parameters are extracted in table order (the
// first failure is the answer), then its caller rule is applied, then its body runs and its
// answer goes back exactly once. Synchronous commands run the frame on the main thread inside
// the dispatcher; asynchronous ones run it in their own task on the async runtime.
#include "vl/fw/app.hpp"
#include "vl/fw/ipc/args.hpp"
#include "vl/json/value.hpp"

#include <any>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vl::shell {

enum class Mode : std::uint8_t { Sync, Async };

enum class ParamKind : std::uint8_t {
  Window,          // the calling webview's window (its label feeds the caller rule)
  App,             // the application handle; never fails
  State,           // a managed state record, looked up by `state`
  Text,            // keyed JSON string, required
  OptionalText,    // keyed JSON string; absent or null gives none
  OptionalNumber,  // keyed unsigned integer; absent or null gives none
  AnyJson,         // keyed JSON value of any kind, required (null included)
  Record,          // keyed record of another subsystem, read by `decode`
};

// Whether the state record a parameter names is registered.
using StateProbe = bool (*)(fw::App&);
// Reads a record from its member (object or array form): the decoded value, or the reason it does
// not convert. JSON values inside the record share the member's arena instead of being copied.
using RecordDecoder = std::expected<std::any, std::string> (*)(const json::Document& member);

struct Param {
  ParamKind kind;
  std::string_view key = {};          // keyed kinds; "state" for State
  StateProbe state = nullptr;         // State
  std::string_view record = {};       // Record: the record type's name
  RecordDecoder decode = nullptr;     // Record: null keeps the member itself (a JSON object)
};

template <class T>
bool state_registered(fw::App& app) {
  return app.try_state<T>() != nullptr;
}

constexpr Param window_param() { return Param{ParamKind::Window}; }
constexpr Param app_param() { return Param{ParamKind::App}; }
constexpr Param state_param(StateProbe probe) { return Param{ParamKind::State, "state", probe}; }
constexpr Param text_param(std::string_view key) { return Param{ParamKind::Text, key}; }
constexpr Param optional_text_param(std::string_view key) { return Param{ParamKind::OptionalText, key}; }
constexpr Param optional_number_param(std::string_view key) { return Param{ParamKind::OptionalNumber, key}; }
constexpr Param any_param(std::string_view key) { return Param{ParamKind::AnyJson, key}; }
constexpr Param record_param(std::string_view key, std::string_view record, RecordDecoder decode = nullptr) {
  return Param{ParamKind::Record, key, nullptr, record, decode};
}

enum class CallerRule : std::uint8_t {
  AnyWindow,
  MainOnly,  // a window label other than exactly "main" gets the command's refusal
};

// One answer: the exact JSON text of the success value or of the error value.
struct Answer {
  bool ok = true;
  std::string json;
};
Answer answer_value(std::string json_text);
Answer answer_error(std::string json_text);
// An error that is a plain text (sentence, code): answered as a JSON string.
Answer answer_error_text(std::string_view text);

// The extracted parameters of one call, looked up by key.
class CommandArgs {
public:
  using Slot = std::variant<std::monostate, std::string, std::optional<std::string>, std::optional<std::uint64_t>,
                            json::Document, std::any>;

  template <class T>
  void add(std::string_view key, T&& value) {
    m_slots.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                         std::forward_as_tuple(std::in_place_type<std::decay_t<T>>, std::forward<T>(value)));
  }

  const std::string& text(std::string_view key) const;
  const std::optional<std::string>& optional_text(std::string_view key) const;
  std::optional<std::uint64_t> optional_number(std::string_view key) const;
  const json::Document& json(std::string_view key) const;
  // A record parameter: the decoder's value, or the JSON object itself when it has no decoder
  // (then T is json::Document).
  template <class T>
  const T& record(std::string_view key) const {
    return const_cast<CommandArgs*>(this)->record_slot<T>(key);
  }
  // The record itself, moved out for a body that consumes it; the parameter is spent afterwards.
  template <class T>
  T take_record(std::string_view key) {
    return std::move(record_slot<T>(key));
  }
  // A text parameter for a body that consumes it in place (a secret it wipes once used).
  std::string& consume_text(std::string_view key);

private:
  template <class T>
  T& record_slot(std::string_view key) {
    auto& slot = find(key);
    if (auto* value = std::get_if<json::Document>(&slot)) {
      if constexpr (std::is_same_v<T, json::Document>) return *value;
    }
    if (auto* any = std::get_if<std::any>(&slot)) {
      if (T* value = std::any_cast<T>(any)) return *value;
    }
    wrong_kind(key);
  }
  Slot& find(std::string_view key);
  const Slot& find(std::string_view key) const { return const_cast<CommandArgs*>(this)->find(key); }
  [[noreturn]] static void wrong_kind(std::string_view key);
  std::vector<std::pair<std::string_view, Slot>> m_slots;
};

struct CommandEntry;

// What a command body receives.
struct CommandCall {
  fw::App& app;
  const CommandEntry& entry;
  const fw::Invocation& invocation;
  std::string window_label;  // set when the command has a window parameter
  CommandArgs args;
};

// A command body. Synchronous bodies run on the main thread; asynchronous ones on a runtime
// worker, where they may block for as long as their work takes.
using Handler = Answer (*)(CommandCall&);

struct CommandEntry {
  std::string_view name;
  Mode mode;
  std::span<const Param> params;
  CallerRule rule;
  std::string_view refusal;  // JSON text of the caller-rule error (MainOnly)
  Handler handler;
};

// The frame: extraction in order, then the caller rule, then the body.
Answer run_command(fw::App& app, const CommandEntry& entry, const fw::Invocation& invocation);

// Extracts the parameters only (for bodies that want the frame's extraction on its own).
std::expected<CommandCall, std::string> extract_command(fw::App& app, const CommandEntry& entry,
                                                        const fw::Invocation& invocation);

// Answers the invocation's reply channel.
void deliver_answer(const fw::Invocation& invocation, const Answer& answer);

}  // namespace vl::shell
