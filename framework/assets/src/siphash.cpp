/*
 * Computes keyed SipHash-1-3 digests with 128-bit output. State holds the four 64-bit words:
 * compress mixes one 8-byte block into them, and finalize reduces them to one output word.
 * siphash13_128 first feeds the whole blocks, then one final block that carries the length. It
 * then finalizes twice, once for each half of the result.
 */
#include "siphash.hpp"

#include <bit>
#include <cstring>

namespace vl::fw {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) noexcept {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }

  std::uint64_t finalize() noexcept {
    round();
    round();
    round();  // three finalization rounds
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Builds the word from p[7] down to p[0], so p[0] becomes the lowest byte on any host byte order;
// the caller must supply 8 readable bytes.
std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;  // the 128-bit output form

  const std::size_t len = data.size();
  // Rounds the length down to a multiple of 8; for example, 11 bytes give whole = 8 and one full
  // block.
  const std::size_t whole = len & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(data.data() + i));

  // The last block puts the length's low byte at the top and the 0 to 7 leftover bytes at the
  // bottom; for 11 bytes this is 11 << 56 with bytes 8 to 10 at shifts 0, 8 and 16.
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
  for (std::size_t i = 0; i < (len & 7); ++i) last |= static_cast<std::uint64_t>(data[whole + i]) << (8 * i);
  s.compress(last);

  s.v2 ^= 0xee;
  SipHash128 out{};
  out.low = s.finalize();
  // Changing v1 between the two finalizations makes the second output word differ from the first.
  s.v1 ^= 0xdd;
  out.high = s.finalize();
  return out;
}

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  return siphash13_128(k0, k1, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace vl::fw
