#include "sqlite_memory.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vl/memory/pool.hpp"

namespace vl::store {
namespace {

// Every block starts with its capacity, which SQLite asks for back (xSize); the header keeps the
// system allocator's alignment for what follows it.
constexpr std::size_t HEADER_BYTES = 16;

std::size_t& capacity_of(void* base) noexcept { return *static_cast<std::size_t*>(base); }
void* base_of(void* p) noexcept { return static_cast<char*>(p) - HEADER_BYTES; }
void* user_of(void* base) noexcept { return static_cast<char*>(base) + HEADER_BYTES; }

// SQLite's large blocks (a blob read whole, the record of a row that holds one) wait on the
// process's buffer pool, wiped: what SQLite held in them (a row, a page's bytes) stays nowhere. The
// system allocator maps a block of this size for itself and unmaps it when freed, so every large
// call would otherwise fault and zero all its pages again, which costs more than the call's own
// work on them.
void* allocate(int requested) noexcept {
  if (requested <= 0) return nullptr;
  const std::size_t capacity = static_cast<std::size_t>(requested) + HEADER_BYTES;
  memory::Block kept = memory::take_block(capacity);
  void* base = kept.base;
  if (base == nullptr) {
    base = std::malloc(capacity);
    if (base == nullptr) return nullptr;
    capacity_of(base) = capacity;
  } else {
    capacity_of(base) = kept.capacity;  // the pool wiped the header with the rest
  }
  return user_of(base);
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  void* base = base_of(p);
  if (!memory::keep_block(memory::Block{base, capacity_of(base)})) std::free(base);
}

int size_of(void* p) noexcept { return p == nullptr ? 0 : static_cast<int>(capacity_of(base_of(p)) - HEADER_BYTES); }

void* reallocate(void* p, int requested) noexcept {
  if (p == nullptr) return allocate(requested);
  if (requested <= 0) {
    release(p);
    return nullptr;
  }
  const std::size_t had = static_cast<std::size_t>(size_of(p));
  const std::size_t want = static_cast<std::size_t>(requested);
  if (want <= had) return p;
  if (!memory::keeps_block(had + HEADER_BYTES) && !memory::keeps_block(want + HEADER_BYTES)) {
    void* base = std::realloc(base_of(p), want + HEADER_BYTES);
    if (base == nullptr) return nullptr;
    capacity_of(base) = want + HEADER_BYTES;
    return user_of(base);
  }
  void* moved = allocate(requested);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, had);
  release(p);
  return moved;
}

int round_up(int requested) noexcept { return (requested + 7) & ~7; }
int init(void*) noexcept { return SQLITE_OK; }
void shutdown(void*) noexcept {}

}  // namespace

void install_sqlite_memory() noexcept {
  static const sqlite3_mem_methods methods{allocate, release, reallocate, size_of, round_up, init, shutdown, nullptr};
  (void)sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
}

std::size_t sqlite_kept_blocks() noexcept { return memory::kept_count(memory::Kind::SqliteBlock); }

}  // namespace vl::store
