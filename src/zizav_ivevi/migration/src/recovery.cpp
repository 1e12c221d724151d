// Migration recovery envelopes: the sealing and opening, and the two commands.
#include "vl/migration/recovery.hpp"
#include "vl/base/try.hpp"

#include "frame.hpp"

#include "backup.hpp"
#include "vl/migration/commands.hpp"
#include "vl/migration/inventory.hpp"
#include "vl/migration/limits.hpp"

#include "vl/spatial/canonical.hpp"
#include "vl/spatial/limits.hpp"
#include "vl/spatial/repository/artifacts.hpp"
#include "vl/spatial/repository/recovery.hpp"
#include "vl/spatial/sealing.hpp"
#include "vl/spatial/text.hpp"
#include "vl/spatial/validators.hpp"

#include "vl/crypto/aead.hpp"
#include "vl/crypto/base64.hpp"
#include "vl/crypto/random.hpp"
#include "vl/fw/run_blocking.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vl::migration {

namespace {

// Every recovery failure collapses into this one error, so a caller cannot tell a wrong passphrase
// from a malformed or damaged envelope.
std::unexpected<SpatialRepositoryError> recovery_failed() { return std::unexpected(spatial::RECOVERY_FAILED); }

// Both bounds are inclusive; this is checked before any key derivation, so a passphrase of the
// wrong length costs nothing.
bool passphrase_length_ok(const crypto::SecretBytes& passphrase) {
  return passphrase.size() >= spatial::PASSPHRASE_MIN_BYTES && passphrase.size() <= spatial::PASSPHRASE_MAX_BYTES;
}

// Not blank (something left after trimming Unicode white space), at most `max` bytes; the text
// itself is never trimmed.
bool is_envelope_id(std::string_view text, std::size_t max) { return !spatial::is_blank(text) && text.size() <= max; }

// A field decoded to exactly `size` bytes, in its one canonical text.
std::expected<crypto::SecretBytes, SpatialRepositoryError> decode_exact(std::string_view text, std::size_t size) {
  // The equality check below also refuses a shorter decoding, so a salt or nonce is accepted only
  // at exactly its full length.
  auto bytes = spatial::decode_recovery_field(text, size);
  if (!bytes || bytes->size() != size) return recovery_failed();
  return std::move(*bytes);
}

// What the export hands its background operation, and what the import's answers from.
struct ExportRequest {
  // The identifiers travel into the envelope in clear and are bound to it through the AAD. The
  // snapshot is the canonical inventory text, held as WipedText.
  std::string owner_id;
  std::string run_id;
  std::string backup_id;
  std::string inventory_checksum;
  crypto::WipedText snapshot;
};

struct ImportedInventory {
  // The parsed snapshot is kept only so that the import's answer can embed it as a JSON value.
  json::Document snapshot;
};

Result<ExportRequest> read_backup_for_export(const spatial::UnlockedRepository& repository, const std::string& owner_id,
                                             const std::string& run_id) {
  auto [run, backup] = VL_TRY(detail::read_backed_up_run(repository, owner_id, run_id));
  // Stage and resolution play no part: a rolled-back run's backup is the user's data all the same.
  auto loaded = VL_TRY(load_migration_backup(repository, owner_id, run, backup));
  // The backup id and inventory checksum come from the stored records; the owner and run ids are
  // the requested ones the run was looked up by.
  return ExportRequest{owner_id, run_id, std::move(backup.id), std::move(run.inventory_checksum),
                       crypto::WipedText(std::move(loaded.inventory.canonical_snapshot))};
}

// The snapshot an import opened, checked as the inventory it claims to be: JSON, already canonical,
// a valid inventory, of the envelope's inventory checksum.
Result<ImportedInventory> verify_imported_snapshot(const crypto::SecretBytes& bytes,
                                                   std::string_view inventory_checksum) {
  // There are four gates, each ending in a bare recovery_failed: parsing, the canonical digest,
  // building the inventory, and the comparison below.
  auto snapshot = json::read_json(
      bytes.view(), json::ReadOptions{.wipe = true, .canonical_text_min_bytes = json::CANONICAL_TEXT_MIN_BYTES});
  if (!snapshot) return recovery_failed();
  auto digest = spatial::canonical_json_digest(*snapshot);
  if (!digest) return recovery_failed();
  auto inventory = build_legacy_inventory(*snapshot, *digest);
  if (!inventory) return recovery_failed();
  // Comparing the rebuilt canonical snapshot with the decrypted bytes refuses any other spelling
  // of the same JSON, such as a different key order or extra white space. The checksum comparison
  // then ties the result to the inventory the envelope names.
  if (inventory->canonical_snapshot != bytes.view() || inventory->inventory_checksum != inventory_checksum) {
    return recovery_failed();
  }
  return ImportedInventory{std::move(*snapshot)};
}

}  // namespace

