#pragma once
// Throwaway update keys made at test time, and minisign signature texts written for them, so the
// updater is tested against real Ed25519 signatures without a secret key anywhere on disk.
#include "vl/fw/updater/signature.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vl::fw::updater::testing {

std::span<const std::uint8_t> bytes_of(std::string_view text);
std::string base64(std::string_view bytes);

struct SignOptions {
  std::string algorithm = "ED";  // "ED" prehashed, "Ed" legacy; anything else for refusals
  std::string untrusted_comment = "signature from minisign secret key";
  std::string trusted_comment = "timestamp:1700000000\tfile:update.tar.gz\thashed";
  std::optional<std::array<std::uint8_t, 8>> key_id{};  // another key id than the key's own
};

class TestKey {
public:
  TestKey();
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // The key as the configuration carries it: base64 of the two-line public-key text.
  std::string config_text() const;
  UpdateKey key() const;
  const std::array<std::uint8_t, 8>& key_id() const noexcept { return m_key_id; }

  // The signature text of `file` (four lines), and its base64 as a manifest carries it.
  std::string signature_text(std::span<const std::uint8_t> file, const SignOptions& options = {}) const;
  std::string signature(std::span<const std::uint8_t> file, const SignOptions& options = {}) const {
    return base64(signature_text(file, options));
  }
  std::string signature(std::string_view file, const SignOptions& options = {}) const {
    return signature(bytes_of(file), options);
  }

  // A raw Ed25519 signature, for texts assembled by hand.
  std::array<std::uint8_t, 64> sign_raw(std::span<const std::uint8_t> message) const;

private:
  struct Pkey;
  std::unique_ptr<Pkey> m_pkey;
  std::array<std::uint8_t, 8> m_key_id{};
  std::array<std::uint8_t, 32> m_public{};
};

}  // namespace vl::fw::updater::testing
