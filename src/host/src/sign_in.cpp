#include "sign_in.hpp"

#include "vl/base/try.hpp"
#include "vl/crypto/secret.hpp"
#include "vl/crypto/token.hpp"
#include "vl/fw/opener.hpp"
#include "vl/json/quoted.hpp"
#include "vl/os/socket.hpp"
#include "white_space.hpp"

#include <algorithm>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unicode/utf8.h>

namespace vl::host {

namespace {

using Clock = std::chrono::steady_clock;

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

// Takes what has arrived on a peer that is still being read: true once its request is complete
// (its first line feed, the size bound, or its end).
bool read_more(Peer& peer) {
  return os::receive_available(peer.fd.get(), peer.request, CALLBACK_REQUEST_MAX_BYTES, '\n') != os::Arrival::Pending;
}

}  // namespace

bool is_allowed_api_base(std::string_view api_base, std::string_view base_url) noexcept {
  if (api_base == base_url) return true;
  return api_base.size() == base_url.size() + 1 && api_base.starts_with(base_url) && api_base.back() == '/';
}

std::string sign_in_url(std::string_view base_url, std::uint16_t port, std::string_view state) {
  const std::string digits = std::to_string(port);
  std::string url;
  url.reserve(base_url.size() + SIGN_IN_PATH.size() + SIGN_IN_RETURN_HEAD.size() + digits.size() +
              SIGN_IN_RETURN_TAIL.size() + state.size() + SIGN_IN_ROLE.size());
  url.append(base_url).append(SIGN_IN_PATH).append(SIGN_IN_RETURN_HEAD).append(digits).append(SIGN_IN_RETURN_TAIL);
  url.append(state).append(SIGN_IN_ROLE);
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
  // 127.0.0.1 on the sign-in's port, the fixed one in the product. A sign-in just ended may leave
  // its connections in TIME_WAIT, which do not keep it; a second listener fails to bind rather than
  // split the callbacks; close-on-exec, so that the browser the opener starts does not hold the port.
  auto listener = os::listen_loopback_tcp(options.port, SIGN_IN_BACKLOG);
  if (!listener) {
    return std::unexpected(std::string(SIGN_IN_BIND_FAILED) + std::to_string(options.port) + ": " +
                           listener.error().message());
  }
  const auto state = VL_TRY(crypto::generate_state_nonce());
  {
    const std::string url = sign_in_url(base_url, options.port, state);
    const bool opened = options.open_browser ? options.open_browser(url) : fw::open_with_system(url);
    if (!opened) return std::unexpected(std::string(SIGN_IN_NO_BROWSER));
  }
  // Non-blocking once and for all: the wait polls it, so accept never blocks.
  if (auto set = os::set_non_blocking(listener->get(), true); !set) {
    return std::unexpected(std::string(SIGN_IN_CONFIG_FAILED) + set.error().message());
  }
  const auto deadline = Clock::now() + options.deadline;
  std::vector<Peer> peers;
  std::vector<pollfd> polled;
  // A peer whose request is complete: it gets the page whatever it asked for, and the code when it
  // carries the state. The one with the code is drained here and now, as the last thing before
  // the answer; the others are drained alongside the rest.
  auto complete = [&](Peer& peer) -> std::optional<std::string> {
    const std::string text = json::replace_invalid_utf8(peer.request);
    // A browser that went away before the page is nothing to act on.
    (void)os::send_all(peer.fd.get(), callback_reply());
    if (auto code = callback_code(request_target(text), state)) {
      // Read until the browser closes, briefly: a reset can cost it the page it has not shown yet.
      os::shut_down_and_drain(peer.fd.get(), CALLBACK_DRAIN, CALLBACK_DRAIN_MAX_BYTES);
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
    const auto ready = os::poll_for(polled, wake - now);
    if (!ready || *ready == 0) continue;  // a timeout or a signal: the checks above come first

    for (std::size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      if (polled[i + 1].revents == 0) continue;
      if (peer.answered) {
        if (os::discard_available(peer.fd.get(), peer.drained, CALLBACK_DRAIN_MAX_BYTES) != os::Arrival::Pending) {
          peer.fd = {};
        }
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
      auto connection = os::accept_tcp(listener->get());
      if (!connection) return std::unexpected(std::string(SIGN_IN_ACCEPT_FAILED) + connection.error().message());
      if (!*connection) break;
      if (peers.size() >= SIGN_IN_MAX_PEERS) peers.erase(peers.begin());
      peers.push_back(Peer{std::move(**connection), {}, Clock::now() + CALLBACK_READ_TIMEOUT});
      // A browser sends its request with the connection: it is often here already.
      if (read_more(peers.back())) {
        if (auto code = complete(peers.back())) return std::move(*code);
      }
    }
  }
}

}  // namespace vl::host
