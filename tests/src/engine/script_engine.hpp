#pragma once
// Engines written as shell scripts, for the tests that steer a launch or the supervisor step by
// step: a `vl-engine` sidecar that runs the script it is given, installed the way a bundle has it
// (the program in the root, the script in resources/engine-runtime).
#include "vl/test/temp_dir.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vl::engine::script_engine {

// The sidecar: runs the "script" it is given with the shell, in place.
inline constexpr std::string_view SIDECAR = "#!/bin/sh\nexec /bin/sh \"$1\"\n";
// An engine that announces nothing and lives until it is killed or its input closes.
inline constexpr std::string_view QUIET = "exec cat >/dev/null\n";

inline std::string ready_line(std::uint16_t port) {
  return "echo 'VL_ENGINE_READY {\"port\":" + std::to_string(port) + "}'\n";
}

inline std::filesystem::path script_path(const std::filesystem::path& root) {
  return root / "resources" / "engine-runtime" / "engine.cjs";
}

// The sidecar in `root` and `script` as the engine's script.
inline void install(const std::filesystem::path& root, std::string_view script = QUIET) {
  test::write_file(root / "vl-engine", SIDECAR);
  ::chmod((root / "vl-engine").c_str(), 0755);
  std::filesystem::create_directories(script_path(root).parent_path());
  test::write_file(script_path(root), script);
}

}  // namespace vl::engine::script_engine