std::expected<void, SpatialRepositoryError> check_migration_recovery_envelope(const MigrationRecoveryEnvelope& e) {
  const spatial::RecoveryKdf& kdf = e.kdf;
  // The version, kind and every KDF parameter must equal this build's constants exactly, so an
  // envelope made with other cost settings is refused rather than honoured.
  if (e.version != MIGRATION_RECOVERY_VERSION || e.kind != MIGRATION_RECOVERY_KIND ||
      kdf.algorithm != spatial::RECOVERY_KDF_ALGORITHM || kdf.memory_kib != spatial::RECOVERY_MEMORY_KIB ||
      kdf.iterations != spatial::RECOVERY_ITERATIONS || kdf.parallelism != spatial::RECOVERY_PARALLELISM) {
    return recovery_failed();
  }
  // The identifiers are only bounded and non-blank here, not checked against the owner-id rule;
  // both checksums must be SHA-256 hex.
  if (!is_envelope_id(e.owner_id, MIGRATION_RECOVERY_ID_MAX_BYTES) ||
      !is_envelope_id(e.run_id, MIGRATION_RECOVERY_ID_MAX_BYTES) ||
      !is_envelope_id(e.backup_id, MIGRATION_RECOVERY_BACKUP_ID_MAX_BYTES) ||
      !spatial::is_sha256_hex(e.inventory_checksum) || !spatial::is_sha256_hex(e.ciphertext_checksum)) {
    return recovery_failed();
  }
  // Sizes only, before anything is decoded: a huge text costs nothing but this comparison.
  if (e.salt.size() > spatial::RECOVERY_FIELD_MAX_TEXT_BYTES ||
      e.nonce.size() > spatial::RECOVERY_FIELD_MAX_TEXT_BYTES ||
      e.ciphertext.size() > MIGRATION_RECOVERY_CIPHERTEXT_MAX_TEXT_BYTES) {
    return recovery_failed();
  }
  return {};
}

// The AAD binds the label, version, kind, the four identifiers and the KDF cost parameters, so a
// change to any of them makes the AEAD open fail. The parameters come from constants, which
// check_migration_recovery_envelope has already required the envelope to match.
std::expected<std::vector<std::uint8_t>, SpatialRepositoryError> migration_recovery_aad(
    std::string_view owner_id, std::string_view run_id, std::string_view backup_id,
    std::string_view inventory_checksum) {
  // Numbers enter the AAD as big-endian 32-bit words; for example, a value of 1 becomes the bytes
  // 00 00 00 01.
  const auto version = spatial::be32(MIGRATION_RECOVERY_VERSION);
  const auto memory = spatial::be32(spatial::RECOVERY_MEMORY_KIB);
  const auto iterations = spatial::be32(spatial::RECOVERY_ITERATIONS);
  const auto parallelism = spatial::be32(spatial::RECOVERY_PARALLELISM);
  return spatial::encode_aad({spatial::as_bytes(spatial::labels::MIGRATION_RECOVERY_AAD), version,
                              spatial::as_bytes(MIGRATION_RECOVERY_KIND), spatial::as_bytes(owner_id),
                              spatial::as_bytes(run_id), spatial::as_bytes(backup_id),
                              spatial::as_bytes(inventory_checksum), memory, iterations, parallelism});
}

