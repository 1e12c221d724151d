#include "bridge_script.hpp"

#include "limits.hpp"
#include "vl/fw/ipc/limits.hpp"
#include "vl/json/quoted.hpp"

#include <initializer_list>
#include <utility>

namespace vl::fw::gtk {

// The scripts themselves live in ../js and are compiled in by the build (see CMakeLists.txt); each
// is one function expression taking its settings.
extern const std::string_view PAGE_BRIDGE_JS;
extern const std::string_view RELAY_JS;

namespace {

// Texts of our own, written whole.
std::string quoted(std::string_view text) { return json::quoted_whole(text); }

// Calls `script` with one object literal built from already encoded JSON values: values reach the
// script as data, never as code.
std::string called_with(std::string_view script,
                        std::initializer_list<std::pair<std::string_view, std::string>> settings) {
  std::string out(script);
  // On a line of its own, so that a comment closing the file cannot swallow the call.
  out += "\n({";
  bool first = true;
  for (const auto& [name, value] : settings) {
    if (!first) out += ',';
    first = false;
    out += quoted(name);
    out += ':';
    out += value;
  }
  out += "});\n";
  return out;
}

}  // namespace

std::string bridge_script() {
  return called_with(PAGE_BRIDGE_JS, {
                                         {"call", quoted(CALL_EVENT)},
                                         {"answer", quoted(ANSWER_EVENT_PREFIX)},
                                         {"maxBytes", std::to_string(MAX_INVOKE_BODY_BYTES)},
                                         {"tooLarge", quoted(BODY_TOO_LARGE)},
                                         {"unavailable", quoted("the native bridge is not available")},
                                     });
}

std::string relay_script(std::string_view invocation_key) {
  return called_with(RELAY_JS, {
                                   {"key", quoted(invocation_key)},
                                   {"call", quoted(CALL_EVENT)},
                                   {"answer", quoted(ANSWER_EVENT_PREFIX)},
                                   {"handler", quoted(MESSAGE_HANDLER)},
                               });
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
