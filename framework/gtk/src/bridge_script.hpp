#pragma once
#include <string>
#include <string_view>

namespace vl::fw::gtk {

// The page side of the bridge, run in the page's own world: `window.__VL_IPC__` with
// `invoke(cmd, args)` and `listen(event, handler)`. It holds no key and no handle on the native
// side; it hands each call to the relay.
std::string bridge_script();

// The relay, run in the bridge's own script world of the same top frame: it holds the per-process
// invocation key and the script-message handler, takes the calls the page's bridge hands it and
// hands back their answers.
std::string relay_script(std::string_view invocation_key);

// The script that hands one event to the page's listeners; `payload_json` is the event's JSON text.
std::string event_script(std::string_view event, std::string_view payload_json);

}  // namespace vl::fw::gtk
