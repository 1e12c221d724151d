#pragma once
// What an engine launch is made of, decided before anything is spawned: the generation it takes,
// where its script is found, which ephemeris data it is pointed at, and the environment that
// carries the token and the TLS identity to it. Pure decisions over paths and values, so that the
// launch itself only has to run them in order.
#include "tls_identity.hpp"
#include "vl/crypto/secret.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vl::engine {

// The sidecar program the child-process plugin runs; it is given the script as its one argument.
inline constexpr std::string_view ENGINE_SIDECAR_NAME = "vl-engine";
// The engine's script and the two resource folders it ships in.
inline constexpr std::string_view ENGINE_RUNTIME_FOLDER = "engine-runtime";
inline constexpr std::string_view ENGINE_SCRIPT_NAME = "engine.cjs";
inline constexpr std::string_view ENGINE_EPHEMERIS_FOLDER = "engine-ephe";
// The ephemeris path an engine gets when neither its bundle nor our environment names one. Engine
// builds expect exactly this text as their fallback, so it is handed over as it is, never turned
// into a local path.
inline constexpr std::string_view DEFAULT_EPHEMERIS_PATH = "C:/Veloran/sweph200";

// The generation after `generation`: one more, or 1 where that would wrap to 0, so that 0 keeps
// meaning "no launch yet".
constexpr std::uint64_t next_engine_generation(std::uint64_t generation) noexcept {
  return generation == UINT64_MAX ? 1 : generation + 1;
}

// The places the engine script may be, in the order they are tried:
//   1. <executable folder>/resources/engine-runtime/engine.cjs
//   2. <executable folder>/engine-runtime/engine.cjs
//   3. <executable folder>/../Resources/engine-runtime/engine.cjs
//   4. <resource folder>/resources/engine-runtime/engine.cjs
//   5. <resource folder>/engine-runtime/engine.cjs
// The first three are left out when the executable's folder is unknown, the last two when the
// resource folder is. Paths are joined as they are, never normalised or resolved.
std::vector<std::filesystem::path> engine_script_candidates(const std::optional<std::filesystem::path>& executable_dir,
                                                            const std::optional<std::filesystem::path>& resource_dir);

// The first candidate whose metadata can be read, symbolic links followed (any kind of entry
// counts); nothing when none can.
std::optional<std::filesystem::path> find_engine_script(const std::vector<std::filesystem::path>& candidates);

// The ephemeris path for an engine whose script folder sits in `data_root`, first match winning:
//   1. <data_root>/engine-ephe when its metadata can be read (links followed; a plain file too);
//   2. `environment_value`, the VL_EPHE_PATH of our own environment (nullptr when unset), when it
//      is valid UTF-8 (an empty value counts);
//   3. DEFAULT_EPHEMERIS_PATH.
// A path becomes text by UTF-8 decoding with invalid sequences replaced by U+FFFD.
std::string choose_ephemeris_path(const std::filesystem::path& data_root, const char* environment_value);

// One variable of the engine's environment. The token and the private key are held as secret
// bytes from the moment they are copied in, so the launch can wipe them once they are handed on.
struct EngineEnvVar {
  std::string_view name;
  std::variant<std::string, crypto::SecretBytes> value;

  bool secret() const noexcept { return std::holds_alternative<crypto::SecretBytes>(value); }
  std::string_view text() const noexcept {
    if (const auto* s = std::get_if<crypto::SecretBytes>(&value)) return s->view();
    return std::get<std::string>(value);
  }
};

// The seven variables every engine is started with, in this order: VL_EPHE_PATH, VL_ENGINE_PORT
// "0" (the engine picks a free port and announces it), VL_ENGINE_TOKEN (secret),
// VL_ENGINE_TLS_CERT, VL_ENGINE_TLS_KEY (secret), VL_ENGINE_DEV "0" and NODE_OPTIONS. They reach
// the engine only through its environment, which processes of our own user can read
// (/proc/<pid>/environ): the engine runs as us, so nothing it is given is hidden from our user.
std::vector<EngineEnvVar> engine_environment(std::string ephemeris_path, const crypto::SecretBytes& token,
                                             const EngineTlsIdentity& identity);

// Where a launch runs: the sidecar ENGINE_SIDECAR_NAME is given `script` as its only argument and
// `working_dir` (the script's folder) as its working folder; its environment is built from
// `ephemeris_path` by engine_environment.
struct EngineLaunchPlan {
  std::filesystem::path script;
  std::filesystem::path working_dir;
  std::string ephemeris_path;
};

// The plan for the first script found among the candidates, or nothing when there is none (the
// launch then has no engine). `environment_ephemeris` is our own VL_EPHE_PATH (nullptr when unset).
std::optional<EngineLaunchPlan> plan_engine_launch(const std::optional<std::filesystem::path>& executable_dir,
                                                   const std::optional<std::filesystem::path>& resource_dir,
                                                   const char* environment_ephemeris);

}  // namespace vl::engine
