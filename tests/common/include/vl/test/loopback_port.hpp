#pragma once
// Loopback ports for tests of a listener that could otherwise only bind a fixed one: a port of the
// test's own, so that runs of the suite beside each other (a sanitizer suite beside the plain one,
// two checkouts) never meet on it, and a fixed port kept busy, so that a test shows it needs none.
#include "vl/os/fd.hpp"

#include <cstdint>

namespace vl::test {

// A port on 127.0.0.1 that the kernel has just handed out and that is free again. The kernel picks
// it at random among thousands, so another run picking ports the same way meets it only by a rare
// chance.
std::uint16_t free_loopback_port();

// Whether a listener could bind `port` on 127.0.0.1 now (address reuse on, as ours bind).
bool loopback_port_free(std::uint16_t port);

// Keeps a port on 127.0.0.1 busy while it lives with a listener of its own, which the keepers in
// other tests running beside it share (port reuse, one user) and no listener of the product's can
// bind beside. A listener of someone else's there is waited out (for up to a minute), never relied on:
// it may close while the test still needs the port busy.
class BusyLoopbackPort {
public:
  explicit BusyLoopbackPort(std::uint16_t port);
  // Whether it holds the port, so that no listener of the product's can bind it.
  bool busy() const;

private:
  os::Fd m_listener;
};

}  // namespace vl::test
