#pragma once
// The host services' managed records.
#include <cstdint>
#include <mutex>
#include <optional>

namespace vl::host {

// Serialises every read-modify-write of the key-value store files; guards no data. Taken on the
// main thread only (the key-value commands are synchronous), and never with another lock held.
struct StoreState {
  std::mutex lock;
};

// Where a sign-in listens. The product leaves it empty: the backend's return address names the
// fixed port. A driver that runs beside other users of that port (vl-harness in the tests) names a
// port of its own; the return address and a failed bind's text then name that one. Read only.
struct SignInState {
  std::optional<std::uint16_t> port;  // none: the fixed port
};

}  // namespace vl::host
