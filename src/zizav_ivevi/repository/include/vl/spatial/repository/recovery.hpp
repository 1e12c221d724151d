#pragma once
// Recovery envelopes: the root key sealed under a passphrase (Argon2id, then AES-256-GCM), so that
// a lost root-key file can be restored. At most one passphrase derivation runs at a time.
#include "vl/spatial/error.hpp"
#include "vl/spatial/records.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/crypto/secret.hpp"
#include "vl/fw/runtime.hpp"
#include "vl/sync/fifo_mutex.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vl::spatial {

// Canonical standard base64 of at most `max_bytes` decoded bytes; RECOVERY_FAILED otherwise.
std::expected<crypto::SecretBytes, SpatialRepositoryError> decode_recovery_field(std::string_view text,
                                                                                 std::size_t max_bytes);

// The blocking halves of the two commands. Each releases `guard` once its derivation has ended.
std::expected<RecoveryEnvelope, SpatialRepositoryError> export_recovery_envelope(
    const crypto::SecretBytes& passphrase, const crypto::SecretBytes& root_key,
    std::unique_lock<sync::FifoMutex> guard);
std::expected<crypto::SecretBytes, SpatialRepositoryError> import_recovery_envelope(
    const crypto::SecretBytes& passphrase, const RecoveryEnvelope& envelope, std::unique_lock<sync::FifoMutex> guard);

}  // namespace vl::spatial
