#pragma once
// The key hierarchy under the repository root key, the framing of associated data, and the sealing
// of project keys, artifact payloads and migration backups (AES-256-GCM, 12-byte nonce, 16-byte
// tag appended). Every derived key and every plaintext lives in SecretBytes, wiped on all paths.
#include "vl/spatial/error.hpp"

#include "vl/crypto/secret.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::spatial {

// Fixed labels. Data sealed under one set cannot be opened under another: never change them.
namespace labels {
inline constexpr std::string_view HKDF_SALT = "vl-zizav-ivevi/hkdf-salt/v1";
inline constexpr std::string_view DATABASE_PURPOSE = "vl-zizav-ivevi/sqlcipher-dek/v1";
inline constexpr std::string_view PROJECT_KEY_WRAP_PURPOSE = "vl-zizav-ivevi/project-key-wrap/v1";
inline constexpr std::string_view ARTIFACT_PURPOSE = "vl-zizav-ivevi/artifact-chunk/v1";
inline constexpr std::string_view MIGRATION_BACKUP_PURPOSE = "vl-zizav-ivevi/migration-backup/v1";
inline constexpr std::string_view PROJECT_KEY_AAD = "vl-zizav-ivevi-proj-key";
inline constexpr std::string_view ARTIFACT_CHUNK_AAD = "vl-zizav-artifact";
inline constexpr std::string_view MIGRATION_BACKUP_AAD = "vl-zizav-mig-backup";
inline constexpr std::string_view RECOVERY_MAGIC = "VLZIZAV1";
inline constexpr std::string_view RECOVERY_AAD = "zizav-ivevi-recovery";
inline constexpr std::string_view MIGRATION_RECOVERY_MAGIC = "VLZIMIG1";
inline constexpr std::string_view MIGRATION_RECOVERY_AAD = "zizav-ivevi-migration";
}  // namespace labels

inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::array<std::uint8_t, 4> be32(std::uint32_t value) noexcept;
std::array<std::uint8_t, 8> be64(std::uint64_t value) noexcept;

struct WrappedProjectKey {
  std::vector<std::uint8_t> ciphertext;  // 48 bytes: the sealed 32-byte key and the tag
  std::array<std::uint8_t, 12> nonce{};
};

struct SealedArtifactChunk {
  std::vector<std::uint8_t> ciphertext;  // payload length + 16
  std::uint32_t encryption_version = 0;
  std::vector<std::uint8_t> nonce;  // 12 bytes
};

// HKDF-SHA256 of a 32-byte input key with the salt label, the purpose label as info.
std::expected<crypto::SecretBytes, SpatialRepositoryError> derive_purpose_key(std::span<const std::uint8_t> input_key,
                                                                              std::string_view purpose_label);

// Each part as its 4-byte big-endian length and its bytes; a part of 2^32 bytes or more is
// VALIDATION.
std::expected<std::vector<std::uint8_t>, SpatialRepositoryError> encode_aad(
    std::initializer_list<std::span<const std::uint8_t>> parts);

std::expected<WrappedProjectKey, SpatialRepositoryError> wrap_project_key(std::span<const std::uint8_t> root_key,
                                                                          std::string_view project_id,
                                                                          std::span<const std::uint8_t> project_key);
std::expected<crypto::SecretBytes, SpatialRepositoryError> unwrap_project_key(std::span<const std::uint8_t> root_key,
                                                                              std::string_view project_id,
                                                                              std::uint64_t key_version,
                                                                              std::span<const std::uint8_t> nonce,
                                                                              std::span<const std::uint8_t> ciphertext);

std::expected<SealedArtifactChunk, SpatialRepositoryError> seal_artifact_chunk(
    std::span<const std::uint8_t> project_key, std::string_view project_id, std::string_view artifact_id,
    std::span<const std::uint8_t> payload);
std::expected<crypto::SecretBytes, SpatialRepositoryError> open_artifact_chunk(
    std::span<const std::uint8_t> project_key, std::string_view project_id, std::string_view artifact_id,
    const SealedArtifactChunk& chunk);
// The same for a sealed payload opened where it lies (a stored row's ciphertext, not copied).
std::expected<crypto::SecretBytes, SpatialRepositoryError> open_artifact_chunk(
    std::span<const std::uint8_t> project_key, std::string_view project_id, std::string_view artifact_id,
    std::uint32_t encryption_version, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext);
// The same, decrypted into `plaintext`, which must be exactly TAG_BYTES shorter than the
// ciphertext; wiped on any failure.
std::expected<void, SpatialRepositoryError> open_artifact_chunk_into(
    std::span<const std::uint8_t> project_key, std::string_view project_id, std::string_view artifact_id,
    std::uint32_t encryption_version, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext,
    std::span<std::uint8_t> plaintext);

// A run's pre-migration snapshot sealed under the migration-backup key of the root key, bound to
// the owner, the run and the inventory checksum.
struct SealedMigrationBackup {
  std::vector<std::uint8_t> ciphertext;  // plaintext length + 16 (the tag)
  std::string checksum;                  // SHA-256 hex of the whole ciphertext
  std::array<std::uint8_t, 12> nonce{};  // new for every seal
};

std::expected<SealedMigrationBackup, SpatialRepositoryError> seal_backup_snapshot(
    std::span<const std::uint8_t> root_key, std::string_view owner_id, std::string_view run_id,
    std::string_view inventory_checksum, std::span<const std::uint8_t> plaintext);

// Its opening: the checksum over the ciphertext first, then the nonce's length, then the tag.
std::expected<crypto::SecretBytes, SpatialRepositoryError> open_migration_backup(
    std::span<const std::uint8_t> root_key, std::string_view owner_id, std::string_view run_id,
    std::string_view inventory_checksum, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertext,
    std::string_view checksum);

// Argon2id (version 0x13, 64 MiB, 3 passes, parallelism 1) of the passphrase with a 16-byte salt.
// Any failure, out of memory included, is RECOVERY_FAILED. Slow by design: blocking pool only.
std::expected<crypto::SecretBytes, SpatialRepositoryError> derive_recovery_key(std::span<const std::uint8_t> passphrase,
                                                                               std::span<const std::uint8_t> salt);

}  // namespace vl::spatial