// Runs as the background operation and owns every input, the guard included, so it can release the
// guard as soon as the costly work is over rather than at return.
std::expected<MigrationRecoveryEnvelope, SpatialRepositoryError> export_migration_recovery(
    std::string owner_id, std::string run_id, std::string backup_id, std::string inventory_checksum,
    crypto::WipedText snapshot, crypto::SecretBytes passphrase, RecoveryGuard guard) {
  // Everything owned here is wiped when it goes: the snapshot and the passphrase by their types, the
  // key and the plaintext as SecretBytes.
  if (!passphrase_length_ok(passphrase) || snapshot.text.size() > MIGRATION_RECOVERY_SNAPSHOT_MAX_BYTES) {
    return recovery_failed();
  }
  // A fresh salt and nonce are drawn for each export, so two exports of the same snapshot under
  // the same passphrase give different ciphertexts.
  std::array<std::uint8_t, spatial::RECOVERY_SALT_BYTES> salt{};
  std::array<std::uint8_t, spatial::NONCE_BYTES> nonce{};
  if (!crypto::fill_random(salt) || !crypto::fill_random(nonce)) return recovery_failed();

  auto key = spatial::derive_recovery_key(passphrase.span(), salt);
  // The passphrase is wiped right after the derivation, whether or not the derivation succeeded.
  passphrase.wipe();
  if (!key) return recovery_failed();

  const std::string_view magic = spatial::labels::MIGRATION_RECOVERY_MAGIC;
  // The plaintext is the magic label followed directly by the snapshot text, with no separator.
  // The import checks for this prefix and strips it.
  crypto::SecretBytes plaintext(magic.size() + snapshot.text.size());
  std::copy(magic.begin(), magic.end(), plaintext.data());
  std::copy(snapshot.text.begin(), snapshot.text.end(), plaintext.data() + magic.size());
  snapshot.wipe();

  const auto aad = VL_TRY(migration_recovery_aad(owner_id, run_id, backup_id, inventory_checksum));
  auto sealed = crypto::aes256gcm_seal(key->span(), nonce, aad, plaintext.span());
  key->wipe();
  plaintext.wipe();
  guard = {};  // the derivation and the cipher are done: the next recovery command may start
  if (!sealed) return recovery_failed();

  // The envelope records the constants it was made with. Its checksum covers the raw sealed bytes,
  // not their base64 text, and the import recomputes it after decoding.
  MigrationRecoveryEnvelope envelope;
  envelope.version = MIGRATION_RECOVERY_VERSION;
  envelope.kind = std::string(MIGRATION_RECOVERY_KIND);
  envelope.owner_id = std::move(owner_id);
  envelope.run_id = std::move(run_id);
  envelope.backup_id = std::move(backup_id);
  envelope.inventory_checksum = std::move(inventory_checksum);
  envelope.kdf = spatial::RecoveryKdf{std::string(spatial::RECOVERY_KDF_ALGORITHM), spatial::RECOVERY_MEMORY_KIB,
                                      spatial::RECOVERY_ITERATIONS, spatial::RECOVERY_PARALLELISM};
  envelope.salt = crypto::encode_base64(salt);
  envelope.nonce = crypto::encode_base64(nonce);
  envelope.ciphertext = crypto::encode_base64(*sealed);
  envelope.ciphertext_checksum = spatial::sha256_hex(std::span<const std::uint8_t>(*sealed));
  return envelope;
}

// Reverses the export: the cheap checks run first, covering structure, passphrase length, exact
// salt and nonce sizes, the ciphertext cap and its checksum. The derivation follows, then the AEAD
// open under an AAD rebuilt from the envelope's identifiers.
std::expected<crypto::SecretBytes, SpatialRepositoryError> import_migration_recovery(MigrationRecoveryEnvelope envelope,
                                                                                     crypto::SecretBytes passphrase,
                                                                                     RecoveryGuard guard) {
  if (!check_migration_recovery_envelope(envelope)) return recovery_failed();
  if (!passphrase_length_ok(passphrase)) return recovery_failed();
  auto salt = decode_exact(envelope.salt, spatial::RECOVERY_SALT_BYTES);
  if (!salt) return recovery_failed();
  auto nonce = decode_exact(envelope.nonce, spatial::NONCE_BYTES);
  if (!nonce) return recovery_failed();
  // The ciphertext has no fixed size, only this upper bound on its decoded length.
  auto ciphertext = spatial::decode_recovery_field(envelope.ciphertext, MIGRATION_RECOVERY_CIPHERTEXT_MAX_BYTES);
  if (!ciphertext) return recovery_failed();
  // A damaged envelope is refused here, without the cost of a derivation.
  if (spatial::sha256_hex(ciphertext->span()) != envelope.ciphertext_checksum) return recovery_failed();

  auto key = spatial::derive_recovery_key(passphrase.span(), salt->span());
  passphrase.wipe();
  if (!key) return recovery_failed();
  const auto aad = VL_TRY(
      migration_recovery_aad(envelope.owner_id, envelope.run_id, envelope.backup_id, envelope.inventory_checksum));
  // A wrong passphrase, or any changed identifier, salt, nonce or ciphertext byte, makes this
  // fail, since each feeds the key, the AAD or the cipher.
  auto plaintext = crypto::aes256gcm_open(key->span(), nonce->span(), aad, ciphertext->span());
  key->wipe();
  ciphertext->wipe();
  guard = {};
  if (!plaintext) return recovery_failed();
  const std::string_view magic = spatial::labels::MIGRATION_RECOVERY_MAGIC;
  // A plaintext shorter than the prefix, or not starting with it, fails. Otherwise only the bytes
  // after the prefix are returned, as a new SecretBytes.
  if (plaintext->size() < magic.size() || !plaintext->view().starts_with(magic)) return recovery_failed();
  return crypto::SecretBytes(plaintext->span().subspan(magic.size()));
}

