#pragma once
// Accounting of the memory kept for reuse against KEPT_MEMORY_BUDGET_BYTES (the process's buffer
// pool counts it), and the per-thread caches that draw on it.
#include "memory.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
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
// The bytes a buffer's memory spans, wherever it lies.
template <class B>
std::size_t room_bytes(const B& b) noexcept {
  return b.capacity() * sizeof(typename B::value_type);
}

// The most a thread keeps for itself of a buffer that is shared when large: from the pool's
// smallest kept size on, a buffer is a large one.
inline constexpr std::size_t THREAD_KEPT_BYTES_MAX = memory::KEPT_MIN_BYTES;

// One large buffer of a kind, with the budget it counts against, waiting for whichever thread
// next reads a large text: the runtime's workers take turns at large calls, and a large buffer
// kept by each of them would hold the whole budget between them.
template <class Buffer>
class SharedLarge {
public:
  static SharedLarge& instance() {
    // Never destroyed: a thread may give its buffer back while the process exits.
    static auto* shared = new SharedLarge();
    return *shared;
  }
  // The waiting buffer and its counted bytes; an empty one and 0 when none waits.
  std::pair<Buffer, std::size_t> take() noexcept {
    std::lock_guard lock(m_mutex);
    std::pair<Buffer, std::size_t> out{Buffer(), std::exchange(m_counted, 0)};
    out.first.swap(m_buffer);
    return out;
  }
  // False when one waits already: the caller keeps or releases its own.
  bool give(Buffer& buffer, std::size_t counted) noexcept {
    std::lock_guard lock(m_mutex);
    if (m_counted != 0) return false;
    m_buffer.swap(buffer);
    m_counted = counted;
    return true;
  }

private:
  std::mutex m_mutex;
  Buffer m_buffer;
  std::size_t m_counted = 0;
};

// One thread's buffer, kept between uses while the budget allows its capacity. The capacity
// counts against the budget while kept, in use or not; a buffer that grows past what the budget
// grants is released when its use ends. With `SHARE_LARGE`, a buffer past THREAD_KEPT_BYTES_MAX
// is not kept by the thread but shared (SharedLarge), and a use that expects a large one takes it.
// A buffer waits all zero: each use ends by wiping what it wrote, and a buffer new to the cache
// (new or grown, so holding whatever the allocator left in it) is wiped whole.
template <class Buffer, bool SHARE_LARGE = false>
class ThreadCache {
public:
  ThreadCache() = default;
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  ~ThreadCache() { release_kept(m_counted); }

  // The buffer for a use that may fill `expected_bytes`.
  Buffer& buffer(std::size_t expected_bytes = 0) noexcept {
    if constexpr (SHARE_LARGE) {
      if (expected_bytes > THREAD_KEPT_BYTES_MAX && heap_bytes(m_buffer) < expected_bytes) {
        auto [large, counted] = SharedLarge<Buffer>::instance().take();
        if (heap_bytes(large) > heap_bytes(m_buffer)) {
          large.swap(m_buffer);
          std::swap(counted, m_counted);
        }
        release_kept(counted);  // the smaller of the two goes
      }
    }
    return m_buffer;
  }

  // Ends a use that wrote at most the first `written_bytes` (by default, anywhere) and left them
  // unwiped: they are wiped, the buffer is emptied, and kept or released.
  void done(std::size_t written_bytes = SIZE_MAX) noexcept {
    const std::size_t bytes = heap_bytes(m_buffer);
    memory::wipe(m_buffer.data(), std::min(bytes == m_counted ? written_bytes : SIZE_MAX, room_bytes(m_buffer)));
    m_buffer.clear();
    if (bytes > m_counted) {
      if (!claim_kept(bytes - m_counted)) return release();
      m_counted = bytes;
    }
    if constexpr (SHARE_LARGE) {
      if (m_counted > THREAD_KEPT_BYTES_MAX) {
        if (SharedLarge<Buffer>::instance().give(m_buffer, m_counted)) {
          Buffer().swap(m_buffer);
          m_counted = 0;
          return;
        }
        release();
      }
    }
  }

private:
  void release() noexcept {
    Buffer().swap(m_buffer);
    release_kept(m_counted);
    m_counted = 0;
  }

  Buffer m_buffer;
  std::size_t m_counted = 0;
};

}  // namespace vl::json::detail
