#pragma once
// The host services' managed record.
#include <mutex>

namespace vl::host {

// Serialises every read-modify-write of the key-value store files; guards no data. Taken on the
// main thread only (the key-value commands are synchronous), and never with another lock held.
struct StoreState {
  std::mutex lock;
};

}  // namespace vl::host
