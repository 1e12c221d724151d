#pragma once
// The lookup side of the generated perfect-hash maps. The generator (tools/assetgen) places the
// keys; this is the arithmetic both sides must agree on, byte for byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vl::fw {

struct PhfDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// The three 32-bit values a key's SipHash-1-3-128 (keys 0 and the table's hash key) yields.
struct PhfHashes {
  std::uint32_t g;   // upper half of the low word: picks the displacement pair
  std::uint32_t f1;  // lower half of the low word
  std::uint32_t f2;  // lower half of the high word
};

PhfHashes phf_hashes(std::uint64_t hash_key, std::string_view key) noexcept;

// (d2 + f1 * d1 + f2), wrapping in 32 bits.
constexpr std::uint32_t phf_displace(std::uint32_t f1, std::uint32_t f2, std::uint32_t d1, std::uint32_t d2) noexcept {
  return d2 + f1 * d1 + f2;
}

// The only slot a key can occupy, or nothing for a table without displacement pairs. The caller
// still compares the slot's key: a perfect hash places members, it does not reject strangers.
std::optional<std::size_t> phf_slot(std::uint64_t hash_key, std::span<const PhfDisplacement> displacements,
                                    std::size_t entry_count, std::string_view key) noexcept;

}  // namespace vl::fw
