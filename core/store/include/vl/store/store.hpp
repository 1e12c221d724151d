#pragma once
// The encrypted store: one SQLCipher file opened with a raw 32-byte key, one read-write
// connection behind a FIFO lock on which every repository statement runs, and a pool of
// read-only connections kept open beside it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "vl/crypto/secret.hpp"
#include "vl/store/error.hpp"
#include "vl/store/limits.hpp"
#include "vl/sync/fifo_mutex.hpp"

namespace vl::store {

// The store's connections and its read pool stay inside the store; its operations (declared with
// the records they read and write) are the only way to its tables.
class Connection;
class ReadPool;
class Checkpointer;

struct PoolSettings {
  std::uint32_t max_size = 1;  // also the number kept open once the pool has filled
  // How long opening the first connection may take, how long the pool's thread goes on retrying
  // the others before leaving them to the maintenance passes, and how long a checkout waits.
  std::chrono::milliseconds connection_timeout = POOL_CONNECTION_TIMEOUT;
  std::chrono::milliseconds max_lifetime = POOL_MAX_LIFETIME;
  std::chrono::milliseconds idle_timeout = POOL_IDLE_TIMEOUT;
  std::chrono::milliseconds maintenance_interval = POOL_MAINTENANCE_INTERVAL;
  bool test_on_checkout = true;
};

// How the store reaches its files. The defaults are the product's; tests name a fault-injecting
// VFS here.
struct StoreOpenOptions {
  // A registered SQLite VFS for every connection of the store (empty: SQLite's default).
  std::string vfs;
  // The file must already hold a migrated schema: an empty schema is refused before the migration
  // runner could create anything in it.
  bool require_schema = false;
  // The log file ("-wal", and its index) stays on disk when the store ends, unless `close` could
  // record a clean end: a store whose owner keeps a record of clean ends can then tell a log that
  // was deleted after a crash from one an orderly close removed.
  bool keep_log_unless_closed_cleanly = false;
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
  // migrates to the newest schema and opens the read-only pool's first connection; it returns
  // then, and the pool's thread opens the rest behind it. Whatever would fail every connection (a
  // wrong key, a damaged or unreadable file, a disk too full for the log) fails the open through
  // the writer or that first reader, as it always did. A later reader that fails to open never
  // fails the store: the pool's thread tries it again with a growing pause for up to the
  // connection timeout, then at each maintenance pass, and the pool serves with the connections
  // it has meanwhile. A pool size of 0 counts as 1.
  static std::expected<std::shared_ptr<LocalStore>, StoreError> open(std::string path, crypto::SecretBytes key,
                                                                     std::uint32_t pool_size);
  // The same with every pool setting given (tests and benchmarks shorten the pool's times).
  static std::expected<std::shared_ptr<LocalStore>, StoreError> open(std::string path, crypto::SecretBytes key,
                                                                     PoolSettings pool_settings,
                                                                     const StoreOpenOptions& options = {});

  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;
  ~LocalStore();

  // Holds the writer lock for its lifetime and gives the read-write connection (an opaque type
  // outside the store: only the store's own operations and its tests run statements on it).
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
  Writer lock_writer() { return Writer(m_writer_lock, *m_writer); }

  // Under the writer lock, writing neither the database file nor the log: the cipher page check of
  // the database file, which passes over a page whose newer copy the log holds and has not yet
  // copied into the file, then SQLite's integrity check, which reads such pages from the log.
  std::expected<void, StoreError> check_integrity();

  // Copies every committed frame of the log into the database, syncs it and empties the log
  // (SQLite's TRUNCATE checkpoint), under the writer lock. A checkpoint that could not finish
  // (a reader in the way, a full disk) is an error; the log then still holds every frame.
  std::expected<void, StoreError> checkpoint();

  // Ends the store in order: the pool stops (a connection it is still opening is waited for and
  // closed) and its connections close, the log is checkpointed into the database and emptied,
  // then the writer closes. Answers the checkpoint's outcome; the store is
  // closed either way and every later statement fails. Called once, by the holder of the last use.
  // `record_clean_end`, when given, runs once the checkpoint succeeded, still under the writer
  // lock (nothing can be written after it), and answers whether it recorded that the store ended
  // cleanly; a store opened with `keep_log_unless_closed_cleanly` lets its log go only then.
  std::expected<void, StoreError> close(const std::function<bool()>& record_clean_end = {});

  // Ends the store without copying anything of the log into the database file: the file and its
  // log (kept on disk, whatever the store was opened with) stay byte for byte as the last commit
  // left them, for an open that refuses the store to leave them as it found them. As `close`, once.
  void close_untouched();

  const std::string& path() const noexcept { return m_path; }
  ReadPool& pool() noexcept { return *m_pool; }

private:
  LocalStore(std::string path, std::unique_ptr<Connection> writer, std::unique_ptr<ReadPool> pool,
             std::shared_ptr<std::shared_mutex> reader_opening,
             std::function<std::unique_ptr<Connection>()> open_copier);
  std::expected<void, StoreError> checkpoint_locked();
  // The checkpointer's work: the log copied as far as the readers allow, on the copier beside the
  // writer (the tail of a long log under the writer lock, so that the log can start over).
  void copy_log() noexcept;

  // Threads: the callers' (every statement, through the writer lock or a lease of the pool), the
  // pool's (opens and retires readers) and the checkpointer's (copies the log).
  // Locks, outermost first; a thread that holds one takes only those after it:
  //   1. m_writer_lock: the writer connection, and the tail of a long log's copy;
  //   2. m_reader_opening: exclusive while the writer checkpoints (checkpoint_locked), shared while
  //      a reader of the pool or the copier is opened;
  //   3. cipher_heap_mutex(): SQLCipher's process-wide key set-up (apply_store_key);
  //   4. leaves, under which no other lock is taken: the pool's own state, the checkpointer's
  //      request flag (taken by a commit under the writer lock), SQLite's kept blocks.
  // The checkpointer's thread takes the writer lock, so close and the destructor stop it (joining
  // the thread) before they take that lock; the pool's thread never takes it, and is joined under it.
  //
  // Declaration order is the release order in reverse: the pool closes first (wiping its key
  // text), then the writer, which as the last connection checkpoints the log away.
  std::string m_path;
  sync::FifoMutex m_writer_lock;
  std::unique_ptr<Connection> m_writer;
  std::unique_ptr<ReadPool> m_pool;
  // Held shared while the pool opens a reader (up to its first read), exclusively while the writer
  // checkpoints: see checkpoint_locked.
  std::shared_ptr<std::shared_mutex> m_reader_opening;
  // The read-write connection the log is copied on, opened at the first copy and used by the
  // checkpointer's thread alone; closed once that thread has stopped, before the writer. Without it
  // (it could not be opened) the copy runs on the writer.
  std::function<std::unique_ptr<Connection>()> m_open_copier;
  std::unique_ptr<Connection> m_copier;
  // Copies the log into the database after commits that grew it (see checkpointer.hpp); it stops
  // before the writer closes.
  std::unique_ptr<Checkpointer> m_checkpointer;
};

}  // namespace vl::store
