/*
 * Exports the root key sealed under a passphrase and imports it back. Export seals a fixed magic
 * followed by the root key with AES-256-GCM, under a key derived from the passphrase and a random
 * salt, and answers base64 fields. Import runs every cheap check, derives the key, opens the
 * ciphertext and checks the magic. It stores the recovered key only when no repository is open and
 * the existing database opens under it, and then opens the repository. Both take recovery_guard
 * with try_to_lock, so a concurrent recovery command fails instead of waiting, and both release it
 * right after the cipher step.
 */
#include "vl/spatial/repository/recovery.hpp"

#include "fs.hpp"
#include "open.hpp"
#include "vl/fw/run_blocking.hpp"
#include "vl/spatial/limits.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/frame.hpp"
#include "vl/spatial/repository/limits.hpp"
#include "vl/spatial/sealing.hpp"

#include "vl/base/try.hpp"
#include "vl/crypto/aead.hpp"
#include "vl/crypto/base64.hpp"
#include "vl/crypto/random.hpp"
#include "vl/store/store.hpp"

#include <array>
#include <optional>

namespace vl::spatial {

namespace {

// Every recovery failure gives the caller the same error, so a wrong passphrase cannot be told
// apart from a malformed field.
std::unexpected<SpatialRepositoryError> recovery_failed() { return std::unexpected(RECOVERY_FAILED); }

// Built from the fixed parameters, never from the envelope's members.
std::expected<std::vector<std::uint8_t>, SpatialRepositoryError> recovery_aad() {
  // Import refuses any envelope whose KDF fields differ from these constants before it opens
  // anything. Building the AAD from the constants therefore authenticates the same values the
  // envelope claims.
  const auto version = be32(RECOVERY_VERSION);
  const auto memory = be32(RECOVERY_MEMORY_KIB);
  const auto iterations = be32(RECOVERY_ITERATIONS);
  const auto parallelism = be32(RECOVERY_PARALLELISM);
  return encode_aad({as_bytes(labels::RECOVERY_AAD), version, memory, iterations, parallelism});
}

// Both bounds are inclusive and count bytes, not characters.
bool passphrase_length_ok(const crypto::SecretBytes& passphrase) {
  return passphrase.size() >= PASSPHRASE_MIN_BYTES && passphrase.size() <= PASSPHRASE_MAX_BYTES;
}

}  // namespace

// The decoded copy is cleansed once its bytes are in SecretBytes. A text that decodes to the same
// bytes but re-encodes differently, for example with other padding, is refused.
std::expected<crypto::SecretBytes, SpatialRepositoryError> decode_recovery_field(std::string_view text,
                                                                                 std::size_t max_bytes) {
  auto decoded = crypto::decode_base64(text, max_bytes);
  if (!decoded) return recovery_failed();
  crypto::SecretBytes bytes(*decoded);
  crypto::cleanse(decoded->data(), decoded->size());
  // Only the one canonical text of these bytes is accepted.
  if (crypto::encode_base64(bytes.span()) != text) return recovery_failed();
  return bytes;
}

std::expected<RecoveryEnvelope, SpatialRepositoryError> export_recovery_envelope(
    const crypto::SecretBytes& passphrase, const crypto::SecretBytes& root_key,
    std::unique_lock<sync::FifoMutex> guard) {
  // These preconditions are checked before any random bytes are drawn or the costly derivation
  // runs.
  if (!passphrase_length_ok(passphrase) || root_key.size() != ROOT_KEY_BYTES) return recovery_failed();
  std::array<std::uint8_t, RECOVERY_SALT_BYTES> salt{};
  std::array<std::uint8_t, NONCE_BYTES> nonce{};
  if (!crypto::fill_random(salt) || !crypto::fill_random(nonce)) return recovery_failed();

  auto key = derive_recovery_key(passphrase.span(), salt);
  if (!key) return recovery_failed();

  // The plaintext is the magic followed by the root key. The copies rely on
  // RECOVERY_PLAINTEXT_BYTES holding both.
  crypto::SecretBytes plaintext(RECOVERY_PLAINTEXT_BYTES);
  std::copy(labels::RECOVERY_MAGIC.begin(), labels::RECOVERY_MAGIC.end(), plaintext.data());
  std::copy(root_key.span().begin(), root_key.span().end(), plaintext.data() + labels::RECOVERY_MAGIC.size());
  auto aad = recovery_aad();
  if (!aad) return recovery_failed();
  auto sealed = crypto::aes256gcm_seal(key->span(), nonce, *aad, plaintext.span());
  // The derived key and the plaintext are wiped before the seal result is checked, so they are
  // gone on the failure path too.
  key->wipe();
  plaintext.wipe();
  guard = {};  // the derivation is over: the next recovery command may start
  // A seal of the wrong length is refused rather than exported.
  if (!sealed || sealed->size() != RECOVERY_CIPHERTEXT_BYTES) return recovery_failed();

  RecoveryEnvelope envelope;
  envelope.version = RECOVERY_VERSION;
  envelope.kdf =
      RecoveryKdf{std::string(RECOVERY_KDF_ALGORITHM), RECOVERY_MEMORY_KIB, RECOVERY_ITERATIONS, RECOVERY_PARALLELISM};
  envelope.salt = crypto::encode_base64(salt);
  envelope.nonce = crypto::encode_base64(nonce);
  envelope.ciphertext = crypto::encode_base64(*sealed);
  return envelope;
}

std::expected<crypto::SecretBytes, SpatialRepositoryError> import_recovery_envelope(
    const crypto::SecretBytes& passphrase, const RecoveryEnvelope& envelope, std::unique_lock<sync::FifoMutex> guard) {
  // Every check that costs nothing runs before the 64 MiB derivation.
  const RecoveryKdf& kdf = envelope.kdf;
  // An envelope made with any other parameters is refused outright. Its own values are never used
  // to run a derivation.
  if (envelope.version != RECOVERY_VERSION || kdf.algorithm != RECOVERY_KDF_ALGORITHM ||
      kdf.memory_kib != RECOVERY_MEMORY_KIB || kdf.iterations != RECOVERY_ITERATIONS ||
      kdf.parallelism != RECOVERY_PARALLELISM) {
    return recovery_failed();
  }
  // Text lengths are capped before any decoding.
  if (envelope.salt.size() > RECOVERY_FIELD_MAX_TEXT_BYTES || envelope.nonce.size() > RECOVERY_FIELD_MAX_TEXT_BYTES ||
      envelope.ciphertext.size() > RECOVERY_FIELD_MAX_TEXT_BYTES) {
    return recovery_failed();
  }
  if (!passphrase_length_ok(passphrase)) return recovery_failed();
  // Each field must decode canonically and have its exact size: salt RECOVERY_SALT_BYTES, nonce
  // NONCE_BYTES, ciphertext RECOVERY_CIPHERTEXT_BYTES.
  auto salt = decode_recovery_field(envelope.salt, RECOVERY_FIELD_MAX_TEXT_BYTES);
  auto nonce = decode_recovery_field(envelope.nonce, RECOVERY_FIELD_MAX_TEXT_BYTES);
  auto ciphertext = decode_recovery_field(envelope.ciphertext, RECOVERY_FIELD_MAX_TEXT_BYTES);
  if (!salt || salt->size() != RECOVERY_SALT_BYTES || !nonce || nonce->size() != NONCE_BYTES || !ciphertext ||
      ciphertext->size() != RECOVERY_CIPHERTEXT_BYTES) {
    return recovery_failed();
  }

  auto key = derive_recovery_key(passphrase.span(), salt->span());
  if (!key) return recovery_failed();
  auto aad = recovery_aad();
  if (!aad) return recovery_failed();
  // A wrong passphrase, or a changed field, salt, nonce or ciphertext, fails authentication here.
  auto plaintext = crypto::aes256gcm_open(key->span(), nonce->span(), *aad, ciphertext->span());
  key->wipe();
  guard = {};
  // Past the tag check, the plaintext must also have its exact size and begin with the magic. The
  // answer is the rest of the plaintext after the magic.
  if (!plaintext || plaintext->size() != RECOVERY_PLAINTEXT_BYTES ||
      plaintext->view().substr(0, labels::RECOVERY_MAGIC.size()) != labels::RECOVERY_MAGIC) {
    return recovery_failed();
  }
  return crypto::SecretBytes(plaintext->span().subspan(labels::RECOVERY_MAGIC.size()));
}

// The root key is cloned inside with_repository. The guard moves into the blocking work, which
// releases it after sealing. The passphrase and key are captured by reference, and the blocking
// result is used at once.
CommandAnswer spatial_recovery_export(fw::Runtime& runtime, fw::CallerWindow, SpatialRepositoryState& state,
                                      crypto::SecretBytes passphrase) {
  // Held for the whole export, so the repository cannot be locked under it.
  auto envelope = VL_TRY(with_repository(state, [&](const UnlockedRepository& repository) -> Result<RecoveryEnvelope> {
    crypto::SecretBytes root_key = repository.root_key.clone();
    std::unique_lock guard(*state.recovery_guard, std::try_to_lock);
    if (!guard.owns_lock()) return recovery_failed();
    auto sealed = fw::run_blocking(runtime, [&passphrase, &root_key, guard = std::move(guard)]() mutable {
      return export_recovery_envelope(passphrase, root_key, std::move(guard));
    });
    // Checks both the blocking call and the export's own result.
    if (!sealed || !*sealed) return recovery_failed();
    return std::move(**sealed);
  }));
  auto written = write_recovery_envelope(envelope);
  if (!written) return recovery_failed();
  return std::move(*written);
}

CommandAnswer spatial_recovery_import(fw::Runtime& runtime, fw::CallerWindow, SpatialRepositoryState& state,
                                      crypto::SecretBytes passphrase, const RecoveryEnvelope& envelope) {
  // The slot is held for the whole import, so no unlock can run between the check below and the
  // emplace.
  std::unique_lock slot(state.lock);
  // An open repository's key is never replaced.
  if (state.repository) return recovery_failed();
  // A database must already exist. Import restores a key for one and never starts a fresh store.
  if (!path_status_readable(state.database_path)) return recovery_failed();

  std::unique_lock guard(*state.recovery_guard, std::try_to_lock);
  if (!guard.owns_lock()) return recovery_failed();
  auto imported = fw::run_blocking(runtime, [&passphrase, &envelope, guard = std::move(guard)]() mutable {
    return import_recovery_envelope(passphrase, envelope, std::move(guard));
  });
  if (!imported || !*imported) return recovery_failed();
  crypto::SecretBytes root_key = std::move(**imported);

  // The database is checked again after the long derivation, including its file type.
  if (!path_status_readable(state.database_path)) return recovery_failed();
  VL_TRY(ensure_regular_file_or_absent(state.database_path));

  // A key that does not open the existing database is never written.
  auto database_key = derive_sqlcipher_dek(root_key);
  // A failed database-key derivation answers INTEGRITY, not RECOVERY_FAILED.
  if (!database_key) return std::unexpected(INTEGRITY);
  auto verified = fw::run_blocking(runtime, [path = state.database_path.string(), key = std::move(*database_key),
                                             options = state.store_options]() mutable {
    return store::verify_store_readonly(std::move(path), std::move(key), options);
  });
  if (!verified || !*verified) return recovery_failed();

  // The key file is written only once the database has opened read-only under the recovered key.
  auto stored = fw::run_blocking(runtime, [keys = state.root_keys, &root_key] { return keys->store(root_key); });
  if (!stored || !*stored) return recovery_failed();

  // Any open failure is reported as RECOVERY_FAILED, and the key already stored stays in place.
  auto opened = open_spatial_repository(runtime, state, root_key);
  if (!opened) return recovery_failed();
  state.repository.emplace(std::move(*opened));
  // Answers the repository state as unlocked.
  return write_repository_state(true);
}

}  // namespace vl::spatial
