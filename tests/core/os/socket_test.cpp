// Loopback TCP connections within a bounded time: a listener takes them, a closed port refuses
// them, a listener whose queue is full lets the time run out, and port 0 is never tried. A port has
// one listener, which takes connections without waiting; reads take what has arrived and stop
// where they are told; a drain ends as soon as the peer has closed.
#include "vl/os/socket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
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

std::uint16_t port_of(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  return ntohs(address.sin_port);
}

TEST(LoopbackTcp, OneListenerAPortTakingWithoutWaiting) {
  auto listener = listen_loopback_tcp(0, 8);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_NE(::fcntl(listener->get(), F_GETFD) & FD_CLOEXEC, 0);
  const std::uint16_t port = port_of(listener->get());
  // A second listener on the port fails to bind instead of sharing it.
  auto second = listen_loopback_tcp(port, 8);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().value(), EADDRINUSE);

  ASSERT_TRUE(set_non_blocking(listener->get(), true));
  auto nothing = accept_tcp(listener->get());
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_FALSE(nothing->has_value());

  auto client = connect_loopback_tcp(port, 2000ms);
  ASSERT_TRUE(client) << client.error().message();
  // The connection is in the listener's queue once connect has returned.
  auto taken = accept_tcp(listener->get());
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_NE(::fcntl((*taken)->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl((*taken)->get(), F_GETFL) & O_NONBLOCK, 0);

  // A closed listener is the listener's own error, not "nothing waits".
  EXPECT_FALSE(accept_tcp(-1));
}

struct Pair {
  Pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ours = Fd(ends[0]);
    theirs = Fd(ends[1]);
  }
  Fd ours, theirs;
};

TEST(SocketReads, TakeWhatHasArrivedAndStopWhereTold) {
  struct Case {
    const char* name;
    std::string sent;
    bool closed;  // the peer closes after sending
    std::size_t limit;
    std::optional<char> stop;
    Arrival arrival;
    std::string kept;
  };
  const Case cases[] = {
      {"all of it, more may come", "GET / HTTP", false, 100, '\n', Arrival::Pending, "GET / HTTP"},
      {"the stop byte's read is kept whole", "GET /\r\nHost: x", false, 100, '\n', Arrival::Enough, "GET /\r\nHost: x"},
      {"the limit", "abcdefgh", false, 5, std::nullopt, Arrival::Enough, "abcde"},
      {"the peer's end", "xy", true, 100, '\n', Arrival::Ended, "xy"},
      {"nothing yet", "", false, 100, std::nullopt, Arrival::Pending, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    ASSERT_TRUE(send_all(pair.theirs.get(), c.sent));
    if (c.closed) (void)pair.theirs.close();
    std::string into;
    EXPECT_EQ(receive_available(pair.ours.get(), into, c.limit, c.stop), c.arrival);
    EXPECT_EQ(into, c.kept);
  }

  Pair pair;
  ASSERT_TRUE(send_all(pair.theirs.get(), std::string(3000, 'x')));
  std::size_t dropped = 0;
  EXPECT_EQ(discard_available(pair.ours.get(), dropped, 100'000), Arrival::Pending);
  EXPECT_EQ(dropped, 3000u);
  ASSERT_TRUE(send_all(pair.theirs.get(), std::string(3000, 'x')));
  EXPECT_EQ(discard_available(pair.ours.get(), dropped, 4000), Arrival::Enough);
  EXPECT_GE(dropped, 4000u);
}

TEST(SocketReads, ADrainEndsOurSendingAndStopsWhenThePeerCloses) {
  Pair pair;
  ASSERT_TRUE(send_all(pair.theirs.get(), "the rest of the headers\r\n\r\n"));
  std::thread peer([&] {
    // It sees our end, then closes its own.
    char byte = 0;
    EXPECT_EQ(::read(pair.theirs.get(), &byte, 1), 0);
    (void)pair.theirs.close();
  });
  const auto start = std::chrono::steady_clock::now();
  shut_down_and_drain(pair.ours.get(), std::chrono::minutes(5), 65536);
  peer.join();
  // Ended by the peer's close, not by the patience given.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

}  // namespace
}  // namespace vl::os
