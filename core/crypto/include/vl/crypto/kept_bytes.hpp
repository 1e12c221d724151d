#pragma once
// Large buffers (a request line, a sealed payload, its plaintext once opened, an answer) cost more
// in fresh memory than in the work done on them: every page of a new 16 MiB block is faulted in
// and zeroed by the kernel. A few of them are kept between calls instead, wiped over their whole
// capacity while they wait (any of them may have held a plaintext). A block that must be new is
// not offered huge pages: where the kernel compacts memory to find them, the first touch of 16 MiB
// took ten times as long as with ordinary pages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vl::crypto {

// Buffers from this size on are kept (smaller ones come cheap from the allocator's own pools).
inline constexpr std::size_t KEPT_BYTES_MIN = 1u << 20;
// And up to this capacity: twice the largest artifact payload, so that a kept buffer never pins
// more than the largest call needs.
inline constexpr std::size_t KEPT_BYTES_MAX = 32u << 20;
// How many of each kind wait at most: a call needs one at a time; the second serves a call that
// overlaps it. An idle process holds at most this many times KEPT_BYTES_MAX of each kind.
inline constexpr std::size_t KEPT_BYTES_COUNT = 2;

// `size` zero bytes: a kept buffer when one of the size waits, else a new one.
std::vector<std::uint8_t> take_bytes(std::size_t size);

// Wipes the buffer over its whole capacity and keeps it for a later take_bytes when it is large
// and there is room; otherwise it is released, wiped over its size.
void keep_bytes(std::vector<std::uint8_t>&& bytes) noexcept;

// An empty text with room for `capacity` bytes, kept or new as take_bytes.
std::string take_text(std::size_t capacity);

// As keep_bytes, for a text.
void keep_text(std::string&& text) noexcept;

}  // namespace vl::crypto
