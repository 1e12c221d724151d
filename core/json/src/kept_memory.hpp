#pragma once
// Accounting of the memory kept for reuse against KEPT_MEMORY_BUDGET_BYTES, and the per-thread
// caches that draw on it.
#include "memory.hpp"

#include <cstddef>
#include <string>
#include <utility>

namespace vl::json::detail {

// Counts `bytes` as kept when the budget has room for them; false (and nothing counted) otherwise.
bool claim_kept(std::size_t bytes) noexcept;
void release_kept(std::size_t bytes) noexcept;

template <class T>
std::size_t heap_bytes(const std::basic_string<T>& s) noexcept {
  // A string's first bytes live inside it; only a capacity beyond them is on the heap.
  return s.capacity() > std::basic_string<T>().capacity() ? (s.capacity() + 1) * sizeof(T) : 0;
}
template <class V>
std::size_t heap_bytes(const V& v) noexcept {
  return v.capacity() * sizeof(typename V::value_type);
}

// One thread's buffer, kept between uses while the budget allows its capacity. The capacity
// counts against the budget while kept, in use or not; a buffer that grows past what the budget
// grants is released when its use ends.
template <class Buffer>
class ThreadCache {
public:
  ThreadCache() = default;
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  ~ThreadCache() { release_kept(m_counted); }

  Buffer& buffer() noexcept { return m_buffer; }

  // Ends a use: the buffer is emptied, and kept or released.
  void done() noexcept {
    m_buffer.clear();
    const std::size_t bytes = heap_bytes(m_buffer);
    if (bytes <= m_counted) return;
    if (claim_kept(bytes - m_counted)) {
      m_counted = bytes;
      return;
    }
    Buffer().swap(m_buffer);
    release_kept(m_counted);
    m_counted = 0;
  }

private:
  Buffer m_buffer;
  std::size_t m_counted = 0;
};

}  // namespace vl::json::detail
