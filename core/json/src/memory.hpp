#pragma once
// The memory the JSON core keeps between uses: freed arena blocks waiting for the next document,
// and each thread's reader scratch stack and writer buffer. All of it draws on one process-wide
// budget, so what sits idle is bounded whatever the number of threads; what does not fit is given
// back to the system as soon as its use ends.
#include <cstddef>

namespace vl::json {

// Reading the largest request text the bridge takes (16 MiB) needs some 54 MiB of nodes and 8 MiB
// of scratch; keeping that much lets the next such request run without asking the system for
// memory again. More than this is never held idle by a desktop application's JSON core.
inline constexpr std::size_t KEPT_MEMORY_BUDGET_BYTES = 64 * 1024 * 1024;

// Bytes kept for reuse right now, across all threads (never above the budget).
std::size_t kept_memory_bytes() noexcept;

// Gives the pooled arena blocks back to the system (for a process about to idle for long); the
// thread caches stay with their threads.
void release_pooled_memory() noexcept;

}  // namespace vl::json
