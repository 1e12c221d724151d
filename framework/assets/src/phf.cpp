/*
 * Maps a key to its slot in a table built as a perfect hash with displacements. phf_hashes cuts
 * three 32-bit hashes from one keyed SipHash digest. phf_slot uses g to pick a displacement pair,
 * then uses f1 and f2 with that pair to pick the entry.
 */
#include "vl/fw/assets/phf.hpp"

#include "siphash.hpp"

namespace vl::fw {

PhfHashes phf_hashes(std::uint64_t hash_key, std::string_view key) noexcept {
  // The key's bytes alone: no length prefix, no terminator.
  const SipHash128 h = siphash13_128(0, hash_key, key);
  // The three words are the upper and lower halves of `low` and the lower half of `high`; the
  // upper half of `high` is not used.
  return PhfHashes{static_cast<std::uint32_t>(h.low >> 32), static_cast<std::uint32_t>(h.low),
                   static_cast<std::uint32_t>(h.high)};
}

std::optional<std::size_t> phf_slot(std::uint64_t hash_key, std::span<const PhfDisplacement> displacements,
                                    std::size_t entry_count, std::string_view key) noexcept {
  // Returning early also keeps both modulo operations below from dividing by zero.
  if (displacements.empty() || entry_count == 0) return std::nullopt;
  const PhfHashes h = phf_hashes(hash_key, key);
  const PhfDisplacement& d = displacements[h.g % displacements.size()];
  // The final modulo makes the result a valid index into the entries for any key.
  return phf_displace(h.f1, h.f2, d.d1, d.d2) % entry_count;
}

}  // namespace vl::fw
