#pragma once
// Key material that must never outlive its use: wiped on destruction and on every reassignment,
// never copied implicitly. A large one (an opened payload) draws on the process's buffer pool
// (vl/memory/pool.hpp): taken from it, and given back to it wiped over its whole capacity.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::crypto {

class SecretBytes {
public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  static SecretBytes from_text(std::string_view text);
  ~SecretBytes();

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  // An explicit copy, for the rare place that must hand the same key to two owners.
  [[nodiscard]] SecretBytes clone() const { return SecretBytes(span()); }

  std::uint8_t* data() noexcept { return m_bytes.data(); }
  const std::uint8_t* data() const noexcept { return m_bytes.data(); }
  std::size_t size() const noexcept { return m_bytes.size(); }
  bool empty() const noexcept { return m_bytes.empty(); }
  std::span<std::uint8_t> span() noexcept { return m_bytes; }
  std::span<const std::uint8_t> span() const noexcept { return m_bytes; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()}; }
  void wipe() noexcept;

private:
  std::vector<std::uint8_t> m_bytes;
};

// Overwrites a buffer that held secret bytes.
void cleanse(void* data, std::size_t size) noexcept;

// A text that holds secret bytes (a decrypted payload, a plaintext document) where a string is what
// the code around it works with: wiped before its memory is released. Moving the text out leaves
// the wiping to its new owner.
struct WipedText {
  std::string text;

  WipedText() = default;
  explicit WipedText(std::string value) noexcept : text(std::move(value)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  WipedText(WipedText&& other) noexcept : text(std::move(other.text)) { other.wipe(); }
  WipedText& operator=(WipedText&& other) noexcept {
    if (this != &other) {
      wipe();
      text = std::move(other.text);
      other.wipe();
    }
    return *this;
  }
  ~WipedText() { wipe(); }

  // Overwrites the text and empties it (a short text moved out may leave its bytes behind).
  void wipe() noexcept {
    cleanse(text.data(), text.size());
    text.clear();
  }
};

// Constant-time equality of two byte ranges (lengths compared first; lengths are not secret).
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
bool equal_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace vl::crypto
