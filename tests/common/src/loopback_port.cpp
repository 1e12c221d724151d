#include "vl/test/loopback_port.hpp"

#include "vl/os/socket.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vl::test {
namespace {

// A listener on 127.0.0.1:`port` that other listeners of the same user with port reuse may share,
// and that a listener without it (the product's) can never bind beside.
os::Fd shared_listener(std::uint16_t port) {
  os::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!listener || ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    return {};
  }
  return listener;
}

}  // namespace

std::uint16_t free_loopback_port() {
  // A listener that never took a connection leaves nothing behind in TIME_WAIT when it closes.
  auto listener = os::listen_loopback_tcp(0, 1);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (!listener || ::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();  // no loopback port at all: nothing a test could go on with
  }
  return ntohs(address.sin_port);
}

bool loopback_port_free(std::uint16_t port) { return os::listen_loopback_tcp(port, 1).has_value(); }

BusyLoopbackPort::BusyLoopbackPort(std::uint16_t port) {
  // Someone else's listener there (a sign-in of the product's, a run of an older build) may go away
  // at any moment, so it never counts as keeping the port busy: wait until it has, and hold the port.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(m_listener = shared_listener(port)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool BusyLoopbackPort::busy() const { return static_cast<bool>(m_listener); }

}  // namespace vl::test
