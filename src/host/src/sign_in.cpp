#include "vl/host/sign_in.hpp"

#include "vl/crypto/secret.hpp"
#include "vl/crypto/token.hpp"
#include "vl/fw/opener.hpp"
#include "vl/json/quoted.hpp"
#include "vl/os/fd.hpp"
#include "white_space.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unicode/utf8.h>

namespace vl::host {

namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The listener: 127.0.0.1 on the fixed port, address reuse on (a sign-in just ended leaves its
// connections in TIME_WAIT), never port sharing (a second listener must fail to bind, not split
// the callbacks), close-on-exec (the browser the opener starts must not hold the port).
std::expected<os::Fd, int> bind_listener() {
  os::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(errno);
  const int one = 1;
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::unexpected(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(SIGN_IN_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(errno);
  }
  if (::listen(listener.get(), SIGN_IN_BACKLOG) != 0) return std::unexpected(errno);
  return listener;
}

std::expected<void, int> set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(errno);
  return {};
}

// Errors of accept that leave nothing to accept now: no connection, one that went away before it
// was taken (and the network errors Linux passes on from it), a signal.
bool nothing_pending(int error) noexcept {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Waits until `fd` is readable or `limit` has passed (a signal ends the wait early).
bool wait_readable(int fd, Clock::duration limit) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(limit, Clock::duration::zero()));
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(ms.count(), 1'000'000))) > 0;
}

void send_reply(int fd) {
  std::string_view rest = callback_reply();
  while (!rest.empty()) {
    const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the browser went away; nothing to do about it
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads and drops what the peer still sends, without waiting: false once there is nothing more to
// read from it (its end, an error, or the drain's size bound reached).
bool drain_some(int fd, std::size_t& drained) {
  char sink[1024];
  while (drained < CALLBACK_DRAIN_MAX_BYTES) {
    const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) return false;
    drained += static_cast<std::size_t>(got);
  }
  return false;
}

// Ends our side after the reply and reads what the browser still sends (the rest of its headers)
// until it closes, briefly: closing with unread bytes would reset the connection, and a reset can
// cost the browser the page it has not shown yet.
void finish_connection(int fd) {
  (void)::shutdown(fd, SHUT_WR);
  std::size_t drained = 0;
  const auto deadline = Clock::now() + CALLBACK_DRAIN;
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline || !wait_readable(fd, deadline - now)) return;
    if (!drain_some(fd, drained)) return;
  }
}

// One accepted connection. It is read until its request line is whole (its first line feed), the
// size bound, its end or its own read budget, whichever comes first; then it gets the page and is
// drained for a moment before it closes. Every connection is served by the same poll, so a peer
// that says nothing costs nothing but its place: it never holds up the one with the state.
struct Peer {
  os::Fd fd;
  std::string request;
  Clock::time_point deadline;  // of the read, then of the drain
  bool answered = false;       // the page is sent; only draining is left
  std::size_t drained = 0;
};

// Takes what has arrived on a peer that is still being read: true once its request is complete.
bool read_more(Peer& peer) {
  char buffer[CALLBACK_REQUEST_MAX_BYTES];
  while (peer.request.size() < CALLBACK_REQUEST_MAX_BYTES) {
    const ssize_t got = ::recv(peer.fd.get(), buffer, CALLBACK_REQUEST_MAX_BYTES - peer.request.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (got <= 0) return true;  // its end, or a failed read: what came so far is all there is
    const std::string_view added(buffer, static_cast<std::size_t>(got));
    peer.request.append(added);
    if (added.find('\n') != std::string_view::npos) return true;
  }
  return true;
}

}  // namespace

bool is_allowed_api_base(std::string_view api_base, std::string_view base_url) noexcept {
  if (api_base == base_url) return true;
  return api_base.size() == base_url.size() + 1 && api_base.starts_with(base_url) && api_base.back() == '/';
}

std::string sign_in_url(std::string_view base_url, std::string_view state) {
  std::string url;
  url.reserve(base_url.size() + SIGN_IN_PATH.size() + SIGN_IN_RETURN_PREFIX.size() + state.size() +
              SIGN_IN_ROLE.size());
  url.append(base_url).append(SIGN_IN_PATH).append(SIGN_IN_RETURN_PREFIX).append(state).append(SIGN_IN_ROLE);
  return url;
}

std::string_view request_target(std::string_view text) noexcept {
  const std::string_view line = text.substr(0, text.find('\n'));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto length = static_cast<std::int32_t>(line.size());
  std::int32_t at = 0;
  // Words are runs of characters that are not white space; the target is the second one.
  for (int word = 0; word < 2; ++word) {
    std::int32_t begin = at;
    while (begin < length) {
      std::int32_t next = begin;
      UChar32 c = 0;
      U8_NEXT(bytes, next, length, c);
      if (!detail::is_white_space(c)) break;
      begin = next;
    }
    std::int32_t end = begin;
    while (end < length) {
      std::int32_t next = end;
      UChar32 c = 0;
      U8_NEXT(bytes, next, length, c);
      if (detail::is_white_space(c)) break;
      end = next;
    }
    if (begin == end) return {};
    if (word == 1) return line.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    at = end;
  }
  return {};
}

std::string decode_query_value(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return json::replace_invalid_utf8(bytes);
}

