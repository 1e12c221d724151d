#pragma once
#include "vl/fw/app.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vl::shell {

// The application's plugins in their registration order. Each is registered by its name; the
// behaviour of a plugin lives with the plugin.
using SecondInstanceCallback = std::function<void(fw::App&, const std::vector<std::string>&, const std::string&)>;
std::unique_ptr<fw::Plugin> make_single_instance_plugin(SecondInstanceCallback callback);
std::unique_ptr<fw::Plugin> make_opener_plugin();
std::unique_ptr<fw::Plugin> make_child_process_plugin();
std::unique_ptr<fw::Plugin> make_http_fetch_plugin();
std::unique_ptr<fw::Plugin> make_updater_plugin();
std::unique_ptr<fw::Plugin> make_process_plugin();

}  // namespace vl::shell
