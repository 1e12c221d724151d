/*
 * Turns a page invocation into a call of a command body and the body's result back into a page
 * answer. extract_command reads the entry's parameters in order into a CommandCall, run_command
 * applies the caller rule and runs the body, and deliver_answer resolves or rejects the invocation
 * with the Answer's JSON text. The CommandArgs getters let the body read back what its row
 * extracted; asking for a key or kind the row did not give is fatal.
 */
#include "vl/shell/command_frame.hpp"

#include "vl/fw/fatal.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/writer.hpp"
#include "vl/shell/windows.hpp"

#include <exception>

namespace vl::shell {

// The JSON text must already be encoded; ok chooses between resolve and reject in deliver_answer.
Answer answer_value(std::string json_text) { return Answer{true, std::move(json_text)}; }
Answer answer_error(std::string json_text) { return Answer{false, std::move(json_text)}; }

// Raw text is quoted into a JSON string here, so callers pass plain messages.
Answer answer_error_text(std::string_view text) { return Answer{false, json::quoted_whole(text)}; }

// A linear search in insertion order, so with a repeated key the first slot wins.
CommandArgs::Slot& CommandArgs::find(std::string_view key) {
  for (auto& [k, slot] : m_slots) {
    if (k == key) return slot;
  }
  wrong_kind(key);
}

// Both an absent key and a slot of another type land here. Either one is a body disagreeing with
// its table row, a build mistake, so it goes to fw::fatal rather than to the page.
void CommandArgs::wrong_kind(std::string_view key) {
  fw::fatal("command body asked for parameter " + std::string(key) + " that its table row does not give");
}

// Each getter accepts only the alternative its extraction case stores: an OptionalText key holds
// optional<string>, so text() on that key is fatal.
const std::string& CommandArgs::text(std::string_view key) const {
  if (const auto* value = std::get_if<std::string>(&find(key))) return *value;
  wrong_kind(key);
}

const std::optional<std::string>& CommandArgs::optional_text(std::string_view key) const {
  if (const auto* value = std::get_if<std::optional<std::string>>(&find(key))) return *value;
  wrong_kind(key);
}

std::optional<std::uint64_t> CommandArgs::optional_number(std::string_view key) const {
  if (const auto* value = std::get_if<std::optional<std::uint64_t>>(&find(key))) return *value;
  wrong_kind(key);
}

const json::Document& CommandArgs::json(std::string_view key) const {
  if (const auto* value = std::get_if<json::Document>(&find(key))) return *value;
  wrong_kind(key);
}

// Returns a mutable reference so the body can move the string out; the slot then holds a
// moved-from string.
std::string& CommandArgs::consume_text(std::string_view key) {
  if (auto* value = std::get_if<std::string>(&find(key))) return *value;
  wrong_kind(key);
}

std::expected<CommandCall, std::string> extract_command(fw::App& app, const CommandEntry& entry,
                                                        const fw::Invocation& invocation) {
  CommandCall call{app, entry, invocation, {}, {}};
  fw::InvokeArgs args(invocation);
  // The first failing parameter decides the error; later parameters are never read.
  for (const Param& param : entry.params) {
    switch (param.kind) {
      case ParamKind::Window: {
        auto window = fw::invocation_window(invocation);
        if (!window) return std::unexpected(std::move(window.error()));
        call.window_label = std::string(*window);
        break;
      }
      case ParamKind::App:
        break;
      case ParamKind::State:
        // A row with no state probe fails the same way as one whose state the app does not manage.
        if (param.state == nullptr || !param.state(app)) return std::unexpected(fw::state_not_managed_text(entry.name));
        break;
      case ParamKind::Text: {
        auto value = args.text(param.key);
        if (!value) return std::unexpected(std::move(value.error()));
        call.args.add(param.key, std::move(*value));
        break;
      }
      case ParamKind::OptionalText: {
        auto value = args.optional_text(param.key);
        if (!value) return std::unexpected(std::move(value.error()));
        call.args.add(param.key, std::move(*value));
        break;
      }
      case ParamKind::OptionalNumber: {
        auto value = args.optional_u64(param.key);
        if (!value) return std::unexpected(std::move(value.error()));
        call.args.add(param.key, *value);
        break;
      }
      case ParamKind::AnyJson: {
        auto value = args.any(param.key);
        if (!value) return std::unexpected(std::move(value.error()));
        call.args.add(param.key, std::move(*value));
        break;
      }
      case ParamKind::Record: {
        if (param.decode == nullptr) {
          auto member = args.record(param.key, param.record);
          if (!member) return std::unexpected(std::move(member.error()));
          call.args.add(param.key, std::move(*member));
        } else {
          // A record reader takes the object form and the array form alike and names the record
          // itself when the member is neither.
          auto member = args.any(param.key);
          if (!member) return std::unexpected(std::move(member.error()));
          auto decoded = param.decode(*member);
          // The decoder's message goes through args.invalid together with the key, unlike the
          // reader errors above, which pass through unchanged.
          if (!decoded) return std::unexpected(args.invalid(param.key, decoded.error()));
          call.args.add(param.key, std::move(*decoded));
        }
        break;
      }
    }
  }
  return call;
}

Answer run_command(fw::App& app, const CommandEntry& entry, const fw::Invocation& invocation) {
  // Nothing may unwind across the bridge: a throwing body is a broken invariant, like any other.
  try {
    // An extraction failure is rejected with the reader's text quoted as a JSON string.
    auto call = extract_command(app, entry, invocation);
    if (!call) return answer_error_text(call.error());
    // The caller rule comes after extraction: a bad argument from another window is answered with
    // the extraction text.
    if (entry.rule == CallerRule::MainOnly && call->window_label != fw::MAIN_WINDOW_LABEL) {
      return answer_error(std::string(entry.refusal));
    }
    return entry.handler(*call);
  } catch (const std::exception& e) {
    fw::fatal("command " + std::string(entry.name) + " failed: " + e.what());
  } catch (...) {
    fw::fatal("command " + std::string(entry.name) + " failed");
  }
}

// The JSON text goes out as it is, without being encoded again.
void deliver_answer(const fw::Invocation& invocation, const Answer& answer) {
  if (answer.ok) {
    invocation.resolver->resolve(answer.json);
  } else {
    invocation.resolver->reject(answer.json);
  }
}

}  // namespace vl::shell