std::optional<std::string> callback_code(std::string_view target, std::string_view state) {
  const std::size_t mark = target.find('?');
  const std::string_view route = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
  if (!route.starts_with(CALLBACK_ROUTE)) return std::nullopt;
  const std::string_view presented = route.substr(CALLBACK_ROUTE.size());
  if (presented.empty() || !crypto::equal_constant_time(presented, state)) return std::nullopt;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos && piece.substr(0, equals) == "code") {
      std::string code = decode_query_value(piece.substr(equals + 1));
      if (code.empty()) return std::nullopt;
      return code;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string_view callback_reply() noexcept {
  static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(CALLBACK_PAGE.size()) + "\r\nConnection: close\r\n\r\n" +
                                   std::string(CALLBACK_PAGE);
  return reply;
}

std::expected<std::string, std::string> run_oauth_loopback(std::string_view base_url, const LoopbackOptions& options) {
  auto listener = bind_listener();
  if (!listener) return std::unexpected(std::string(SIGN_IN_BIND_FAILED) + system_text(listener.error()));
  auto state = crypto::generate_state_nonce();
  if (!state) return std::unexpected(state.error());
  {
    const std::string url = sign_in_url(base_url, *state);
    const bool opened = options.open_browser ? options.open_browser(url) : fw::open_with_system(url);
    if (!opened) return std::unexpected(std::string(SIGN_IN_NO_BROWSER));
  }
  // Non-blocking once and for all: the wait polls it, so accept never blocks.
  if (auto set = set_non_blocking(listener->get()); !set) {
    return std::unexpected(std::string(SIGN_IN_CONFIG_FAILED) + system_text(set.error()));
  }
  const auto deadline = Clock::now() + options.deadline;
  std::vector<Peer> peers;
  std::vector<pollfd> polled;
  // A peer whose request is complete: it gets the page whatever it asked for, and the code when it
  // carries the state. The one with the code is drained here and now, as the last thing before
  // the answer; the others are drained alongside the rest.
  auto complete = [&](Peer& peer) -> std::optional<std::string> {
    const std::string text = json::replace_invalid_utf8(peer.request);
    send_reply(peer.fd.get());
    if (auto code = callback_code(request_target(text), *state)) {
      finish_connection(peer.fd.get());
      return code;
    }
    (void)::shutdown(peer.fd.get(), SHUT_WR);
    peer.request.clear();
    peer.answered = true;
    peer.deadline = Clock::now() + CALLBACK_DRAIN;
    return std::nullopt;
  };
  while (true) {
    if (options.stop.stop_requested()) {
      return std::unexpected(std::string(SIGN_IN_TASK_FAILED) + "the application is exiting");
    }
    auto now = Clock::now();
    if (now >= deadline) return std::unexpected(std::string(SIGN_IN_TIMED_OUT));

    // Peers whose time is up: a request cut short by its read budget is answered as it stands, a
    // drain simply ends.
    for (Peer& peer : peers) {
      if (now < peer.deadline) continue;
      if (!peer.answered) {
        if (auto code = complete(peer)) return std::move(*code);
      } else {
        peer.fd = {};
      }
    }
    std::erase_if(peers, [](const Peer& peer) { return !peer.fd; });

    // One wait for all of them; never longer than a stop request may go unnoticed.
    auto wake = std::min(deadline, now + ACCEPT_POLL);
    for (const Peer& peer : peers) wake = std::min(wake, peer.deadline);
    polled.clear();
    polled.push_back({listener->get(), POLLIN, 0});
    for (const Peer& peer : peers) polled.push_back({peer.fd.get(), POLLIN, 0});
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration::zero()));
    const int ready = ::poll(polled.data(), static_cast<nfds_t>(polled.size()), static_cast<int>(wait.count()));
    if (ready <= 0) continue;  // a timeout or a signal: the checks above come first

    for (std::size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      if (polled[i + 1].revents == 0) continue;
      if (peer.answered) {
        if (!drain_some(peer.fd.get(), peer.drained)) peer.fd = {};
      } else if (read_more(peer)) {
        if (auto code = complete(peer)) return std::move(*code);
      }
    }
    std::erase_if(peers, [](const Peer& peer) { return !peer.fd; });

    if (polled[0].revents == 0) continue;
    // What is pending is taken now, up to one full set a round so that a flood never keeps the
    // loop from its checks. The oldest peer makes room for a new one: a browser's callback comes
    // on a fresh connection, and a flood of silent ones must not shut it out.
    for (std::size_t taken = 0; taken < SIGN_IN_MAX_PEERS; ++taken) {
      os::Fd connection(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        const int error = errno;
        if (!nothing_pending(error)) return std::unexpected(std::string(SIGN_IN_ACCEPT_FAILED) + system_text(error));
        break;
      }
      if (peers.size() >= SIGN_IN_MAX_PEERS) peers.erase(peers.begin());
      peers.push_back(Peer{std::move(connection), {}, Clock::now() + CALLBACK_READ_TIMEOUT});
      // A browser sends its request with the connection: it is often here already.
      if (read_more(peers.back())) {
        if (auto code = complete(peers.back())) return std::move(*code);
      }
    }
  }
}

}  // namespace vl::host
