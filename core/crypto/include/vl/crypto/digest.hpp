#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vl::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();

private:
  void* m_ctx;
};

// BLAKE2b with a 64-byte digest and no key (RFC 7693): the digest that prehashed update
// signatures sign.
using Blake2b512Digest = std::array<std::uint8_t, 64>;

Blake2b512Digest blake2b512(std::span<const std::uint8_t> data);

class Blake2b512 {
public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::span<const std::uint8_t> data);
  Blake2b512Digest finish();

private:
  void* m_ctx;
};

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace vl::crypto
