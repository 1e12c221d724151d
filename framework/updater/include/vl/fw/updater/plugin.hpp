#pragma once
// The updater plugin "updater": the commands "check", "download", "install" and
// "download_and_install" as rows of the command frame, on one updater that the plugin registers
// at set-up. Its caller supplies the settings (endpoints, key, roots, version, folders), so the
// application gives it the deployment's and a test its own.
#include "vl/fw/app.hpp"
#include "vl/fw/updater/updater.hpp"

#include <functional>
#include <memory>

namespace vl::fw::updater {

inline constexpr std::string_view PLUGIN_NAME = "updater";

// `settings` is called once, while the application is built (its context and runtime exist).
std::unique_ptr<Plugin> make_updater_plugin(std::function<UpdaterSettings(App&)> settings);

}  // namespace vl::fw::updater
