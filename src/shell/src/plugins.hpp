#pragma once
#include "vl/fw/app.hpp"
#include "vl/fw/http/tls.hpp"
#include "vl/fw/updater/updater.hpp"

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

// The deployment's extra root certificates, read once: trusted by the fetch client and the updater
// besides the system's bundle.
std::shared_ptr<const fw::http::TrustRoots> extra_roots();
// The updater's settings in this application: its configuration entry (endpoints, key), the
// package version, the application-data folder and the executable saved at start.
fw::updater::UpdaterSettings updater_settings(fw::App& app);
std::unique_ptr<fw::Plugin> make_process_plugin();

}  // namespace vl::shell
