#pragma once
// One running instance per user. While the application is being built, a launch either hands its
// arguments and working folder to the instance that already runs (and its process ends, status 0,
// before anything of it has started) or becomes the instance that later launches hand over to.
//
// The instance listens on a local socket named from the application's identifier, in the user's
// runtime folder or else in a private folder of the user's own under /tmp. A launch finds it by
// connecting: a socket that refuses (its instance was killed) or is absent is stale, and the launch
// takes it over under a lock beside it, so that of two launches at once exactly one listens.
//
// The listener is a thread of its own. It takes peers of the same user only (as the kernel saw
// them connect), reads each one's single line off the main thread within a deadline and a size cap,
// peers never waiting for one another, and hands a line that reads as a hand-over to the main
// thread. Anything else is dropped without an answer.
//
// A hand-over counts only once the instance has acted on it: the main thread then confirms it to
// the launch, which ends (status 0) only on that confirmation. When the exit begins the listener
// stops taking peers and whatever was not acted on is dropped unconfirmed; its launch waits for the
// leaving instance to make way and starts as the instance itself, or reports that it could not.
#include "vl/fw/app.hpp"
#include "vl/fw/limits.hpp"
#include "vl/json/record.hpp"
#include "vl/os/local_socket.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace vl::fw {

struct InstancePlace {
  std::filesystem::path socket;  // <folder>/<identifier>.sock
  std::filesystem::path lock;    // <folder>/<identifier>.lock
};

// Whether `identifier` can name the instance's files: letters, digits, '.', '-' and '_', not
// beginning with '.', at most 64 bytes.
bool valid_instance_identifier(std::string_view identifier) noexcept;

// Where this user's instance lives. In `runtime_dir` (the value of XDG_RUNTIME_DIR, null when
// unset) when that is an absolute path to a real folder of this user's that no one else may write;
// otherwise in `<fallback_root>/<identifier>-<uid>/`, made 0700, or accepted only when it is a real
// folder of this user's and 0700 already. None when neither can be had (a socket path too long for
// an address counts as not had).
std::optional<InstancePlace> instance_place(std::string_view identifier, const char* runtime_dir,
                                            const std::filesystem::path& fallback_root = "/tmp");

// What a launch hands over.
struct HandOver {
  std::vector<std::string> args;  // as the launch got them, its program first
  std::string cwd;
};

constexpr auto json_record(const HandOver*) {
  return json::describe<HandOver>("HandOver", json::field("args", &HandOver::args), json::field("cwd", &HandOver::cwd));
}

// The line a launch sends, line feed included: {"args":[..],"cwd":..} in compact JSON, its texts
// made valid UTF-8 (U+FFFD for what is not). A running instance drops a line over `line_max`, so the
// arguments are kept from the first on while the line fits and the rest are left out; a working
// folder that cannot fit is sent empty.
std::string hand_over_line(std::span<const std::string> args, std::string_view cwd,
                           std::size_t line_max = INSTANCE_LINE_MAX);

// A line, without its line feed, that reads as exactly that object: "args" a list of texts and
// "cwd" a text, no other member.
std::optional<HandOver> read_hand_over(std::string_view line);

// What a launch came to.
struct Claim {
  enum class Outcome : std::uint8_t {
    HandedOver,  // an instance runs and has confirmed this launch's line
    Listening,   // this launch is the instance: `listener` listens at the place's socket
    Unclaimed,   // neither could be done (`reason`); this run has no single instance
    NotStarted,  // an instance took the line but never confirmed it, nor made way, in time
  };
  Outcome outcome = Outcome::Unclaimed;
  std::optional<os::LocalListener> listener;
  std::error_code reason;
};

// Connects to the socket at `place`: when that succeeds, `line` is written and the launch waits for
// the instance's confirmation; with it the launch has handed over. A connection that ends without
// it (the instance is leaving, or dropped this peer to make room) is tried again after a short
// pause. A socket that refuses or is absent is stale: under an exclusive lock on the place's lock
// file, the launch connects once more (another launch may have become the instance meanwhile),
// then removes the stale file, binds a new socket 0600 and listens. A socket whose queue stays full
// for the whole `connect_timeout` (EAGAIN) belongs to a live instance that takes no one now: it is
// tried again like a connection left unconfirmed, never taken over or started beside. Any other
// failure leaves the socket file alone and the launch unclaimed. All of it within `hand_over_wait`
// (no connect waits past it) and INSTANCE_HAND_OVER_ATTEMPTS attempts; past either the launch has
// not started.
Claim claim_instance(const InstancePlace& place, std::string_view line,
                     std::chrono::milliseconds connect_timeout = INSTANCE_CONNECT_TIMEOUT,
                     std::chrono::milliseconds hand_over_wait = INSTANCE_HAND_OVER_WAIT);

