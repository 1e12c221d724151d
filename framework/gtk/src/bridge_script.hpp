#pragma once
#include <string>
#include <string_view>

namespace vl::fw::gtk {

// The page side of the bridge for one process: `window.__VL_IPC__` with `invoke(cmd, args)` and
// `listen(event, handler)`, the invocation key held in its closure.
std::string bridge_script(std::string_view invocation_key);

// The script that hands one event to the page's listeners; `payload_json` is the event's JSON text.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace vl::fw::gtk
