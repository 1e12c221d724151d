#pragma once
// The application's capabilities and the permission manifests they are resolved against: which
// framework and plugin commands each kind of window may call, and which addresses its page may
// fetch.
#include "vl/fw/ipc/permissions.hpp"

#include <memory>
#include <vector>

namespace vl::shell {

// The sixteen manifests: the framework's core modules ("core" and its nine "core:*"), the plugins
// "http", "opener", "process", "shell", "updater" and the room-scan plugin "roomplan".
std::vector<fw::PermissionManifest> permission_manifests();

// The video-call windows' capability first, then the main window's (so each command's grants list
// the "call-*" grant before the "main" one).
std::vector<fw::Capability> application_capabilities();

// The resolved table; a resolution failure is a broken build (fatal).
std::shared_ptr<const fw::PermissionTable> build_permission_table();

}  // namespace vl::shell