// A launch's connection whose line was read: confirming it tells the launch that its hand-over was
// acted on. Dropped unconfirmed, the connection closes without a word and the launch tries again.
class HandOverReceipt {
public:
  explicit HandOverReceipt(os::Fd peer) noexcept : m_peer(std::move(peer)) {}
  HandOverReceipt(HandOverReceipt&&) noexcept = default;
  HandOverReceipt& operator=(HandOverReceipt&&) noexcept = default;

  // Sends INSTANCE_CONFIRMATION (never waiting on the peer) and closes the connection.
  void confirm() noexcept;

private:
  os::Fd m_peer;
};

// What the listener holds a peer to.
struct InstanceLimits {
  std::size_t line_max = INSTANCE_LINE_MAX;
  std::chrono::milliseconds read_timeout = INSTANCE_READ_TIMEOUT;
  std::size_t max_peers = INSTANCE_MAX_PEERS;
};

// The instance's listener: its own thread accepts and reads peers.
class InstanceListener {
public:
  // Runs on the listener's thread, once per hand-over; it must not wait for the main thread. The
  // receipt is confirmed once the hand-over has been acted on.
  using Deliver = std::function<void(HandOver, HandOverReceipt)>;
  using Limits = InstanceLimits;

  static std::expected<std::unique_ptr<InstanceListener>, std::error_code> start(InstancePlace place,
                                                                                 os::LocalListener socket,
                                                                                 Deliver deliver,
                                                                                 Limits limits = Limits{});
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Stops taking peers: the thread ends (a delivery under way completes first) and every peer not
  // yet delivered is closed unanswered. The socket stays bound, so a launch that connects now waits
  // in its queue until `close`, and then finds the place free. Stopping twice does nothing.
  void stop_accepting();
  // Stops taking peers, closes the socket and removes the socket file while it is still the one
  // this listener made, under the place's lock: a launch that has taken the place over since keeps
  // its own. Closing twice does nothing.
  void close();

private:
  InstanceListener(InstancePlace place, os::LocalListener socket, os::Pipe wake, Deliver deliver, Limits limits);
  void run();

  InstancePlace m_place;
  os::LocalListener m_socket;
  os::Pipe m_wake;
  Deliver m_deliver;
  Limits m_limits;
  std::thread m_thread;
  bool m_closed = false;
};

struct SingleInstanceSettings {
  // Where the instance folder goes when the runtime folder cannot serve.
  std::filesystem::path fallback_root = "/tmp";
};

// The single-instance plugin. Registered first, so that a launch that hands over ends before any
// other plugin has set anything up; its callback runs on the main thread for every hand-over.
class SingleInstancePlugin : public Plugin {
public:
  using Callback = std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
  using Settings = SingleInstanceSettings;

  explicit SingleInstancePlugin(Callback callback, Settings settings = {});
  ~SingleInstancePlugin() override;

  std::string_view name() const override { return "single-instance"; }
  // Claims the instance (see claim_instance) for the identifier of the application's context and
  // the runtime folder of its environment. Handed over: the process ends here with status 0. Not
  // started (the running instance neither confirmed nor made way): an error, so that the launch
  // reports it instead of ending as if it had handed over.
  std::expected<void, std::string> setup(App& app) override;
  // As the exit begins, before anything of it waits, no more hand-overs are taken or acted on.
  void on_exit_begin(App& app) override;
  // At exit (a restart's included, before its exec) the listener goes and the socket file with it.
  void on_run_event(App& app, const RunEvent& event) override;

  // Whether this process listens for later launches.
  bool listening() const noexcept { return m_listener != nullptr; }

private:
  Callback m_callback;
  Settings m_settings;
  std::unique_ptr<InstanceListener> m_listener;
  bool m_leaving = false;  // main thread only
};

}  // namespace vl::fw
