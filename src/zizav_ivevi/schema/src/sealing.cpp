/*
 * Seals and opens secret material with AES-256-GCM under keys derived by HKDF-SHA256, using one
 * purpose label per use. Three uses share this pattern: a project key is wrapped under the root
 * key, artifact chunks are sealed under the project key, and migration backups are sealed under
 * the root key. Each use binds its context (label, format version, identifiers) into associated
 * data through encode_aad's length-prefixed layout, so a ciphertext opens only with that same
 * context. A separate Argon2id path turns a recovery passphrase into a key. Crypto or shape
 * failures report INTEGRITY, recovery failures RECOVERY_FAILED, and oversized AAD parts
 * VALIDATION.
 */
#include "vl/spatial/sealing.hpp"

#include "vl/spatial/canonical.hpp"
#include "vl/spatial/limits.hpp"

#include "vl/base/try.hpp"
#include "vl/crypto/aead.hpp"
#include "vl/crypto/kdf.hpp"
#include "vl/crypto/random.hpp"

#include <limits>

namespace vl::spatial {
namespace {

// Binds label, format version, project id and key version, so a wrapped key presented under
// another project or version fails to open.
std::expected<std::vector<std::uint8_t>, SpatialRepositoryError> project_key_aad(std::string_view project_id,
                                                                                 std::uint64_t key_version) {
  auto version = be32(SEAL_FORMAT_VERSION);
  auto key = be64(key_version);
  return encode_aad({as_bytes(labels::PROJECT_KEY_AAD), version, as_bytes(project_id), key});
}

std::expected<std::vector<std::uint8_t>, SpatialRepositoryError> artifact_aad(std::string_view project_id,
                                                                              std::string_view artifact_id) {
  auto version = be32(SEAL_FORMAT_VERSION);
  // The artifact AAD always ends with eight zero bytes.
  auto zero = be64(0);
  return encode_aad({as_bytes(labels::ARTIFACT_CHUNK_AAD), version, as_bytes(project_id), as_bytes(artifact_id), zero});
}

// The backup identifier is not bound: a backup is the run's, whatever it is called.
std::expected<std::vector<std::uint8_t>, SpatialRepositoryError> migration_backup_aad(
    std::string_view owner_id, std::string_view run_id, std::string_view inventory_checksum) {
  auto version = be32(SEAL_FORMAT_VERSION);
  return encode_aad({as_bytes(labels::MIGRATION_BACKUP_AAD), version, as_bytes(owner_id), as_bytes(run_id),
                     as_bytes(inventory_checksum)});
}

}  // namespace

// Big-endian: 0x01020304 becomes the bytes 01 02 03 04.
std::array<std::uint8_t, 4> be32(std::uint32_t v) noexcept {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Fills from the last byte backwards, taking one low byte per step: 1 becomes seven zero bytes
// followed by 01.
std::array<std::uint8_t, 8> be64(std::uint64_t v) noexcept {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return out;
}

// The input key must be exactly KEY_BYTES long; with the fixed salt and the purpose label as info,
// one input key yields a separate key for each purpose.
std::expected<crypto::SecretBytes, SpatialRepositoryError> derive_purpose_key(std::span<const std::uint8_t> input_key,
                                                                              std::string_view purpose_label) {
  if (input_key.size() != KEY_BYTES) return std::unexpected(INTEGRITY);
  auto key = crypto::hkdf_sha256(as_bytes(labels::HKDF_SALT), input_key, as_bytes(purpose_label), KEY_BYTES);
  if (!key) return std::unexpected(INTEGRITY);
  return std::move(*key);
}

// Each part is written as a 4-byte big-endian length and then its bytes, so "ab" becomes 00 00 00
// 02 61 62, and the parts ("ab","c") and ("a","bc") encode differently.
std::expected<std::vector<std::uint8_t>, SpatialRepositoryError> encode_aad(
    std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t total = 0;
  for (const auto& part : parts) {
    // Checked before anything is written, so a refused list leaves no partial output.
    if (part.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(VALIDATION);
    // total counts each length prefix plus its part, so the reserve below is exact.
    total += 4 + part.size();
  }
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (const auto& part : parts) {
    auto length = be32(static_cast<std::uint32_t>(part.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::expected<WrappedProjectKey, SpatialRepositoryError> wrap_project_key(std::span<const std::uint8_t> root_key,
                                                                          std::string_view project_id,
                                                                          std::span<const std::uint8_t> project_key) {
  // The project key's size is checked before any derivation.
  if (project_key.size() != KEY_BYTES) return std::unexpected(INTEGRITY);
  auto wrapping = VL_TRY(derive_purpose_key(root_key, labels::PROJECT_KEY_WRAP_PURPOSE));
  WrappedProjectKey out;
  // Each wrap draws a fresh random nonce.
  if (!crypto::fill_random(out.nonce)) return std::unexpected(INTEGRITY);
  // Always sealed under WRAPPED_KEY_VERSION; unwrapping takes the version from its caller, who
  // must pass the same one or the open fails.
  const auto aad = VL_TRY(project_key_aad(project_id, WRAPPED_KEY_VERSION));
  auto sealed = crypto::aes256gcm_seal(wrapping.span(), out.nonce, aad, project_key);
  if (!sealed) return std::unexpected(INTEGRITY);
  out.ciphertext = std::move(*sealed);
  return out;
}

std::expected<crypto::SecretBytes, SpatialRepositoryError> unwrap_project_key(
    std::span<const std::uint8_t> root_key, std::string_view project_id, std::uint64_t key_version,
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext) {
  if (nonce.size() != NONCE_BYTES) return std::unexpected(INTEGRITY);  // before any key work
  auto wrapping = VL_TRY(derive_purpose_key(root_key, labels::PROJECT_KEY_WRAP_PURPOSE));
  const auto aad = VL_TRY(project_key_aad(project_id, key_version));
  // A wrong root key, project id, key version or nonce, or altered ciphertext, makes the open
  // fail; the result must also be exactly KEY_BYTES.
  auto plain = crypto::aes256gcm_open(wrapping.span(), nonce, aad, ciphertext);
  if (!plain || plain->size() != KEY_BYTES) return std::unexpected(INTEGRITY);  // `plain` wipes itself
  return std::move(*plain);
}

std::expected<SealedArtifactChunk, SpatialRepositoryError> seal_artifact_chunk(
    std::span<const std::uint8_t> project_key, std::string_view project_id, std::string_view artifact_id,
    std::span<const std::uint8_t> payload) {
  auto key = VL_TRY(derive_purpose_key(project_key, labels::ARTIFACT_PURPOSE));
  SealedArtifactChunk out;
  // This nonce is a resizable buffer, so it is sized to NONCE_BYTES before filling.
  out.nonce.resize(NONCE_BYTES);
  if (!crypto::fill_random(out.nonce)) return std::unexpected(INTEGRITY);
  const auto aad = VL_TRY(artifact_aad(project_id, artifact_id));
  auto sealed = crypto::aes256gcm_seal(key.span(), out.nonce, aad, payload);
  if (!sealed) return std::unexpected(INTEGRITY);
  out.ciphertext = std::move(*sealed);
  // The recorded version lets open_artifact_chunk_into refuse chunks sealed under any other
  // version.
  out.encryption_version = ARTIFACT_ENCRYPTION_VERSION;
  return out;
}

std::expected<crypto::SecretBytes, SpatialRepositoryError> open_artifact_chunk(
    std::span<const std::uint8_t> project_key, std::string_view project_id, std::string_view artifact_id,
    const SealedArtifactChunk& chunk) {
  return open_artifact_chunk(project_key, project_id, artifact_id, chunk.encryption_version, chunk.nonce,
                             chunk.ciphertext);
}

std::expected<crypto::SecretBytes, SpatialRepositoryError> open_artifact_chunk(
    std::span<const std::uint8_t> project_key, std::string_view project_id, std::string_view artifact_id,
    std::uint32_t encryption_version, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext) {
  // The ciphertext carries a TAG_BYTES tag, so TAG_BYTES + n bytes yield n plaintext bytes,
  // exactly TAG_BYTES yields an empty plaintext, and anything shorter is refused.
  if (ciphertext.size() < TAG_BYTES) return std::unexpected(INTEGRITY);
  crypto::SecretBytes plain(ciphertext.size() - TAG_BYTES);  // wiped on every way out
  VL_TRY(open_artifact_chunk_into(project_key, project_id, artifact_id, encryption_version, nonce, ciphertext,
                                  plain.span()));
  return plain;
}

std::expected<void, SpatialRepositoryError> open_artifact_chunk_into(
    std::span<const std::uint8_t> project_key, std::string_view project_id, std::string_view artifact_id,
    std::uint32_t encryption_version, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext,
    std::span<std::uint8_t> plaintext) {
  // The version is checked before any key derivation.
  if (encryption_version != ARTIFACT_ENCRYPTION_VERSION) return std::unexpected(INTEGRITY);
  auto key = VL_TRY(derive_purpose_key(project_key, labels::ARTIFACT_PURPOSE));
  const auto aad = VL_TRY(artifact_aad(project_id, artifact_id));
  if (!crypto::aes256gcm_open_into(key.span(), nonce, aad, ciphertext, plaintext)) return std::unexpected(INTEGRITY);
  return {};
}

std::expected<SealedMigrationBackup, SpatialRepositoryError> seal_backup_snapshot(
    std::span<const std::uint8_t> root_key, std::string_view owner_id, std::string_view run_id,
    std::string_view inventory_checksum, std::span<const std::uint8_t> plaintext) {
  // The derived key is SecretBytes: wiped on every way out below.
  auto key = VL_TRY(derive_purpose_key(root_key, labels::MIGRATION_BACKUP_PURPOSE));
  SealedMigrationBackup out;
  if (!crypto::fill_random(out.nonce)) return std::unexpected(INTEGRITY);
  const auto aad = VL_TRY(migration_backup_aad(owner_id, run_id, inventory_checksum));
  auto sealed = crypto::aes256gcm_seal(key.span(), out.nonce, aad, plaintext);
  if (!sealed) return std::unexpected(INTEGRITY);
  out.ciphertext = std::move(*sealed);
  // The checksum covers the ciphertext, not the plaintext, so it can be checked before any
  // decryption.
  out.checksum = sha256_hex(out.ciphertext);
  return out;
}

std::expected<crypto::SecretBytes, SpatialRepositoryError> open_migration_backup(
    std::span<const std::uint8_t> root_key, std::string_view owner_id, std::string_view run_id,
    std::string_view inventory_checksum, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext,
    std::string_view checksum) {
  // A checksum mismatch or wrong nonce length is refused before any key is derived.
  if (sha256_hex(ciphertext) != checksum) return std::unexpected(INTEGRITY);
  if (nonce.size() != NONCE_BYTES) return std::unexpected(INTEGRITY);
  auto key = VL_TRY(derive_purpose_key(root_key, labels::MIGRATION_BACKUP_PURPOSE));
  const auto aad = VL_TRY(migration_backup_aad(owner_id, run_id, inventory_checksum));
  auto plain = crypto::aes256gcm_open(key.span(), nonce, aad, ciphertext);
  if (!plain) return std::unexpected(INTEGRITY);
  return std::move(*plain);
}

std::expected<crypto::SecretBytes, SpatialRepositoryError> derive_recovery_key(std::span<const std::uint8_t> passphrase,
                                                                               std::span<const std::uint8_t> salt) {
  // Failures here report RECOVERY_FAILED, not INTEGRITY as in the sealing functions; the Argon2id
  // cost parameters are fixed constants.
  if (salt.size() != RECOVERY_SALT_BYTES) return std::unexpected(RECOVERY_FAILED);
  auto key = crypto::argon2id(passphrase, salt,
                              crypto::Argon2idParams{RECOVERY_MEMORY_KIB, RECOVERY_ITERATIONS, RECOVERY_PARALLELISM},
                              KEY_BYTES);
  if (!key) return std::unexpected(RECOVERY_FAILED);
  return std::move(*key);
}

}  // namespace vl::spatial
