#include "sqlite_memory.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "vl/crypto/secret.hpp"

namespace vl::store {
namespace {

// Every block starts with its capacity, which SQLite asks for back (xSize); the header keeps the
// system allocator's alignment for what follows it.
constexpr std::size_t HEADER_BYTES = 16;

std::size_t& capacity_of(void* base) noexcept { return *static_cast<std::size_t*>(base); }
void* base_of(void* p) noexcept { return static_cast<char*>(p) - HEADER_BYTES; }
void* user_of(void* base) noexcept { return static_cast<char*>(base) + HEADER_BYTES; }

bool keepable(std::size_t capacity) noexcept {
  return capacity >= SQLITE_KEPT_BLOCK_MIN && capacity <= SQLITE_KEPT_BLOCK_MAX;
}

// The large blocks waiting, wiped: what SQLite held in them (a row, a page's bytes) stays nowhere.
// The system allocator maps a block of this size for itself and unmaps it when freed, so every
// large call would otherwise fault and zero all its pages again, which costs more than the call's
// own work on them.
class KeptBlocks {
public:
  void* take(std::size_t capacity) noexcept {
    std::lock_guard lock(m_mutex);
    std::size_t best = m_count;
    for (std::size_t i = 0; i < m_count; ++i) {
      if (capacity_of(m_blocks[i]) >= capacity &&
          (best == m_count || capacity_of(m_blocks[i]) < capacity_of(m_blocks[best]))) {
        best = i;
      }
    }
    if (best == m_count) return nullptr;
    void* base = m_blocks[best];
    m_blocks[best] = m_blocks[--m_count];
    return base;
  }

  // False when there is no room: the caller frees the block.
  bool give(void* base) noexcept {
    std::lock_guard lock(m_mutex);
    if (m_count == m_blocks.size()) return false;
    m_blocks[m_count++] = base;
    return true;
  }

  std::size_t count() noexcept {
    std::lock_guard lock(m_mutex);
    return m_count;
  }

private:
  std::mutex m_mutex;
  std::array<void*, SQLITE_KEPT_BLOCK_COUNT> m_blocks{};
  std::size_t m_count = 0;
};

KeptBlocks& kept() noexcept {
  // Never destroyed: SQLite may free a block while the process exits.
  static auto* blocks = new KeptBlocks();
  return *blocks;
}

void* allocate(int requested) noexcept {
  if (requested <= 0) return nullptr;
  const std::size_t capacity = static_cast<std::size_t>(requested) + HEADER_BYTES;
  void* base = keepable(capacity) ? kept().take(capacity) : nullptr;
  if (base == nullptr) {
    base = std::malloc(capacity);
    if (base == nullptr) return nullptr;
    capacity_of(base) = capacity;
  }
  return user_of(base);
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  void* base = base_of(p);
  const std::size_t capacity = capacity_of(base);
  if (keepable(capacity)) {
    crypto::cleanse(p, capacity - HEADER_BYTES);
    if (kept().give(base)) return;
  }
  std::free(base);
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
  if (!keepable(had + HEADER_BYTES) && !keepable(want + HEADER_BYTES)) {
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

std::size_t sqlite_kept_blocks() noexcept { return kept().count(); }

}  // namespace vl::store
