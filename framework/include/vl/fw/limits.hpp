#pragma once
// Sizes, counts and times of the framework's runtime (its pools). The bridge's body cap is in
// vl/fw/ipc/limits.hpp.
#include <chrono>
#include <cstddef>

namespace vl::fw {

// The worker pool starts with one thread per hardware thread and grows while every worker is
// blocked, up to this many; the blocking pool starts empty and grows up to its own ceiling. Both
// ceilings only stop a runaway: a task that blocks forever costs a thread, never the process.
inline constexpr std::size_t RUNTIME_MAX_WORKERS = 1024;
inline constexpr std::size_t RUNTIME_MAX_BLOCKING_THREADS = 512;
// A thread above a pool's base count that found no work for this long ends.
inline constexpr std::chrono::seconds RUNTIME_IDLE_THREAD_TIMEOUT{10};

}  // namespace vl::fw
