#pragma once
// Unlocking: the root key from its file (created on the very first unlock), the database key
// derived from it, and the open of the encrypted store with its checks and the completion of key
// rotations an earlier run left half done.
#include "vl/spatial/error.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/crypto/secret.hpp"
#include "vl/fw/runtime.hpp"

#include <expected>
#include <filesystem>

namespace vl::spatial {

// A key from the store; a new one only when there is neither a key file nor a database. Every
// failure is LOCKED: a database without its key file is never given a new key.
std::expected<crypto::SecretBytes, SpatialRepositoryError> get_or_create_root_key(RootKeyStore& keys,
                                                                                  bool database_exists);

// The raw key of the encrypted database.
std::expected<crypto::SecretBytes, SpatialRepositoryError> derive_sqlcipher_dek(const crypto::SecretBytes& root_key);

// The caller holds the repository slot for writing. Blocks its thread on the blocking pool's work.
std::expected<UnlockedRepository, SpatialRepositoryError> open_spatial_repository(fw::Runtime& runtime,
                                                                                  const SpatialRepositoryState& state,
                                                                                  const crypto::SecretBytes& root_key);

// Ends an open store in order (pool, checkpoint into the database file, writer). With a marker
// path, a checkpoint that succeeded is recorded there as a clean end before the writer closes;
// without one (a store never marked yet) nothing is recorded. The store is closed whatever the
// checkpoint did: one cut short leaves every frame it did not copy in the log, and the log file
// with them, and records no clean end.
void close_store(store::LocalStore& store, const std::filesystem::path& marker);

// Completes, one at a time in list order, every "PREPARED" rotation of a visible project whose
// target envelope opens under the root key. Anything else is INTEGRITY; a rotation changed under
// the transaction is CONFLICT.
std::expected<void, SpatialRepositoryError> complete_interrupted_key_rotations(store::LocalStore& store,
                                                                               const crypto::SecretBytes& root_key);

}  // namespace vl::spatial
