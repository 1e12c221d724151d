#pragma once
// SQLite's memory: the system allocator for everything, except that a few of SQLite's large blocks
// are kept between calls.
#include <cstddef>

namespace vl::store {

// Blocks SQLite asks for from this size on are kept when freed (a blob read whole, the record of a
// row that holds one), up to SQLITE_KEPT_BLOCK_MAX and SQLITE_KEPT_BLOCK_COUNT of them.
inline constexpr std::size_t SQLITE_KEPT_BLOCK_MIN = std::size_t{1} << 20;
inline constexpr std::size_t SQLITE_KEPT_BLOCK_MAX = std::size_t{32} << 20;
inline constexpr std::size_t SQLITE_KEPT_BLOCK_COUNT = 2;

// Installs the allocator; before SQLite initialises (configure_sqlite calls it), or it is refused.
void install_sqlite_memory() noexcept;

// Large blocks waiting for SQLite's next large request right now.
std::size_t sqlite_kept_blocks() noexcept;

}  // namespace vl::store
