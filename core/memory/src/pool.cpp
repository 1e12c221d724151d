#include "vl/memory/pool.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

namespace vl::memory {
namespace {

constexpr std::size_t KEPT_ROUNDING_BYTES = std::size_t{2} << 20;

std::size_t capacity_of(const std::vector<std::uint8_t>& buffer) noexcept { return buffer.capacity(); }
std::size_t capacity_of(const std::string& buffer) noexcept { return buffer.capacity(); }
std::size_t capacity_of(const Block& block) noexcept { return block.capacity; }

// Up to KEPT_COUNT kept buffers of one kind, wiped by whoever gives them.
template <class Buffer>
class Shelf {
public:
  // The smallest kept buffer with room for `size`, or an empty one.
  Buffer take(std::size_t size) noexcept {
    std::lock_guard lock(m_mutex);
    std::size_t best = m_count;
    for (std::size_t i = 0; i < m_count; ++i) {
      const std::size_t capacity = capacity_of(m_kept[i]);
      if (capacity >= size && (best == m_count || capacity < capacity_of(m_kept[best]))) best = i;
    }
    if (best == m_count) return Buffer();
    Buffer buffer = std::exchange(m_kept[best], Buffer());
    if (best != --m_count) std::swap(m_kept[best], m_kept[m_count]);
    m_bytes.fetch_sub(capacity_of(buffer), std::memory_order_relaxed);
    return buffer;
  }

  // False when there is no room: the caller releases the buffer.
  bool give(Buffer& buffer) noexcept {
    std::lock_guard lock(m_mutex);
    if (m_count == KEPT_COUNT) return false;
    m_bytes.fetch_add(capacity_of(buffer), std::memory_order_relaxed);
    m_kept[m_count++] = std::exchange(buffer, Buffer());
    return true;
  }

  std::size_t count() noexcept {
    std::lock_guard lock(m_mutex);
    return m_count;
  }
  std::size_t bytes() const noexcept { return m_bytes.load(std::memory_order_relaxed); }

private:
  std::mutex m_mutex;
  std::array<Buffer, KEPT_COUNT> m_kept{};
  std::size_t m_count = 0;
  std::atomic<std::size_t> m_bytes{0};
};

// Never destroyed: a buffer may still be given back while the process exits.
template <class Buffer>
Shelf<Buffer>& shelf() noexcept {
  static auto* kept = new Shelf<Buffer>();
  return *kept;
}

bool worth_keeping(std::size_t capacity) noexcept { return capacity >= KEPT_MIN_BYTES && capacity <= KEPT_MAX_BYTES; }

// A new buffer that will be kept is rounded up to whole 2 MiB: the next request a few bytes longer
// (an answer whose identifier gained a digit) still finds it big enough.
std::size_t kept_capacity(std::size_t size) noexcept {
  return (size + KEPT_ROUNDING_BYTES - 1) & ~(KEPT_ROUNDING_BYTES - 1);
}

std::atomic<void (*)() noexcept> g_after_large_call{nullptr};
std::atomic<std::size_t> g_json_kept{0};

}  // namespace

void configure_pool(const PoolSettings& settings) noexcept {
  g_after_large_call.store(settings.after_large_call, std::memory_order_release);
}

void large_call_done(std::size_t payload_bytes) noexcept {
  if (payload_bytes < LARGE_CALL_BYTES) return;
  if (auto* hook = g_after_large_call.load(std::memory_order_acquire)) hook();
}

void wipe(void* data, std::size_t size) noexcept {
  // The C library's wipe is its memset behind a barrier the compiler cannot see through, and fast
  // over the megabytes of a large payload.
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

std::vector<std::uint8_t> take_bytes(std::size_t size) {
  if (!worth_keeping(size)) return std::vector<std::uint8_t>(size);
  // A kept buffer is zero and as long as its capacity, so it is only cut to `size`; a new one is
  // zeroed as it is faulted in.
  std::vector<std::uint8_t> bytes = shelf<std::vector<std::uint8_t>>().take(size);
  if (bytes.capacity() < size) bytes.reserve(kept_capacity(size));
  bytes.resize(size);
  return bytes;
}

void keep_bytes(std::vector<std::uint8_t>&& bytes) noexcept {
  std::vector<std::uint8_t> buffer = std::move(bytes);
  if (!worth_keeping(buffer.capacity())) {
    wipe(buffer.data(), buffer.size());
    return;
  }
  // Past the size lies what was never written or was written and cut off: the whole capacity is
  // wiped, and the buffer kept at its whole capacity, which take_bytes then only shrinks.
  buffer.resize(buffer.capacity());
  wipe(buffer.data(), buffer.size());
  if (!shelf<std::vector<std::uint8_t>>().give(buffer)) buffer = {};
}

std::string take_text(std::size_t capacity) {
  std::string text = worth_keeping(capacity) ? shelf<std::string>().take(capacity) : std::string();
  if (text.capacity() < capacity) text.reserve(worth_keeping(capacity) ? kept_capacity(capacity) : capacity);
  return text;
}

void keep_text(std::string&& text) noexcept {
  std::string buffer = std::move(text);
  if (!worth_keeping(buffer.capacity())) {
    wipe(buffer.data(), buffer.size());
    return;
  }
  buffer.resize_and_overwrite(buffer.capacity(), [](char*, std::size_t n) noexcept { return n; });
  wipe(buffer.data(), buffer.size());
  buffer.clear();
  if (!shelf<std::string>().give(buffer)) buffer = {};
}

bool keeps_block(std::size_t capacity) noexcept { return worth_keeping(capacity); }

Block take_block(std::size_t capacity) noexcept {
  if (!worth_keeping(capacity)) return {};
  return shelf<Block>().take(capacity);
}

bool keep_block(Block block) noexcept {
  if (block.base == nullptr || !worth_keeping(block.capacity)) return false;
  wipe(block.base, block.capacity);
  return shelf<Block>().give(block);
}

bool claim_json(std::size_t bytes) noexcept {
  std::size_t now = g_json_kept.load(std::memory_order_relaxed);
  do {
    if (bytes > JSON_BUDGET_BYTES - now) return false;
  } while (!g_json_kept.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void release_json(std::size_t bytes) noexcept {
  if (bytes != 0) g_json_kept.fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t kept_count(Kind kind) noexcept {
  switch (kind) {
    case Kind::Bytes: return shelf<std::vector<std::uint8_t>>().count();
    case Kind::Text: return shelf<std::string>().count();
    case Kind::SqliteBlock: return shelf<Block>().count();
  }
  return 0;
}

std::size_t kept_bytes(Kind kind) noexcept {
  switch (kind) {
    case Kind::Bytes: return shelf<std::vector<std::uint8_t>>().bytes();
    case Kind::Text: return shelf<std::string>().bytes();
    case Kind::SqliteBlock: return shelf<Block>().bytes();
  }
  return 0;
}

std::size_t json_kept_bytes() noexcept { return g_json_kept.load(std::memory_order_relaxed); }

std::size_t kept_bytes() noexcept {
  return kept_bytes(Kind::Bytes) + kept_bytes(Kind::Text) + kept_bytes(Kind::SqliteBlock) + json_kept_bytes();
}

}  // namespace vl::memory
