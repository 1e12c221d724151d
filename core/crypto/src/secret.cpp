#include "vl/crypto/secret.hpp"

#include "vl/crypto/kept_bytes.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace vl::crypto {

void cleanse(void* data, std::size_t size) noexcept {
  // The C library's wipe is its memset behind a barrier the compiler cannot see through: as sure as
  // OpenSSL's, and several times faster over the megabytes of a large payload.
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

SecretBytes::SecretBytes(std::size_t size) : m_bytes(take_bytes(size)) {}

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
  // buffer is wiped and kept for the next one.
  if (m_bytes.capacity() >= KEPT_BYTES_MIN) {
    keep_bytes(std::move(m_bytes));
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
