#include "vl/fw/single_instance.hpp"

#include "vl/fw/child_process.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/os/thread.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vl::fw {
namespace fs = std::filesystem;

namespace {

constexpr unsigned SOCKET_MODE = 0600;

InstancePlace place_in(const fs::path& folder, std::string_view identifier) {
  const std::string name(identifier);
  return InstancePlace{folder / (name + ".sock"), folder / (name + ".lock")};
}

bool fits_an_address(const InstancePlace& place) { return place.socket.native().size() <= os::LOCAL_SOCKET_PATH_MAX; }

// A refused connect means a socket file that no instance listens on any more (its process was
// killed); an absent one means no instance ever left one. Both may be taken over.
bool stale(std::error_code error) { return error.value() == ECONNREFUSED || error.value() == ENOENT; }

// A connect that waited its whole timeout for room in the queue (EAGAIN) met a live socket whose
// instance takes no one now (stalled, or flooded): it is waited for like an instance that has not
// answered yet, never started beside, which would put a second application over the same files.
bool busy(std::error_code error) { return error.value() == EAGAIN; }

Claim unclaimed(std::error_code reason) { return Claim{Claim::Outcome::Unclaimed, std::nullopt, reason}; }

}  // namespace

bool valid_instance_identifier(std::string_view identifier) noexcept {
  constexpr std::size_t MAX = 64;
  if (identifier.empty() || identifier.size() > MAX || identifier.front() == '.') return false;
  return std::all_of(identifier.begin(), identifier.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

std::optional<InstancePlace> instance_place(std::string_view identifier, const char* runtime_dir,
                                            const fs::path& fallback_root) {
  if (!valid_instance_identifier(identifier)) return std::nullopt;
  if (runtime_dir != nullptr && runtime_dir[0] == '/') {
    const fs::path folder(runtime_dir);
    if (os::check_own_folder(folder, os::FolderRule::NotWritableByOthers)) {
      InstancePlace place = place_in(folder, identifier);
      if (fits_an_address(place)) return place;
    }
  }
  // The fallback sits in a folder that everyone may write (/tmp): it is made private, or accepted
  // only when it is a real folder of ours that only we can enter, so no one else can place or
  // replace the socket or the lock.
  const fs::path folder = fallback_root / (std::string(identifier) + "-" + std::to_string(::geteuid()));
  InstancePlace place = place_in(folder, identifier);
  if (!fits_an_address(place)) return std::nullopt;
  if (!os::make_own_private_folder(folder)) return std::nullopt;
  return place;
}

std::string hand_over_line(std::span<const std::string> args, std::string_view cwd, std::size_t line_max) {
  HandOver hand_over;
  hand_over.cwd = json::replace_invalid_utf8(cwd);
  std::string cwd_text;
  if (!json::append_json_string(cwd_text, hand_over.cwd)) hand_over.cwd.clear();
  // {"args":[],"cwd":<text>} and the line feed.
  constexpr std::size_t FRAME = sizeof(R"({"args":[],"cwd":})") - 1 + 1;
  if (FRAME + cwd_text.size() > line_max) {
    hand_over.cwd.clear();
    cwd_text = "\"\"";
  }
  std::size_t size = FRAME + cwd_text.size();
  for (const std::string& arg : args) {
    std::string text = json::replace_invalid_utf8(arg);
    std::string encoded;
    if (!json::append_json_string(encoded, text)) break;
    const std::size_t more = encoded.size() + (hand_over.args.empty() ? 0 : 1);
    if (size + more > line_max) break;
    size += more;
    hand_over.args.push_back(std::move(text));
  }
  std::string line;
  // Every text is valid UTF-8 by now, so the record always writes.
  if (!json::write_record(line, hand_over)) line = R"({"args":[],"cwd":""})";
  line += '\n';
  return line;
}

std::optional<HandOver> read_hand_over(std::string_view line) {
  auto document = json::read_json(line, json::ReadOptions{.max_bytes = INSTANCE_LINE_MAX});
  // A record could also be read from an array of its members; a hand-over is the object alone.
  if (!document || !document->is_object()) return std::nullopt;
  auto hand_over = json::read_record<HandOver>(*document);
  if (!hand_over) return std::nullopt;
  return std::move(*hand_over);
}

namespace {

using Clock = std::chrono::steady_clock;

// Writes the launch's line and waits, until `deadline`, for the instance to confirm it. False when
// the connection ends (or breaks) first, or the deadline passes: nothing was handed over.
bool handed_over(const os::Fd& socket, std::string_view line, Clock::time_point deadline) {
  if (!os::send_all(socket.get(), line)) return false;
  std::string answer;
  while (answer.size() < INSTANCE_CONFIRMATION.size()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd in{socket.get(), POLLIN, 0};
    const int ready = ::poll(&in, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    char buffer[8];
    const std::size_t want = std::min(sizeof buffer, INSTANCE_CONFIRMATION.size() - answer.size());
    auto got = os::read_some(socket.get(), std::span(reinterpret_cast<std::uint8_t*>(buffer), want));
    if (!got || *got == 0) return false;
    answer.append(buffer, *got);
  }
  return answer == INSTANCE_CONFIRMATION;
}

}  // namespace

Claim claim_instance(const InstancePlace& place, std::string_view line, std::chrono::milliseconds connect_timeout,
                     std::chrono::milliseconds hand_over_wait) {
  const auto deadline = Clock::now() + hand_over_wait;
  auto pause = std::chrono::milliseconds(INSTANCE_RETRY_PAUSE_FIRST);
  // A connect waits for room no longer than the budget has left.
  auto connect = [&] {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return os::connect_local(place.socket, std::min(left, connect_timeout));
  };
  for (int attempt = 1;; ++attempt) {
    auto first = connect();
    if (first) {
      if (handed_over(*first, line, deadline)) return Claim{Claim::Outcome::HandedOver, std::nullopt, {}};
      // Not confirmed: the instance is leaving (or dropped this peer to make room). Its place comes
      // free once it has gone; until then a connect waits in its queue.
    } else if (stale(first.error())) {
      first = {};
      auto lock = os::lock_file_exclusive(place.lock);
      if (!lock) return unclaimed(lock.error());
      // Another launch may have become the instance while this one waited for the lock.
      auto again = connect();
      if (again) {
        // The lock goes first: a leaving instance takes it to remove its socket file.
        lock = {};
        if (handed_over(*again, line, deadline)) return Claim{Claim::Outcome::HandedOver, std::nullopt, {}};
      } else if (busy(again.error())) {
        // Another launch became the instance meanwhile and takes no one yet: tried again below.
      } else {
        if (!stale(again.error())) return unclaimed(again.error());
        if (::unlink(place.socket.c_str()) != 0 && errno != ENOENT) return unclaimed(os::last_error());
        auto listener = os::listen_local(place.socket, SOCKET_MODE, INSTANCE_BACKLOG);
        if (!listener) return unclaimed(listener.error());
        return Claim{Claim::Outcome::Listening, std::move(*listener), {}};
      }
    } else if (!busy(first.error())) {
      return unclaimed(first.error());
    }
    const auto now = Clock::now();
    if (attempt >= INSTANCE_HAND_OVER_ATTEMPTS || now >= deadline) {
      return Claim{Claim::Outcome::NotStarted, std::nullopt, std::error_code(ETIMEDOUT, std::system_category())};
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(INSTANCE_RETRY_PAUSE_LAST));
  }
}

void HandOverReceipt::confirm() noexcept {
  if (!m_peer) return;
  // A few bytes on a fresh connection fit its buffer; a peer that has gone loses nothing.
  (void)::send(m_peer.get(), INSTANCE_CONFIRMATION.data(), INSTANCE_CONFIRMATION.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)m_peer.close();
}

// ---------------------------------------------------------------------------------------------
// The listener

std::expected<std::unique_ptr<InstanceListener>, std::error_code> InstanceListener::start(InstancePlace place,
                                                                                          os::LocalListener socket,
                                                                                          Deliver deliver,
                                                                                          Limits limits) {
  auto wake = os::make_pipe();
  if (!wake) {
    // The socket is still open here, so its file cannot have been replaced by one with its number.
    (void)os::remove_if_same(place.socket, socket.identity);
    return std::unexpected(wake.error());
  }
  std::unique_ptr<InstanceListener> listener(
      new InstanceListener(std::move(place), std::move(socket), std::move(*wake), std::move(deliver), limits));
  try {
    listener->m_thread = std::thread([raw = listener.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    // The socket file goes with the listener that could not run.
    listener->close();
    return std::unexpected(e.code());
  }
  return listener;
}

InstanceListener::InstanceListener(InstancePlace place, os::LocalListener socket, os::Pipe wake, Deliver deliver,
                                   Limits limits)
    : m_place(std::move(place)),
      m_socket(std::move(socket)),
      m_wake(std::move(wake)),
      m_deliver(std::move(deliver)),
      m_limits(limits) {}

InstanceListener::~InstanceListener() { close(); }

void InstanceListener::stop_accepting() {
  if (!m_thread.joinable()) return;
  (void)os::write_all(m_wake.write.get(), std::string_view("x"));
  m_thread.join();
}

void InstanceListener::close() {
  if (m_closed) return;
  m_closed = true;
  stop_accepting();
  {
    // Under the lock, so that a launch taking the place over cannot come between the look and the
    // removal; and before the socket is closed, which keeps its file's inode (and so its number)
    // from going to a new file meanwhile. Without the lock the look alone still guards it.
    auto lock = os::lock_file_exclusive(m_place.lock);
    (void)os::remove_if_same(m_place.socket, m_socket.identity);
    (void)m_socket.fd.close();
  }
}

void InstanceListener::run() {
  os::set_thread_name("vl-instance");
  struct Peer {
    os::Fd fd;
    std::string bytes;
    Clock::time_point deadline;
  };
  std::vector<Peer> peers;
  std::vector<pollfd> fds;
  const uid_t own_uid = ::geteuid();
  // After a failed accept (out of descriptors) the listening socket stays readable; it is left
  // alone for a moment instead of spinning on it.
  constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
  Clock::time_point accept_again{};

  // Takes what has arrived from a peer, never waiting for more: true once the peer is done with
  // (its line delivered, or it is to be dropped), when its descriptor has been given up or closed.
  auto serve = [&](Peer& peer) -> bool {
    std::uint8_t chunk[16384];
    for (;;) {
      const std::size_t room = m_limits.line_max - peer.bytes.size();
      if (room == 0) return true;  // the cap reached without a line feed
      auto got = os::read_some(peer.fd.get(), std::span(chunk, std::min(room, sizeof chunk)));
      if (!got) return got.error().value() != EAGAIN;
      if (*got == 0) return true;  // ended before its line did
      const std::size_t from = peer.bytes.size();
      peer.bytes.append(reinterpret_cast<const char*>(chunk), *got);
      const auto feed = peer.bytes.find('\n', from);
      if (feed == std::string::npos) continue;
      if (auto hand_over = read_hand_over(std::string_view(peer.bytes).substr(0, feed))) {
        m_deliver(std::move(*hand_over), HandOverReceipt(std::move(peer.fd)));
      }
      return true;
    }
  };

  for (;;) {
    const auto now = Clock::now();
    const bool accepting = now >= accept_again;
    fds.clear();
    fds.push_back({m_wake.read.get(), POLLIN, 0});
    fds.push_back({accepting ? m_socket.fd.get() : -1, POLLIN, 0});
    for (const Peer& peer : peers) fds.push_back({peer.fd.get(), POLLIN, 0});
    int timeout = -1;
    auto next = accepting ? Clock::time_point::max() : accept_again;
    for (const Peer& peer : peers) next = std::min(next, peer.deadline);
    if (next != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()));
    }
    const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && fds[0].revents != 0) return;
    const auto after = Clock::now();

    // Peers first: each read takes what has arrived, never waiting for more.
    std::vector<bool> done(peers.size(), false);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (ready > 0 && fds[i + 2].revents != 0) done[i] = serve(peers[i]);
      if (!done[i] && after >= peers[i].deadline) done[i] = true;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (done[i]) continue;
      // Never moved onto itself: that may empty what it has read so far.
      if (kept != i) peers[kept] = std::move(peers[i]);
      ++kept;
    }
    peers.resize(kept);

    if (accepting && ready > 0 && fds[1].revents != 0) {
      for (;;) {
        auto peer = os::accept_local(m_socket.fd.get());
        if (!peer) {
          if (peer.error().value() != EAGAIN && peer.error().value() != EWOULDBLOCK)
            accept_again = after + ACCEPT_PAUSE;
          break;
        }
        // Only the user's own launches may hand over; anyone else is dropped unheard.
        auto credentials = os::peer_credentials(peer->get());
        if (!credentials || credentials->uid != own_uid) continue;
        Peer fresh{std::move(*peer), {}, after + m_limits.read_timeout};
        // A launch writes its line as it connects: it is usually here already, and is served
        // before it could take a place.
        if (serve(fresh)) continue;
        // A full table makes room by dropping the peer that has waited longest without a byte
        // (else the one that has waited longest), never the newcomer: a flood of silent peers
        // cannot shut a launch out.
        if (peers.size() >= m_limits.max_peers) {
          auto idle = std::find_if(peers.begin(), peers.end(), [](const Peer& p) { return p.bytes.empty(); });
          peers.erase(idle != peers.end() ? idle : peers.begin());
        }
        peers.push_back(std::move(fresh));
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The plugin

SingleInstancePlugin::SingleInstancePlugin(Callback callback, Settings settings)
    : m_callback(std::move(callback)), m_settings(std::move(settings)) {}

SingleInstancePlugin::~SingleInstancePlugin() = default;

std::expected<void, std::string> SingleInstancePlugin::setup(App& app) {
  const std::string& identifier = app.context().identifier;
  if (!valid_instance_identifier(identifier)) {
    return std::unexpected("the identifier \"" + json::replace_invalid_utf8(identifier) +
                           "\" cannot name the instance socket");
  }
  // Without a place of our own this run has no single instance and starts as if alone.
  auto place = instance_place(identifier, std::getenv("XDG_RUNTIME_DIR"), m_settings.fallback_root);
  if (!place) return {};
  std::error_code no_cwd;
  const fs::path cwd = fs::current_path(no_cwd);
  const std::string line = hand_over_line(launch_image().arguments, no_cwd ? std::string() : cwd.native());
  Claim claim = claim_instance(*place, line);
  switch (claim.outcome) {
    case Claim::Outcome::HandedOver:
      // Nothing of ours has started that needs an orderly end: no window, no file, no child.
      ::_exit(0);
    case Claim::Outcome::Unclaimed: return {};
    case Claim::Outcome::NotStarted:
      return std::unexpected(std::string(
          "could not start: the running instance neither took this launch over nor made way for it in time"));
    case Claim::Outcome::Listening: break;
  }
  App* target = &app;
  auto listener = InstanceListener::start(
      std::move(*place), std::move(*claim.listener), [this, target](HandOver h, HandOverReceipt receipt) {
        target->post_main([this, target, h = std::move(h), receipt = std::move(receipt)]() mutable {
          // Once the exit has begun nothing is brought forward: the launch is left unconfirmed and
          // starts in this instance's place once it has gone.
          if (m_leaving) return;
          m_callback(*target, h.args, h.cwd);
          receipt.confirm();
        });
      });
  if (listener) m_listener = std::move(*listener);
  return {};
}

void SingleInstancePlugin::on_exit_begin(App&) {
  m_leaving = true;
  if (m_listener) m_listener->stop_accepting();
}

void SingleInstancePlugin::on_run_event(App&, const RunEvent& event) {
  if (event.kind != RunEvent::Kind::Exit || !m_listener) return;
  m_listener->close();
  m_listener.reset();
}

}  // namespace vl::fw
