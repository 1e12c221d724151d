#pragma once
// How every connection of the store is opened and brought up: the open flags of its three kinds,
// the key and cipher settings, the journal and connection settings.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "sqlite.hpp"
#include "vl/crypto/secret.hpp"
#include "vl/store/error.hpp"

namespace vl::store {

// SQLite open flags of the three connection kinds (extended result codes are added to each).
inline constexpr int VERIFY_OPEN_FLAGS = 0x8041;  // read-only, URI, no mutex
inline constexpr int WRITER_OPEN_FLAGS = 0x8046;  // read-write, create, URI, no mutex
inline constexpr int POOL_OPEN_FLAGS = 0x8041;    // read-only, URI, no mutex

inline constexpr std::string_view CIPHER_SETTINGS_SQL =
    "PRAGMA cipher_compatibility = 4; PRAGMA cipher_page_size = 4096; PRAGMA kdf_iter = 256000; "
    "PRAGMA cipher_hmac_algorithm = HMAC_SHA256; PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA256;";
inline constexpr std::string_view PROBE_SQL = "SELECT count(*) FROM sqlite_master";
inline constexpr std::string_view JOURNAL_SQL = "PRAGMA journal_mode = WAL;";
inline constexpr std::string_view CONNECTION_SETTINGS_SQL =
    "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON; "
    "PRAGMA busy_timeout = 5000;";

// The key as 64 lower-case hexadecimal characters, in a buffer that wipes itself.
crypto::SecretBytes encode_key_hex(std::span<const std::uint8_t> key);
// The same text shared by the pool's connection initialiser; wiped when the last holder drops it.
using SharedKeyHex = std::shared_ptr<const crypto::SecretBytes>;
SharedKeyHex key_hex_boxed(std::span<const std::uint8_t> key);

// Key statement, cipher settings, probe. A wrong key fails at the probe with SQLITE_NOTADB.
std::expected<void, StoreError> apply_store_key(Connection& connection, std::string_view key_hex);
// apply_store_key, the journal statement unless `skip_wal`, then the connection settings.
std::expected<void, StoreError> bringup_with_secret_hex(Connection& connection, std::string_view key_hex,
                                                        bool skip_wal);

}  // namespace vl::store
