#pragma once
// Migration recovery envelopes: a run's backed-up inventory taken out of the database sealed under a
// passphrase alone (Argon2id, then AES-256-GCM), so that the user's legacy data never lives in one
// place only, and brought back as the inventory it was. The machinery is the root-key recovery's:
// the same key derivation and field decoding, the same recovery guard (at most one derivation at a
// time); the data kind, the magic and the associated-data label are the migration's own.
#include "vl/migration/payload.hpp"

#include "vl/spatial/records.hpp"

#include "vl/crypto/secret.hpp"
#include "vl/json/record.hpp"
#include "vl/sync/fifo_mutex.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vl::migration {

// The envelope the export answers and the import takes, read strictly like every record: an object
// with exactly its eleven keys, or the array of its eleven values in this order.
struct MigrationRecoveryEnvelope {
  std::uint32_t version = 0;
  std::string kind;
  std::string owner_id;
  std::string run_id;
  std::string backup_id;
  std::string inventory_checksum;
  spatial::RecoveryKdf kdf;
  std::string salt;
  std::string nonce;
  std::string ciphertext;
  std::string ciphertext_checksum;
};

constexpr auto json_record(const MigrationRecoveryEnvelope*) {
  using E = MigrationRecoveryEnvelope;
  return json::describe<E>(
      "MigrationRecoveryEnvelope", json::field("version", &E::version), json::field("kind", &E::kind),
      json::field("ownerId", &E::owner_id), json::field("runId", &E::run_id), json::field("backupId", &E::backup_id),
      json::field("inventoryChecksum", &E::inventory_checksum), json::field("kdf", &E::kdf),
      json::field("salt", &E::salt), json::field("nonce", &E::nonce), json::field("ciphertext", &E::ciphertext),
      json::field("ciphertextChecksum", &E::ciphertext_checksum));
}

using RecoveryGuard = std::unique_lock<sync::FifoMutex>;

// The fixed values and the text sizes, in this order: version, kind, the four derivation
// parameters, owner, run, backup, the two checksums, then the lengths of salt, nonce and
// ciphertext texts. Nothing is decoded here. RECOVERY_FAILED at the first that fails.
std::expected<void, SpatialRepositoryError> check_migration_recovery_envelope(
    const MigrationRecoveryEnvelope& envelope);

// The associated data every envelope is sealed with: the label, the version, the kind, the four
// identifiers and the three derivation parameters, each framed by its length.
std::expected<std::vector<std::uint8_t>, SpatialRepositoryError> migration_recovery_aad(
    std::string_view owner_id, std::string_view run_id, std::string_view backup_id,
    std::string_view inventory_checksum);

// The blocking halves of the two commands; each owns its inputs, wipes the passphrase, the key and
// every plaintext on every path, and releases `guard` once its derivation and cipher work are done.
std::expected<MigrationRecoveryEnvelope, SpatialRepositoryError> export_migration_recovery(
    std::string owner_id, std::string run_id, std::string backup_id, std::string inventory_checksum,
    crypto::WipedText snapshot, crypto::SecretBytes passphrase, RecoveryGuard guard);
// The snapshot bytes the envelope holds (after its magic).
std::expected<crypto::SecretBytes, SpatialRepositoryError> import_migration_recovery(MigrationRecoveryEnvelope envelope,
                                                                                     crypto::SecretBytes passphrase,
                                                                                     RecoveryGuard guard);

}  // namespace vl::migration
