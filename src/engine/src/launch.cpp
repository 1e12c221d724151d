/*
 * Makes the launch decisions that come before any spawn. It lists where the engine script may be,
 * picks the first candidate whose metadata can be read, and chooses the ephemeris path from the
 * folder above it. It also builds the seven environment variables. plan_engine_launch chains these
 * together and yields nothing when no script is found.
 */
#include "launch.hpp"

#include "vl/engine/limits.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/writer.hpp"

#include <sys/stat.h>

namespace vl::engine {
namespace {

namespace fs = std::filesystem;

// Metadata readable, links followed: stat(2) succeeds. A dangling link fails; a file, a folder or
// anything else counts.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, and the failure reason is ignored.
  return ::stat(path.c_str(), &st) == 0;
}

// The native path bytes are decoded as UTF-8, with invalid sequences replaced.
std::string path_text(const fs::path& path) { return json::replace_invalid_utf8(path.native()); }

}  // namespace

std::vector<fs::path> engine_script_candidates(const std::optional<fs::path>& executable_dir,
                                               const std::optional<fs::path>& resource_dir) {
  const fs::path runtime(ENGINE_RUNTIME_FOLDER);
  const fs::path script(ENGINE_SCRIPT_NAME);
  std::vector<fs::path> out;
  if (executable_dir) {
    // For example, with only an executable folder of /opt/app, the list is
    // /opt/app/resources/engine-runtime/engine.cjs, /opt/app/engine-runtime/engine.cjs and
    // /opt/app/../Resources/engine-runtime/engine.cjs.
    out.push_back(*executable_dir / "resources" / runtime / script);
    out.push_back(*executable_dir / runtime / script);
    out.push_back(*executable_dir / ".." / "Resources" / runtime / script);
  }
  if (resource_dir) {
    out.push_back(*resource_dir / "resources" / runtime / script);
    out.push_back(*resource_dir / runtime / script);
  }
  return out;
}

std::optional<fs::path> find_engine_script(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    // The candidate is not checked to be a regular file, so a folder by that name also wins.
    if (metadata_readable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string choose_ephemeris_path(const fs::path& data_root, const char* environment_value) {
  const fs::path bundled = data_root / ENGINE_EPHEMERIS_FOLDER;
  if (metadata_readable(bundled)) return path_text(bundled);
  // A value that is not valid UTF-8 is skipped in favour of the default rather than repaired.
  if (environment_value != nullptr && json::is_valid_utf8(environment_value)) return environment_value;
  return std::string(DEFAULT_EPHEMERIS_PATH);
}

std::vector<EngineEnvVar> engine_environment(std::string ephemeris_path, const crypto::SecretBytes& token,
                                             const EngineTlsIdentity& identity) {
  std::vector<EngineEnvVar> env;
  // Seven matches the pushes below, so building the list never reallocates.
  env.reserve(7);
  env.push_back({"VL_EPHE_PATH", std::move(ephemeris_path)});
  env.push_back({"VL_ENGINE_PORT", std::string("0")});
  // Cloning keeps the token in the SecretBytes alternative. The certificate two lines down is
  // public and stays a plain string.
  env.push_back({"VL_ENGINE_TOKEN", token.clone()});
  env.push_back({"VL_ENGINE_TLS_CERT", identity.certificate_pem});
  env.push_back({"VL_ENGINE_TLS_KEY", identity.private_key_pem.clone()});
  env.push_back({"VL_ENGINE_DEV", std::string("0")});
  env.push_back({"NODE_OPTIONS", std::string(ENGINE_RUNTIME_OPTIONS)});
  return env;
}

std::optional<EngineLaunchPlan> plan_engine_launch(const std::optional<fs::path>& executable_dir,
                                                   const std::optional<fs::path>& resource_dir,
                                                   const char* environment_ephemeris) {
  auto script = find_engine_script(engine_script_candidates(executable_dir, resource_dir));
  if (!script) return std::nullopt;
  fs::path folder = script->parent_path();
  // The data root is the folder above the script's folder: in the bundle, the resource folder
  // that holds both engine-runtime and engine-ephe.
  std::string ephemeris = choose_ephemeris_path(folder.parent_path(), environment_ephemeris);
  // The script is moved only now, after its folder and data root have been taken from it above.
  return EngineLaunchPlan{std::move(*script), std::move(folder), std::move(ephemeris)};
}

}  // namespace vl::engine
