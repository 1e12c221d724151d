#pragma once
// The encrypted store: one SQLCipher file opened with a raw 32-byte key, one read-write
// connection behind a FIFO lock on which every repository statement runs, and a pool of
// read-only connections kept open beside it.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "vl/crypto/secret.hpp"
#include "vl/store/error.hpp"
#include "vl/sync/fifo_mutex.hpp"
#include "vl/store/pool.hpp"
#include "vl/store/sqlite.hpp"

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

// How the store reaches its files. The defaults are the product's; tests name a fault-injecting
// VFS here.
struct StoreOpenOptions {
  // A registered SQLite VFS for every connection of the store (empty: SQLite's default).
  std::string vfs;
  // The file must already hold a migrated schema: an empty schema is refused before the migration
  // runner could create anything in it.
  bool require_schema = false;
};

// Proves that `key` opens the existing file at `path` and that SQLite will see it whole, without
// writing the database or its log. The log and its index are judged first (check_wal_belongs);
// a database of no pages beside a log is refused, since SQLite deletes such a log. Then a read-only
// connection on the canonical path reads the file as SQLite would: with its "-wal" recovered when
// one is present (only the "-shm" index may be created or rewritten by that), immutably when not;
// it never checkpoints on close. Blocks.
std::expected<void, StoreError> verify_store_readonly(std::string path, crypto::SecretBytes key);
std::expected<void, StoreError> verify_store_readonly(std::string path, crypto::SecretBytes key,
                                                      const StoreOpenOptions& options);

// The "file://..." name for a canonical absolute path, with "?immutable=1" when `immutable`; empty
// when the path is not absolute.
std::string verification_uri(std::string_view canonical_path, bool immutable);

class LocalStore {
public:
  // Creates the parent folder if needed, opens (creating, mode 0600) the writer, brings it up,
  // migrates to the newest schema and fills the read-only pool. A pool size of 0 counts as 1.
  static std::expected<std::shared_ptr<LocalStore>, StoreError> open(std::string path, crypto::SecretBytes key,
                                                                     std::uint32_t pool_size);
  // The same with every pool setting given (tests and benchmarks shorten the pool's times).
  static std::expected<std::shared_ptr<LocalStore>, StoreError> open(std::string path, crypto::SecretBytes key,
                                                                     PoolSettings pool_settings,
                                                                     const StoreOpenOptions& options = {});

  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;
  ~LocalStore();

  // Holds the writer lock for its lifetime and gives the read-write connection.
  class Writer {
  public:
    Connection& connection() noexcept { return *m_connection; }
    Connection* operator->() noexcept { return m_connection; }
    Connection& operator*() noexcept { return *m_connection; }

  private:
    friend class LocalStore;
    Writer(sync::FifoMutex& mutex, Connection& connection) : m_lock(mutex), m_connection(&connection) {}
    std::unique_lock<sync::FifoMutex> m_lock;
    Connection* m_connection;
  };

  // Waits, first come first served and without a time limit, for the writer lock.
  Writer lock_writer() { return Writer(m_writer_lock, m_writer); }

  // Cipher page check, then SQLite's integrity check, under the writer lock.
  std::expected<void, StoreError> check_integrity();

  // Copies every committed frame of the log into the database, syncs it and empties the log
  // (SQLite's TRUNCATE checkpoint), under the writer lock. A checkpoint that could not finish
  // (a reader in the way, a full disk) is an error; the log then still holds every frame.
  std::expected<void, StoreError> checkpoint();

  // Ends the store in order: the pool's connections close, the log is checkpointed into the
  // database and emptied, then the writer closes. Answers the checkpoint's outcome; the store is
  // closed either way and every later statement fails. Called once, by the holder of the last use.
  std::expected<void, StoreError> close();

  const std::string& path() const noexcept { return m_path; }
  ReadPool& pool() noexcept { return *m_pool; }

private:
  LocalStore(std::string path, Connection writer, std::unique_ptr<ReadPool> pool);
  std::expected<void, StoreError> checkpoint_locked();

  // Declaration order is the release order in reverse: the pool closes first (wiping its key
  // text), then the writer, which as the last connection checkpoints the log away.
  std::string m_path;
  sync::FifoMutex m_writer_lock;
  Connection m_writer;
  std::unique_ptr<ReadPool> m_pool;
};

}  // namespace vl::store