CommandAnswer spatial_migration_recovery_export(fw::Runtime& runtime, fw::CallerWindow,
                                                spatial::SpatialRepositoryState& state, const std::string& owner_id,
                                                const std::string& run_id, crypto::SecretBytes passphrase) {
  // Only the text-field rule is applied here; the backup lookup decides whether the run exists for
  // this owner.
  if (!spatial::validate_text_field(owner_id) || !spatial::validate_text_field(run_id)) {
    return fail(spatial::VALIDATION);
  }
  // Held until the background result has arrived, so the repository cannot be locked under it.
  const auto envelope = VL_TRY(
      with_repository(state, [&](const spatial::UnlockedRepository& repository) -> Result<MigrationRecoveryEnvelope> {
        // try_to_lock means a second recovery command, arriving while one is running, fails at
        // once with RECOVERY_FAILED instead of waiting.
        RecoveryGuard guard(*state.recovery_guard, std::try_to_lock);
        if (!guard.owns_lock()) return recovery_failed();
        auto request = VL_TRY(read_backup_for_export(repository, owner_id, run_id));
        // The guard moves into the background lambda, which hands it on to
        // export_migration_recovery so the export can release it early.
        auto sealed = fw::run_blocking(runtime, [request = std::move(request), passphrase = std::move(passphrase),
                                                 guard = std::move(guard)]() mutable {
          return export_migration_recovery(std::move(request.owner_id), std::move(request.run_id),
                                           std::move(request.backup_id), std::move(request.inventory_checksum),
                                           std::move(request.snapshot), std::move(passphrase), std::move(guard));
        });
        // Only a failure of the background operation itself is caught here. The export's own
        // result, success or error, is returned as it is.
        if (!sealed) return recovery_failed();
        return std::move(*sealed);
      }));
  std::string out;
  // Reserves room for the base64 ciphertext plus a fixed margin for the other fields.
  out.reserve(envelope.ciphertext.size() + 1024);
  if (!json::write_record(out, envelope)) return recovery_failed();
  return out;
}

CommandAnswer spatial_migration_recovery_import(
    fw::Runtime& runtime, fw::CallerWindow, spatial::SpatialRepositoryState& state, crypto::SecretBytes passphrase,
    MigrationRecoveryEnvelope envelope, const std::string& expected_owner_id, const std::string& expected_run_id,
    const std::string& expected_backup_id, const std::string& expected_inventory_checksum) {
  // From here on every failure is the same RECOVERY_FAILED: nothing says which check it was.
  if (!check_migration_recovery_envelope(envelope)) return recovery_failed();
  // The caller names the identifiers it expects. An envelope for another owner, run, backup or
  // inventory is refused before any cryptographic work.
  if (envelope.owner_id != expected_owner_id || envelope.run_id != expected_run_id ||
      envelope.backup_id != expected_backup_id || envelope.inventory_checksum != expected_inventory_checksum) {
    return recovery_failed();
  }
  // The database, the repository's lock and its root key play no part: this works locked as well.
  RecoveryGuard guard(*state.recovery_guard, std::try_to_lock);
  // The guard is taken only after the cheap checks, so a malformed envelope never blocks another
  // recovery command.
  if (!guard.owns_lock()) return recovery_failed();
  // The envelope goes whole to the background operation; the answer's identifiers are the expected
  // ones, which equal the envelope's byte for byte.
  auto opened = fw::run_blocking(
      runtime, [sealed = std::move(envelope), passphrase = std::move(passphrase), guard = std::move(guard)]() mutable {
        return import_migration_recovery(std::move(sealed), std::move(passphrase), std::move(guard));
      });
  // Both a failed background operation and a failed import end here with the same error.
  if (!opened || !*opened) return recovery_failed();
  crypto::SecretBytes bytes = std::move(**opened);
  // Verification uses the expected checksum, which the comparison above has made equal to the
  // envelope's. The decrypted bytes are wiped once the snapshot has been parsed out of them.
  const auto imported = VL_TRY(verify_imported_snapshot(bytes, expected_inventory_checksum));
  bytes.wipe();

  std::string out;
  // The answer echoes the expected identifiers and embeds the verified snapshot as a JSON value
  // rather than as a string.
  if (!json::ObjectWriter(out)
           .text("ownerId", expected_owner_id)
           .text("runId", expected_run_id)
           .text("backupId", expected_backup_id)
           .text("inventoryChecksum", expected_inventory_checksum)
           .value("snapshot", imported.snapshot)
           .finish()) {
    return recovery_failed();
  }
  return out;
}

}  // namespace vl::migration
