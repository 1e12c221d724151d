/*
 * Starts the connector for an accepted generation and waits until it is ready.
 * ensure_connector_started decides under both locks whether to open a generation or join one. Only
 * the opener runs launch_connector, which does its file and manifest work with no lock held. It
 * takes both locks twice: before the spawn, to ask whether the launch is still current, and after
 * it, to register the child and its input. A child that cannot be registered goes through
 * abort_spawned_connector, and a failed launch is recorded by record_launch_failure. Every caller
 * then waits on state_cv, holding state_mutex alone, for readiness, an end or a deadline.
 */
#include "connector_launch.hpp"

#include "connector_lifecycle.hpp"
#include "runtime_manifest.hpp"
#include "threads.hpp"
#include "vl/base/ascii.hpp"
#include "vl/base/try.hpp"
#include "vl/fw/app.hpp"
#include "vl/fw/child_process.hpp"
#include "vl/fw/paths.hpp"
#include "vl/json/utf8.hpp"
#include "vl/whatsapp/limits.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vl::whatsapp {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<WhatsAppErrorCode> fail_with(WhatsAppErrorCode code) { return std::unexpected(code); }

// A path handed to the connector on its command line must be UTF-8 text.
std::optional<std::string> utf8_text(const fs::path& path) {
  // native() is checked as it is, with no conversion, so a path that is not UTF-8 is refused
  // rather than altered.
  const std::string& text = path.native();
  if (!json::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Called on the launching thread, and at both call sites no lock is held.
void step(const LaunchSetting& setting, LaunchStep at) {
  if (setting.on_step) setting.on_step(at);
}

// What the checks before the spawn found: the paths to hand the connector and its data root.
struct ProvenBundle {
  fs::path script;
  fs::path manifest;
  fs::path browser;
};

// Proves the bundle in this order: the resource folder is resolved, the connector folder, script
// and manifest are confined to it, the manifest is read and checked, the browser path is joined
// from the manifest and confined, and the browser file's digest is compared with the manifest's.
std::expected<ProvenBundle, WhatsAppErrorCode> prove_bundle(const LaunchSetting& setting) {
  if (!setting.resource_dir) return fail_with(WhatsAppErrorCode::no_runtime);
  std::error_code ec;
  const fs::path resources = fs::canonical(*setting.resource_dir, ec);
  if (ec) return fail_with(WhatsAppErrorCode::no_runtime);

  fs::path connector_dir = VL_TRY(confine_runtime_path(resources, resources / CONNECTOR_RESOURCE_DIR));
  fs::path script = VL_TRY(confine_runtime_path(resources, connector_dir / CONNECTOR_SCRIPT_NAME));
  fs::path manifest_path = VL_TRY(confine_runtime_path(resources, connector_dir / RUNTIME_MANIFEST_NAME));

  const std::string text = VL_TRY(read_runtime_manifest_file(manifest_path));
  const RuntimeManifest manifest = VL_TRY(read_runtime_manifest(text));
  VL_TRY(check_runtime_manifest(manifest));

  const fs::path joined = VL_TRY(join_relative_path(connector_dir, manifest.relative_browser_executable));
  fs::path browser = VL_TRY(confine_runtime_path(resources, joined));
  const std::string digest = VL_TRY(sha256_file_hex(browser));
  // Only the manifest's digest is lowered; the file's digest is compared exactly as
  // sha256_file_hex gives it.
  if (digest != ascii::lowered(manifest.browser_executable_sha256)) return fail_with(WhatsAppErrorCode::no_runtime);
  return ProvenBundle{std::move(script), std::move(manifest_path), std::move(browser)};
}

// With both locks held: keeps the data root the launch verified, checking it once more.
std::expected<void, WhatsAppErrorCode> record_launch_data_root(BridgeRecord& record, std::uint64_t generation,
                                                               const SharedDataRoot& root, SteadyInstant now) {
  // Refuses when the launch is no longer current or a data root is already kept for it, and
  // launch_refusal chooses the code.
  if (!record.launch_current(generation, now) || record.launch_data_root()) {
    return fail_with(record.launch_refusal(generation, now));
  }
  VL_TRY(verify_connector_data_root(*root));
  record.keep_launch_data_root(root, generation);
  return {};
}

}  // namespace

// A field that cannot be resolved keeps its default error. With no child-process plugin, the
// program stays "unavailable"; when the sidecar lookup fails, the plugin's own message is carried
// instead.
LaunchSetting launch_setting_of(fw::App& app) {
  LaunchSetting setting;
  setting.resource_dir = fw::resource_dir();
  setting.app_data_dir = fw::app_data_dir(app.context().identifier);
  if (auto* plugin = fw::child_processes(app)) {
    auto command = plugin->sidecar(CONNECTOR_PROGRAM_NAME);
    if (command) {
      setting.program = command->program;
    } else {
      setting.program = std::unexpected(std::move(command.error()));
    }
  }
  setting.sink = app_page_sink(app);
  return setting;
}

// The generation check keeps a late failure of a superseded launch from marking the current
// generation failed.
void record_launch_failure(WhatsAppBridgeState& bridge, std::uint64_t generation, WhatsAppErrorCode code) {
  auto& shared = bridge.shared();
  std::lock_guard lifecycle(shared.lifecycle_mutex);
  std::lock_guard state(shared.state_mutex);
  if (shared.record.bridge_generation() != generation) return;
  shared.record.fail_launch(code);
  shared.state_cv.notify_all();
}

std::expected<void, WhatsAppErrorCode> abort_spawned_connector(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                               OwnedProcessTree& tree) {
  auto& shared = bridge.shared();
  BridgeRecord& record = shared.record;
  bool last_failed = false;
  // Each pass tries terminate_tree. If that fails and try_wait_tree reports the tree gone, the
  // loop ends with last_failed still true. Otherwise the stuck tree is recorded for this
  // generation only, and at ABORT_ATTEMPTS_BEFORE_HANDOVER attempts, with no stop requested, the
  // tree is handed over and upstream is answered at once.
  for (unsigned attempt = 1;; ++attempt) {
    if (terminate_tree(tree)) {
      last_failed = false;
      break;
    }
    last_failed = true;
    if (auto status = try_wait_tree(tree); status && *status) break;  // gone, the failure kept
    {
      std::lock_guard lifecycle(shared.lifecycle_mutex);
      std::lock_guard state(shared.state_mutex);
      if (record.bridge_generation() == generation) {
        record.fail_stuck_tree();
        // A child that keeps resisting goes to the record, whose stop or forced kill deals with it;
        // while the application exits the launch keeps at it instead, since the exit waits for it.
        if (attempt >= ABORT_ATTEMPTS_BEFORE_HANDOVER && !record.stop_requested()) {
          record.hand_over_child(std::move(tree));
          shared.state_cv.notify_all();
          return fail_with(WhatsAppErrorCode::upstream);
        }
      }
      shared.state_cv.notify_all();
    }
    // The pause is taken with no lock held, so the stop logic and other commands can use the
    // record between attempts.
    std::this_thread::sleep_for(ABORT_RETRY_PAUSE);
  }
  {
    std::lock_guard lifecycle(shared.lifecycle_mutex);
    std::lock_guard state(shared.state_mutex);
    // A newer generation is left untouched; end_child_abort is told whether the last attempt
    // failed.
    if (record.bridge_generation() == generation) record.end_child_abort(last_failed);
    shared.state_cv.notify_all();
  }
  if (last_failed) return fail_with(WhatsAppErrorCode::upstream);
  return {};
}

// The order matters. All filesystem and manifest work comes before the first lock. The currency
// check just before the spawn avoids spawning for a cancelled start. The check after the spawn
// decides between registering the child and aborting it.
std::expected<void, WhatsAppErrorCode> launch_connector(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                        const LaunchSetting& setting) {
  auto& shared = bridge.shared();
  BridgeRecord& record = shared.record;
  const ProvenBundle bundle = VL_TRY(prove_bundle(setting));

  // The data folders; a missing application-data folder is the folders' failure.
  if (!setting.app_data_dir) return fail_with(WhatsAppErrorCode::store);
  // The same root object is later kept in the record; its canonical path is the data root passed
  // to the connector.
  const SharedDataRoot root = VL_TRY(prepare_launch_data_root(*setting.app_data_dir));
  auto data_root = utf8_text(root->canonical_path);
  if (!data_root) return fail_with(WhatsAppErrorCode::no_runtime);

  // The program is checked only after the data folders are prepared, so a missing sidecar still
  // leaves those folders made.
  if (!setting.program) return fail_with(WhatsAppErrorCode::no_runtime);
  auto script = utf8_text(bundle.script);
  auto browser = utf8_text(bundle.browser);
  auto manifest = utf8_text(bundle.manifest);
  if (!script || !browser || !manifest) return fail_with(WhatsAppErrorCode::no_runtime);
  std::vector<std::string> arguments = {std::move(*script),     "--app-data-root",   std::move(*data_root),
                                        "--browser-executable", std::move(*browser), "--runtime-manifest",
                                        std::move(*manifest)};

  step(setting, LaunchStep::checked);
  {
    std::lock_guard lifecycle(shared.lifecycle_mutex);
    std::lock_guard state(shared.state_mutex);
    const auto now = Clock::now();
    // A refusal here comes before any child exists, so nothing needs terminating.
    if (!record.launch_current(generation, now)) return fail_with(record.launch_refusal(generation, now));
  }
  // The root is verified again with the locks released, just before the spawn, and once more under
  // the locks when it is kept.
  VL_TRY(verify_connector_data_root(*root));

  auto spawned = spawn_owned_tree(setting.program->string(), arguments);
  if (!spawned) return fail_with(WhatsAppErrorCode::no_runtime);
  OwnedProcessTree tree = std::move(*spawned);
  os::Fd in = std::move(tree.stdin_pipe);
  os::Fd out = std::move(tree.stdout_pipe);
  os::Fd err = std::move(tree.stderr_pipe);
  // All three pipes must be valid. Otherwise each is closed, the tree is terminated with its
  // result ignored, and the record is left unchanged, since nothing was registered.
  if (!in.valid() || !out.valid() || !err.valid()) {
    (void)in.close();
    (void)out.close();
    (void)err.close();
    (void)terminate_tree(tree);
    return fail_with(WhatsAppErrorCode::no_runtime);
  }

  step(setting, LaunchStep::spawned);
  std::optional<WhatsAppErrorCode> refused;
  {
    std::lock_guard lifecycle(shared.lifecycle_mutex);
    std::lock_guard state(shared.state_mutex);
    const auto now = Clock::now();
    if (!record.launch_current(generation, now)) {
      refused = record.launch_refusal(generation, now);
    } else if (auto recorded = record_launch_data_root(record, generation, root, now); !recorded) {
      refused = recorded.error();
    } else {
      // The tree and its input move into the record together, with the HELLO deadline measured
      // from the same `now` as the check above.
      record.register_child(std::move(tree), std::move(in), now + shared.times.hello);
      shared.state_cv.notify_all();
    }
  }
  // The refusal's code is answered unless the abort itself failed; in that case VL_TRY answers the
  // abort's upstream code instead.
  if (refused) {
    auto aborted = abort_spawned_connector(bridge, generation, tree);
    (void)in.close();
    (void)out.close();
    (void)err.close();
    VL_TRY(aborted);
    return fail_with(*refused);
  }

  // If the stdout reader cannot start, its outcome is recorded as failed before the connector is
  // failed. Stderr, not yet handed to a thread, is closed here.
  if (!run_stdout_thread(bridge, generation, std::move(out), setting.sink, setting.clock)) {
    record_reader_outcome(bridge, generation, ReaderOutcome::failed(WhatsAppErrorCode::no_runtime));
    fail_connector(bridge, generation, WhatsAppErrorCode::no_runtime);
    (void)err.close();
    return fail_with(WhatsAppErrorCode::no_runtime);
  }
  // Unlike the stdout case above, no reader outcome is recorded here.
  if (!run_stderr_thread(std::move(err))) {
    fail_connector(bridge, generation, WhatsAppErrorCode::no_runtime);
    return fail_with(WhatsAppErrorCode::no_runtime);
  }
  return {};
}

std::expected<std::uint64_t, WhatsAppErrorCode> ensure_connector_started(WhatsAppBridgeState& bridge,
                                                                         const LaunchSetting& setting) {
  auto& shared = bridge.shared();
  BridgeRecord& record = shared.record;
  std::uint64_t generation = 0;
  bool accepted = false;
  {
    std::lock_guard lifecycle(shared.lifecycle_mutex);
    std::lock_guard state(shared.state_mutex);
    // Deciding under both locks keeps two starts from both opening a generation: the second one
    // sees starting and joins.
    switch (record.process_state()) {
      case ConnectorProcessState::starting:
      case ConnectorProcessState::running:
        // Joins the start under way; the wait below tells how it ends.
        generation = record.bridge_generation();
        break;
      case ConnectorProcessState::stopping: return fail_with(WhatsAppErrorCode::offline);
      case ConnectorProcessState::stopped:
      case ConnectorProcessState::failed:
        // A stopped or failed connector is restarted only when nothing of the old one remains. A
        // held tree, an input, a launch or a pending erase each refuses the start as duplicate.
        if (record.holds_tree() || record.connector_stdin() || record.launch_in_progress() ||
            record.pending_erase_generation()) {
          return fail_with(WhatsAppErrorCode::duplicate);
        }
        // start_generation is given the launch time budget, and its refusal is passed on by
        // VL_TRY.
        generation = VL_TRY(record.start_generation(Clock::now(), shared.times.launch));
        accepted = true;
        shared.state_cv.notify_all();
        break;
    }
  }

  if (accepted) {
    // Only the accepting caller launches, and joiners go straight to the wait. A failed launch is
    // recorded before the answer, so waiting joiners wake and read its code.
    if (auto launched = launch_connector(bridge, generation, setting); !launched) {
      record_launch_failure(bridge, generation, launched.error());
      return fail_with(launched.error());
    }
  }

  // Only state_mutex is held while waiting, so holders of lifecycle_mutex are not blocked by this
  // wait.
  std::unique_lock state(shared.state_mutex);
  for (;;) {
    // A different generation means this one ended, and the answer is offline whatever the reason.
    if (record.bridge_generation() != generation) return fail_with(WhatsAppErrorCode::offline);
    switch (record.process_state()) {
      case ConnectorProcessState::running:
        // Running alone is not enough: the handshake must be complete and at least one event
        // recorded (a sequence other than 0).
        if (record.handshake_complete() && record.last_event_sequence() != 0) return generation;
        break;
      case ConnectorProcessState::stopped:
      case ConnectorProcessState::stopping:
      case ConnectorProcessState::failed:
        // The stored text is normalised, so an unrecognised code answers upstream.
        if (record.last_error_code()) return fail_with(normalize_error_code(*record.last_error_code()));
        return fail_with(WhatsAppErrorCode::offline);
      case ConnectorProcessState::starting: break;
    }
    // Before registration only the launch deadline applies, and a timeout is no_runtime. Once the
    // child is registered, its HELLO deadline takes over and a timeout is protocol.
    std::optional<SteadyInstant> deadline = record.launch_deadline();
    WhatsAppErrorCode timeout_code = WhatsAppErrorCode::no_runtime;
    if (record.hello_deadline()) {
      deadline = record.hello_deadline();
      timeout_code = WhatsAppErrorCode::protocol;
    }
    // Starting with neither deadline answers no_runtime at once, so the loop never waits without a
    // bound.
    if (!deadline) return fail_with(WhatsAppErrorCode::no_runtime);
    if (Clock::now() >= *deadline) {
      // fail_connector is called with no lock held here.
      state.unlock();
      fail_connector(bridge, generation, timeout_code);
      return fail_with(timeout_code);
    }
    // Wakes on a notification or at the deadline; either way the loop reads the record again, so a
    // spurious wakeup only repeats the checks.
    shared.state_cv.wait_until(state, *deadline);
  }
}

}  // namespace vl::whatsapp
