// Loopback TCP connections within a bounded time: a listener takes them, a closed port refuses
// them, a listener whose queue is full lets the time run out, and port 0 is never tried.
#include "vl/os/socket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

namespace vl::os {
namespace {

using namespace std::chrono_literals;

// A socket bound to 127.0.0.1 on a port of the kernel's choice; listening with `backlog` when
// given, else closed again so that nothing listens on the port.
struct Loopback {
  explicit Loopback(std::optional<int> backlog) {
    fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    if (backlog) {
      EXPECT_EQ(::listen(fd.get(), *backlog), 0);
    } else {
      (void)fd.close();
    }
  }
  Fd fd;
  std::uint16_t port = 0;
};

TEST(LoopbackTcp, ConnectsRefusesOrRunsOutOfTime) {
  Loopback listening(8);
  Loopback closed(std::nullopt);
  // A queue of one, filled: the kernel drops the next handshake, so the connect never completes.
  Loopback full(0);
  std::vector<Fd> filling;
  for (int i = 0; i < 2; ++i) {
    if (auto c = connect_loopback_tcp(full.port, 200ms)) filling.push_back(std::move(*c));
  }
  ASSERT_FALSE(filling.empty());

  struct Case {
    const char* name;
    std::uint16_t port;
    int error;  // 0: connected
  };
  const Case cases[] = {
      {"a listener", listening.port, 0},
      {"nothing listens", closed.port, ECONNREFUSED},
      {"the listener's queue is full", full.port, ETIMEDOUT},
      {"port 0", 0, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connected = connect_loopback_tcp(c.port, 300ms);
    if (c.error == 0) {
      ASSERT_TRUE(connected.has_value()) << connected.error().message();
      // Handed back blocking and close-on-exec.
      EXPECT_EQ(::fcntl(connected->get(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(connected->get(), F_GETFD) & FD_CLOEXEC, 0);
      // The listener has it, and nothing was sent on it.
      Fd accepted(::accept4(listening.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_TRUE(accepted);
      (void)connected->close();
      char byte = 0;
      EXPECT_EQ(::read(accepted.get(), &byte, 1), 0);
    } else {
      ASSERT_FALSE(connected.has_value());
      EXPECT_EQ(connected.error().value(), c.error) << connected.error().message();
    }
  }
}

}  // namespace
}  // namespace vl::os
