#pragma once
// Sizes and counts that the spatial document model fixes. Each is part of what the page and the
// store agree on; changing one changes which inputs are accepted.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl::spatial {

// Identifiers and texts.
inline constexpr std::size_t OWNER_ID_MAX_BYTES = 128;    // owner identifier rule
inline constexpr std::size_t PROJECT_ID_MAX_BYTES = 128;  // project / entity identifier rule
inline constexpr std::size_t UUID_TEXT_BYTES = 36;        // lower-case UUID text
inline constexpr std::size_t SHA256_HEX_BYTES = 64;       // digest text
inline constexpr std::size_t TIMESTAMP_MIN_BYTES = 20;    // "0000-01-01T00:00:00Z"
inline constexpr std::size_t TIMESTAMP_MAX_BYTES = 35;    // nine fraction digits and an offset
inline constexpr std::size_t TIMESTAMP_MAX_FRACTION_DIGITS = 9;
inline constexpr std::size_t LOCALE_TAG_MIN_BYTES = 2;  // locale tag rule
inline constexpr std::size_t LOCALE_TAG_MAX_BYTES = 35;
inline constexpr std::size_t TEXT_FIELD_MAX_BYTES = 256;   // the text-field rule
inline constexpr std::size_t REASON_MAX_BYTES = 200;       // revision reason
inline constexpr std::size_t COMMAND_KEY_MAX_BYTES = 128;  // command idempotency key and device id
inline constexpr std::size_t EXTENSION_NAMESPACE_MAX_BYTES = 253;

// Compact JSON sizes of a revision append.
inline constexpr std::size_t SNAPSHOT_MAX_BYTES = 2 * 1024 * 1024;     // 2 MiB
inline constexpr std::size_t ENGINE_PROVENANCE_MAX_BYTES = 32 * 1024;  // 32 KiB
inline constexpr std::size_t MIGRATION_REPORT_MAX_BYTES = 128 * 1024;  // 128 KiB
inline constexpr std::size_t COMMAND_PAYLOAD_MAX_BYTES = 64 * 1024;    // 64 KiB
// A snapshot command's payload is exactly a snapshot in a fixed wrapper, so it is bounded by the
// snapshot's own limit and the wrapper's bytes (keys in compact order, the hash 64 hex characters):
// {"snapshot":...} for an initialize, {"snapshot":...,"sourceRevisionHash":"..."} for a restore.
inline constexpr std::size_t SNAPSHOT_INITIALIZE_WRAPPER_BYTES = std::string_view(R"({"snapshot":})").size();
inline constexpr std::size_t SNAPSHOT_RESTORE_WRAPPER_BYTES =
    std::string_view(R"({"snapshot":,"sourceRevisionHash":""})").size() + 64;
inline constexpr std::size_t SNAPSHOT_INITIALIZE_PAYLOAD_MAX_BYTES =
    SNAPSHOT_MAX_BYTES + SNAPSHOT_INITIALIZE_WRAPPER_BYTES;
inline constexpr std::size_t SNAPSHOT_RESTORE_PAYLOAD_MAX_BYTES = SNAPSHOT_MAX_BYTES + SNAPSHOT_RESTORE_WRAPPER_BYTES;
static_assert(SNAPSHOT_INITIALIZE_WRAPPER_BYTES == 13 && SNAPSHOT_RESTORE_WRAPPER_BYTES == 101);

// Stored JSON texts (documents, payloads, reports, provenance, artifact plaintexts) are read back
// with room for anything the page bridge can have delivered: each sat at least two levels inside
// the arguments (their object and the input record), so the bridge's 131 less those two.
inline constexpr std::size_t STORED_JSON_MAX_DEPTH = 129;

// Revision append counts and versions.
inline constexpr std::size_t COMMANDS_MIN = 1;
inline constexpr std::size_t COMMANDS_MAX = 32;
inline constexpr std::int64_t REVISION_SCHEMA_VERSION = 2;
inline constexpr std::int64_t COMMAND_SCHEMA_VERSION = 1;
inline constexpr std::uint64_t DOCUMENT_SCHEMA_VERSION = 2;

// Decimal places allowed in document numbers.
inline constexpr int METRIC_DECIMAL_PLACES = 6;
inline constexpr int FINE_NUMBER_DECIMAL_PLACES = 9;

// Sealing: AES-256-GCM with a 12-byte nonce and a 16-byte tag; every key 32 bytes.
inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::size_t WRAPPED_PROJECT_KEY_BYTES = KEY_BYTES + TAG_BYTES;  // 48
inline constexpr std::uint32_t SEAL_FORMAT_VERSION = 1;
inline constexpr std::uint32_t ARTIFACT_ENCRYPTION_VERSION = 1;
inline constexpr std::uint64_t WRAPPED_KEY_VERSION = 1;

// Recovery envelopes: Argon2id parameters and field sizes.
inline constexpr std::uint32_t RECOVERY_VERSION = 1;
inline constexpr std::string_view RECOVERY_KDF_ALGORITHM = "ARGON2ID";
inline constexpr std::uint32_t RECOVERY_MEMORY_KIB = 65536;  // 64 MiB
inline constexpr std::uint32_t RECOVERY_ITERATIONS = 3;
inline constexpr std::uint32_t RECOVERY_PARALLELISM = 1;
inline constexpr std::size_t RECOVERY_SALT_BYTES = 16;
inline constexpr std::size_t RECOVERY_PLAINTEXT_BYTES = 8 + KEY_BYTES;                          // magic + root key
inline constexpr std::size_t RECOVERY_CIPHERTEXT_BYTES = RECOVERY_PLAINTEXT_BYTES + TAG_BYTES;  // 56
inline constexpr std::size_t RECOVERY_FIELD_MAX_TEXT_BYTES = 512;
inline constexpr std::size_t PASSPHRASE_MIN_BYTES = 12;
inline constexpr std::size_t PASSPHRASE_MAX_BYTES = 1024;

}  // namespace vl::spatial
