#pragma once
// How every connection of the store is opened and brought up: the open flags of its three kinds,
// the key and cipher settings, the journal and connection settings.
#include <sqlite3.h>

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
inline constexpr int VERIFY_OPEN_FLAGS = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int WRITER_OPEN_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int POOL_OPEN_FLAGS = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

inline constexpr std::string_view CIPHER_SETTINGS_SQL =
    "PRAGMA cipher_compatibility = 4; PRAGMA cipher_page_size = 4096; PRAGMA kdf_iter = 256000; "
    "PRAGMA cipher_hmac_algorithm = HMAC_SHA256; PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA256;";
// Reads the database header (page 1) without loading the schema.
inline constexpr std::string_view HEADER_READ_SQL = "PRAGMA user_version";
inline constexpr std::string_view PROBE_SQL = "SELECT count(*) FROM sqlite_master";
inline constexpr std::string_view JOURNAL_SQL = "PRAGMA journal_mode = WAL;";
inline constexpr std::string_view CONNECTION_SETTINGS_SQL =
    "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON; "
    "PRAGMA busy_timeout = 5000;";
// A read-only connection writes and syncs nothing, so it goes without `synchronous`, which would
// load the schema: a reader of the pool parses it only once it is first leased.
inline constexpr std::string_view READER_SETTINGS_SQL =
    "PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON; PRAGMA busy_timeout = 5000;";

// The key as 64 lower-case hexadecimal characters, in a buffer that wipes itself.
crypto::SecretBytes encode_key_hex(std::span<const std::uint8_t> key);
// The same text shared by the pool's connection initialiser; wiped when the last holder drops it.
using SharedKeyHex = std::shared_ptr<const crypto::SecretBytes>;
SharedKeyHex key_hex_boxed(std::span<const std::uint8_t> key);

// Key statement, cipher settings and a read of the header, which derives the key: a wrong key fails
// there with SQLITE_NOTADB. The schema is not loaded (PROBE_SQL, or the journal statement, does).
std::expected<void, StoreError> apply_store_key(Connection& connection, std::string_view key_hex);
enum class ConnectionRole { Writer, Reader };
// apply_store_key, then for the writer the journal statement and the connection settings, for a
// read-only connection its own settings.
std::expected<void, StoreError> bringup_with_secret_hex(Connection& connection, std::string_view key_hex,
                                                        ConnectionRole role);

}  // namespace vl::store
