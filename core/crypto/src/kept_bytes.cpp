#include "vl/crypto/kept_bytes.hpp"

#include "vl/crypto/secret.hpp"

#include <mutex>

namespace vl::crypto {
namespace {

constexpr std::uintptr_t KEPT_ROUNDING_BYTES = 2u << 20;

// Kept buffers of one kind, each wiped over its whole capacity.
template <class Buffer>
class Kept {
public:
  Kept() { m_kept.reserve(KEPT_BYTES_COUNT); }

  // The smallest kept buffer with room for `size`, or an empty one.
  Buffer take(std::size_t size) noexcept {
    std::lock_guard lock(m_mutex);
    std::size_t best = m_kept.size();
    for (std::size_t i = 0; i < m_kept.size(); ++i) {
      if (m_kept[i].capacity() >= size && (best == m_kept.size() || m_kept[i].capacity() < m_kept[best].capacity())) {
        best = i;
      }
    }
    if (best == m_kept.size()) return {};
    Buffer buffer = std::move(m_kept[best]);
    m_kept.erase(m_kept.begin() + static_cast<std::ptrdiff_t>(best));
    return buffer;
  }

  // False when there is no room: the caller releases the buffer.
  bool give(Buffer& buffer) noexcept {
    std::lock_guard lock(m_mutex);
    if (m_kept.size() >= KEPT_BYTES_COUNT) return false;
    m_kept.push_back(std::move(buffer));  // within the reserved room: no allocation
    return true;
  }

private:
  std::mutex m_mutex;
  std::vector<Buffer> m_kept;
};

template <class Buffer>
Kept<Buffer>& kept() {
  // Never destroyed: a buffer may still be given back while the process exits.
  static auto* kept = new Kept<Buffer>();
  return *kept;
}

bool worth_keeping(std::size_t capacity) noexcept { return capacity >= KEPT_BYTES_MIN && capacity <= KEPT_BYTES_MAX; }

// A new buffer that will be kept is rounded up to whole 2 MiB: the next request a few bytes longer
// (an answer whose identifier gained a digit) still finds it big enough.
std::size_t kept_capacity(std::size_t size) noexcept {
  return (size + KEPT_ROUNDING_BYTES - 1) & ~(KEPT_ROUNDING_BYTES - 1);
}

}  // namespace

std::vector<std::uint8_t> take_bytes(std::size_t size) {
  if (!worth_keeping(size)) return std::vector<std::uint8_t>(size);
  // A kept buffer is zero and as long as its capacity, so it is only cut to `size`; a new one is
  // zeroed as it is faulted in.
  std::vector<std::uint8_t> bytes = kept<std::vector<std::uint8_t>>().take(size);
  if (bytes.capacity() < size) {
    bytes.reserve(kept_capacity(size));
  }
  bytes.resize(size);
  return bytes;
}

void keep_bytes(std::vector<std::uint8_t>&& bytes) noexcept {
  std::vector<std::uint8_t> buffer = std::move(bytes);
  if (!worth_keeping(buffer.capacity())) {
    cleanse(buffer.data(), buffer.size());
    return;
  }
  // Past the size lies what was never written or was written and cut off: the whole capacity is
  // wiped, and the buffer kept at its whole capacity, which take_bytes then only shrinks.
  buffer.resize(buffer.capacity());
  cleanse(buffer.data(), buffer.size());
  if (!kept<std::vector<std::uint8_t>>().give(buffer)) buffer = {};
}

std::string take_text(std::size_t capacity) {
  std::string text = worth_keeping(capacity) ? kept<std::string>().take(capacity) : std::string();
  if (text.capacity() < capacity) {
    text.reserve(worth_keeping(capacity) ? kept_capacity(capacity) : capacity);
  }
  return text;
}

void keep_text(std::string&& text) noexcept {
  std::string buffer = std::move(text);
  if (!worth_keeping(buffer.capacity())) {
    cleanse(buffer.data(), buffer.size());
    return;
  }
  buffer.resize_and_overwrite(buffer.capacity(), [](char*, std::size_t n) noexcept { return n; });
  cleanse(buffer.data(), buffer.size());
  buffer.clear();
  if (!kept<std::string>().give(buffer)) buffer = {};
}

}  // namespace vl::crypto
