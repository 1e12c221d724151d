/*
 * Builds a minimal perfect hash over distinct string keys by hash-and-displace. build_phf rejects
 * duplicate keys, then draws candidate hash keys from a splitmix64 sequence started at `seed` and
 * hands each one to try_place until one places every key. try_place hashes each key with
 * fw::phf_hashes, groups keys into buckets by g, and searches a displacement pair per bucket. The
 * same keys and seed therefore always give the same layout.
 */
#include "generator.hpp"
#include "vl/fw/assets/limits.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace vl::assetgen {
namespace {

// Each call adds a constant to `state` and mixes the sum, so successive calls with one seed give
// the same sequence of candidate hash keys.
std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Hash-and-displace: keys fall into buckets by g; the largest buckets are placed first, each
// with the first displacement pair (d1, d2) that sends all of its keys to free, distinct slots.
std::optional<PhfLayout> try_place(std::span<const std::string_view> keys, std::uint64_t hash_key) {
  const std::size_t m = keys.size();
  // The bucket count is m divided by the load and rounded up, so the last bucket may be partly
  // empty; with no keys both m and n are 0 and an empty layout comes back.
  const std::size_t n = (m + fw::assets_limits::PHF_BUCKET_LOAD - 1) / fw::assets_limits::PHF_BUCKET_LOAD;

  std::vector<fw::PhfHashes> hashes;
  hashes.reserve(m);
  for (std::string_view k : keys) hashes.push_back(fw::phf_hashes(hash_key, k));

  std::vector<std::vector<std::size_t>> buckets(n);
  for (std::size_t i = 0; i < m; ++i) buckets[hashes[i].g % n].push_back(i);
  std::vector<std::size_t> order(n);
  for (std::size_t b = 0; b < n; ++b) order[b] = b;
  // Stable, so buckets of equal size keep index order and the search stays deterministic.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  PhfLayout layout;
  layout.hash_key = hash_key;
  layout.displacements.assign(n, fw::PhfDisplacement{0, 0});
  std::vector<std::optional<std::size_t>> placed(m);
  // Comparing against a fresh generation per attempt catches two keys of one bucket landing on the
  // same slot without clearing the vector each time.
  std::vector<std::uint64_t> tried(m, 0);  // generation stamp: slot taken by the current attempt
  std::uint64_t generation = 0;
  std::vector<std::pair<std::size_t, std::size_t>> pending;

  for (std::size_t b : order) {
    bool done = false;
    // Each bucket gets at most m*m displacement pairs; if none fits, this hash key is given up and
    // build_phf tries the next.
    for (std::uint32_t d1 = 0; d1 < m && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < m && !done; ++d2) {
        ++generation;
        pending.clear();
        bool fits = true;
        for (std::size_t key : buckets[b]) {
          const std::size_t slot = fw::phf_displace(hashes[key].f1, hashes[key].f2, d1, d2) % m;
          if (placed[slot] || tried[slot] == generation) {
            fits = false;
            break;
          }
          tried[slot] = generation;
          pending.emplace_back(slot, key);
        }
        if (!fits) continue;
        layout.displacements[b] = {d1, d2};
        // Slots are claimed only once the whole bucket fits, so a failed attempt leaves nothing
        // behind.
        for (auto [slot, key] : pending) placed[slot] = key;
        done = true;
      }
    }
    if (!done) return std::nullopt;
  }
  layout.slots.reserve(m);
  // Every bucket placed all its keys in distinct free slots and the m keys fill the m slots
  // exactly, so each entry is set here.
  for (const auto& p : placed) layout.slots.push_back(*p);
  return layout;
}

}  // namespace

std::expected<PhfLayout, std::string> build_phf(std::span<const std::string_view> keys, std::uint64_t seed) {
  std::unordered_set<std::string_view> seen;
  for (std::string_view k : keys)
    if (!seen.insert(k).second) return std::unexpected("duplicate key: " + std::string(k));

  std::uint64_t state = seed;
  // At most 1000 hash keys are tried before the key set is reported as unplaceable.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (auto layout = try_place(keys, splitmix64(state))) return std::move(*layout);
  }
  return std::unexpected("no perfect-hash placement found for " + std::to_string(keys.size()) + " keys");
}

}  // namespace vl::assetgen
