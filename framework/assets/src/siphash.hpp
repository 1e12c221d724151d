#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace vl::fw {

// SipHash-1-3 with its 128-bit output: one compression round per 8-byte block, three
// finalization rounds. `low` is the first output word, `high` the second (little-endian order of
// the 16 output bytes).
struct SipHash128 {
  std::uint64_t low;
  std::uint64_t high;
};

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept;
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;

}  // namespace vl::fw
