#pragma once
// Sizes, counts and times of the framework's runtime (its pools) and of the single-instance
// hand-over. The bridge's body cap is in vl/fw/ipc/limits.hpp.
#include <chrono>
#include <cstddef>
#include <string_view>

namespace vl::fw {

// The worker pool starts with one thread per hardware thread and grows while every worker is
// blocked, up to this many; the blocking pool starts empty and grows up to its own ceiling. Both
// ceilings only stop a runaway: a task that blocks forever costs a thread, never the process.
inline constexpr std::size_t RUNTIME_MAX_WORKERS = 1024;
inline constexpr std::size_t RUNTIME_MAX_BLOCKING_THREADS = 512;
// A thread above a pool's base count that found no work for this long ends.
inline constexpr std::chrono::seconds RUNTIME_IDLE_THREAD_TIMEOUT{10};
// A main-first command is tried on the main thread only with a body of at most this many bytes:
// one page of text is read there in a few microseconds, less than the hop to a worker it saves.
inline constexpr std::size_t MAIN_FIRST_MAX_BODY_BYTES = 4096;

// The single-instance hand-over. A launch's line (its arguments and working folder) is at most
// this long, line feed included: far more than a command line a person types, little to hold per
// peer.
inline constexpr std::size_t INSTANCE_LINE_MAX = 64 * 1024;
// A peer has this long from its connect to deliver its line; a slower one is dropped.
inline constexpr std::chrono::seconds INSTANCE_READ_TIMEOUT{2};
// A launch waits at most this long for room in a running instance's queue of waiting peers, then
// tries again.
inline constexpr std::chrono::seconds INSTANCE_CONNECT_TIMEOUT{2};
// Peers read at once; beyond this the one waiting longest is dropped to make room. Bounds the
// listener's memory (this many lines of INSTANCE_LINE_MAX) when something of ours floods it.
inline constexpr std::size_t INSTANCE_MAX_PEERS = 64;
// What the instance answers a launch once the hand-over has been acted on (its window brought
// forward). A launch that is not answered has handed nothing over.
inline constexpr std::string_view INSTANCE_CONFIRMATION = "ok\n";
// How long a launch waits in all for a running instance to confirm its hand-over, or, when the
// instance is leaving (its exit can wait 3 s for a connector, then stop the engines), for its place
// to come free so that the launch can start as the instance itself. Past it, the launch reports
// that it could not start.
inline constexpr std::chrono::seconds INSTANCE_HAND_OVER_WAIT{30};
// Attempts of one launch: an instance that keeps taking the line without confirming it (one of a
// build that never confirmed) is not handed the same launch without end.
inline constexpr int INSTANCE_HAND_OVER_ATTEMPTS = 8;
// Between attempts, a pause that doubles from the first to the last value.
inline constexpr std::chrono::milliseconds INSTANCE_RETRY_PAUSE_FIRST{20};
inline constexpr std::chrono::milliseconds INSTANCE_RETRY_PAUSE_LAST{500};
// Connects the kernel queues for the listener before it accepts them.
inline constexpr int INSTANCE_BACKLOG = 16;

}  // namespace vl::fw
