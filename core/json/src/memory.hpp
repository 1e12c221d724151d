#pragma once
// The memory the JSON core keeps between uses: freed arena blocks waiting for the next document,
// and each thread's reader scratch stack and writer buffer. All of it draws on the JSON core's
// budget in the process's buffer pool (vl/memory/pool.hpp), so what sits idle is bounded whatever
// the number of threads; what does not fit is given back to the system as soon as its use ends.
#include "vl/memory/pool.hpp"

#include <cstddef>

namespace vl::json {

// More than this is never held idle by the JSON core.
inline constexpr std::size_t KEPT_MEMORY_BUDGET_BYTES = memory::JSON_BUDGET_BYTES;

// Bytes kept for reuse right now, across all threads (never above the budget).
std::size_t kept_memory_bytes() noexcept;

// Gives the pooled arena blocks back to the system (for a process about to idle for long); the
// thread caches stay with their threads.
void release_pooled_memory() noexcept;

}  // namespace vl::json
