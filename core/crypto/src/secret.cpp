#include "vl/crypto/secret.hpp"

#include "vl/memory/pool.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace vl::crypto {

// The pool's wipe is the C library's memset behind a barrier the compiler cannot see through: as
// sure as OpenSSL's, and several times faster over the megabytes of a large payload.
void cleanse(void* data, std::size_t size) noexcept { memory::wipe(data, size); }

// A large secret (an opened payload) comes from the process's buffer pool: a kept buffer, zero.
SecretBytes::SecretBytes(std::size_t size) : m_bytes(memory::take_bytes(size)) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : m_bytes(bytes.begin(), bytes.end()) {}

SecretBytes SecretBytes::from_text(std::string_view text) {
  return SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) { other.m_bytes.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    m_bytes = std::move(other.m_bytes);
    other.m_bytes.clear();
  }
  return *this;
}

void SecretBytes::wipe() noexcept {
  // The vector's spare capacity never held anything: it is only ever sized at construction. A large
  // buffer goes back to the process's buffer pool, which wipes it over its whole capacity.
  if (m_bytes.capacity() >= memory::KEPT_MIN_BYTES) {
    memory::keep_bytes(std::move(m_bytes));
    m_bytes = {};
    return;
  }
  cleanse(m_bytes.data(), m_bytes.size());
  m_bytes.clear();
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool equal_constant_time(std::string_view a, std::string_view b) noexcept {
  return equal_constant_time(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                             std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace vl::crypto
