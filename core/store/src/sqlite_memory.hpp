#pragma once
// SQLite's memory: the system allocator for everything, except that SQLite's large blocks are
// kept between calls on the process's buffer pool (vl/memory/pool.hpp), which holds their limits.
#include <cstddef>

namespace vl::store {

// Installs the allocator; before SQLite initialises (configure_sqlite calls it), or it is refused.
void install_sqlite_memory() noexcept;

// Large blocks waiting for SQLite's next large request right now.
std::size_t sqlite_kept_blocks() noexcept;

}  // namespace vl::store
