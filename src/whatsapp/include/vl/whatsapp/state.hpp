#pragma once
// The connector's managed record: one shared bridge record that every holder of the handle sees.
// Held as it was first laid out; the connector's own work renames and completes its fields.
//
// Lock order: `erase` (try-lock only) before `lifecycle` before `state`; `changed` is waited on only
// with `state` held. Taken by blocking-pool threads, the connector's reader threads and the main
// thread (status answer, shutdown).
#include "vl/whatsapp/codes.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <sys/types.h>

namespace vl::whatsapp {

struct CurrentQr {
  std::string qr;
  std::uint64_t expires_at = 0;  // milliseconds since the Unix epoch
  std::uint64_t event_sequence = 0;
  std::uint64_t state_revision = 0;
};

// What became of the connector's standard output: no process yet, being read, closed while
// stopping, or an error code.
struct OutputNone {};
struct OutputOpen {};
struct OutputEnded {};
using OutputOutcome = std::variant<OutputNone, OutputOpen, OutputEnded, std::string>;

struct ConnectorChild {
  pid_t pid = -1;
  pid_t process_group = -1;
  std::optional<int> exit_status;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Directories prepared for one launch; shared with the launch that made them.
struct ConnectorLaunchDirs;

struct BridgeState {
  std::uint64_t generation = 0;
  ConnectorProcessState process_state = ConnectorProcessState::stopped;
  ConnectorState connector_state = ConnectorState::disconnected;
  bool handshake_complete = false;
  bool launch_in_progress = false;
  bool stop_requested = false;
  std::uint64_t request_counter = 0;
  std::uint64_t event_counter = 0;
  std::uint64_t last_event_sequence = 0;
  std::uint64_t state_revision = 0;
  std::optional<CurrentQr> current_qr;
  std::optional<std::string> last_error_code;
  OutputOutcome output_outcome = OutputNone{};
  std::optional<ConnectorChild> child;
  std::optional<int> stdin_fd;
  std::optional<std::chrono::steady_clock::time_point> launch_deadline;
  std::optional<std::chrono::steady_clock::time_point> hello_deadline;
  std::optional<std::chrono::steady_clock::time_point> exit_grace_deadline;
  std::optional<std::chrono::steady_clock::time_point> kill_deadline;
  bool leader_exited = false;
  std::optional<bool> leader_exit_ok;
  bool group_killed = false;
  std::optional<bool> stop_outcome;
  std::optional<std::uint64_t> pending_erase;
  std::optional<std::pair<std::shared_ptr<const ConnectorLaunchDirs>, std::uint64_t>> launch_dirs;

  // Increments the state revision; a wrap to 0 skips to 1 so that 0 always means "never changed".
  void bump_state_revision() noexcept {
    ++state_revision;
    if (state_revision == 0) state_revision = 1;
  }
};

// A handle to the one shared bridge record; copies share it. Lock order: `erase` (try-lock only)
// before `lifecycle` before `state`; `changed` is waited on only with `state` held.
class WhatsAppBridgeState {
public:
  struct Shared {
    std::mutex lifecycle;
    std::mutex erase;
    std::mutex state;
    std::condition_variable changed;
    BridgeState bridge;  // guarded by `state`
  };

  WhatsAppBridgeState() : m_shared(std::make_shared<Shared>()) {}
  Shared& shared() const noexcept { return *m_shared; }

private:
  std::shared_ptr<Shared> m_shared;
};

}  // namespace vl::whatsapp
