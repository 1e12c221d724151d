#pragma once
// Waiting for what runs on its own schedule: another thread, a child process, a peer.
#include <chrono>
#include <thread>

namespace vl::test {

// Polls `condition` until it holds (true) or `limit` has passed (false). The limit is generous: it
// only decides how long a hang takes to show as a failure, never what a case measures.
template <class Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vl::test
