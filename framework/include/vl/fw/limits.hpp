#pragma once
// Sizes, counts and times of the framework's runtime (its pools) and of the single-instance
// hand-over. The bridge's body cap is in vl/fw/ipc/limits.hpp.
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

// The single-instance hand-over. A launch's line (its arguments and working folder) is at most
// this long, line feed included: far more than a command line a person types, little to hold per
// peer.
inline constexpr std::size_t INSTANCE_LINE_MAX = 64 * 1024;
// A peer has this long from its connect to deliver its line; a slower one is dropped.
inline constexpr std::chrono::seconds INSTANCE_READ_TIMEOUT{2};
// A launch waits at most this long for room in a running instance's queue of waiting peers.
inline constexpr std::chrono::seconds INSTANCE_CONNECT_TIMEOUT{2};
// Peers read at once; a peer beyond this is dropped at once. Bounds the listener's memory
// (this many lines of INSTANCE_LINE_MAX) when something of ours floods it.
inline constexpr std::size_t INSTANCE_MAX_PEERS = 64;
// Connects the kernel queues for the listener before it accepts them.
inline constexpr int INSTANCE_BACKLOG = 16;

}  // namespace vl::fw
