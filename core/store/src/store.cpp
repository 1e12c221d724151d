#include "vl/store/store.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "bringup.hpp"
#include "checkpointer.hpp"
#include "migrate.hpp"
#include "pool.hpp"
#include "sqlite.hpp"
#include "vl/base/try.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/os/fd.hpp"
#include "vl/os/files.hpp"
#include "vl/store/limits.hpp"
#include "wal_check.hpp"

namespace vl::store {

namespace {

constexpr std::string_view KEY_PREFIX = "PRAGMA key = \"x'";
constexpr std::string_view KEY_SUFFIX = "'\"";

StoreError integrity_error() { return StoreError::make(StoreErrorKind::Integrity, MSG_INTEGRITY); }

StoreError key_length_error() { return StoreError::make(StoreErrorKind::Validation, "database key must be 32 bytes"); }

// Runs the key statement through SQLite's legacy prepare, which keeps no copy of the SQL text
// inside the statement; our own copy is wiped by its buffer.
std::expected<void, StoreError> execute_key_statement(Connection& connection, std::string_view key_hex) {
  crypto::SecretBytes sql(KEY_PREFIX.size() + key_hex.size() + KEY_SUFFIX.size());
  auto* out = reinterpret_cast<char*>(sql.data());
  KEY_PREFIX.copy(out, KEY_PREFIX.size());
  key_hex.copy(out + KEY_PREFIX.size(), key_hex.size());
  KEY_SUFFIX.copy(out + KEY_PREFIX.size() + key_hex.size(), KEY_SUFFIX.size());

  sqlite3* db = connection.handle();
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare(db, out, static_cast<int>(sql.size()), &statement, nullptr);
  if (rc == SQLITE_OK && statement != nullptr) {
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    // The legacy interface reports the specific code at finalisation.
    rc = sqlite3_finalize(statement);
  } else {
    sqlite3_finalize(statement);
  }
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    int code = sqlite3_extended_errcode(db);
    return std::unexpected(store_error_from_sqlite(SqliteError::engine(code != SQLITE_OK ? code : rc)));
  }
  return {};
}

// A plain path handed to SQLite with URI names enabled: a relative path that happens to begin
// with "file:" must still name a file, never a URI with parameters.
std::string plain_filename(const std::string& path) {
  if (path.starts_with("file:")) return "./" + path;
  return path;
}

SqliteError cant_open() { return SqliteError::engine(SQLITE_CANTOPEN); }

// Opens `path` for SQLite without following a final symbolic link. The file is vetted (and, for
// the writer, created private) through our own descriptor first; SQLite resolves links in the
// folders above on its own, so afterwards the file it opened must be the one we vetted.
SqlResult<Connection> open_vetted(const std::string& path, int flags, bool create, const std::string& vfs) {
  if (path.find('\0') != std::string::npos)
    return std::unexpected(SqliteError::access(SqliteError::Cause::InteriorNul));
  auto fd = os::open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
  if (!fd) return std::unexpected(cant_open());
  struct stat vetted {};
  if (fstat(fd->get(), &vetted) != 0 || !S_ISREG(vetted.st_mode)) return std::unexpected(cant_open());
  auto connection = Connection::open(plain_filename(path), flags, vfs);
  (void)fd->close();
  if (!connection) return connection;
  const char* opened = sqlite3_db_filename(connection->handle(), "main");
  struct stat actual {};
  if (opened == nullptr || ::stat(opened, &actual) != 0 || actual.st_dev != vetted.st_dev ||
      actual.st_ino != vetted.st_ino) {
    return std::unexpected(cant_open());
  }
  return connection;
}

std::string_view io_kind(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EEXIST: return "AlreadyExists";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    case EIO: return "Other";
    default: return "Uncategorized";
  }
}

StoreError parent_dir_error(int error) {
  ErrorDetail detail;
  detail.io_kind = io_kind(error);
  return StoreError::with_detail(StoreError::make(StoreErrorKind::Storage, MSG_PARENT_DIR), std::move(detail));
}

// Creates `dir` and every missing ancestor with mode 0777 before the umask.
std::expected<void, StoreError> create_parents(const std::filesystem::path& dir) {
  if (auto made = os::make_folder_path(dir, 0777); !made) {
    return std::unexpected(parent_dir_error(made.error().value()));
  }
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) return std::unexpected(parent_dir_error(errno));
  if (!S_ISDIR(status.st_mode)) return std::unexpected(parent_dir_error(ENOTDIR));
  return {};
}

// A migrated schema is there: the runner's table with at least one version in it.
std::expected<void, StoreError> schema_present(Connection& writer) {
  auto tables = VL_TRY(lift(writer.query_one(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'", {}, map_int64)));
  if (tables == 1) {
    auto version =
        VL_TRY(lift(writer.query_one("SELECT COALESCE(MAX(version), 0) FROM schema_version", {}, map_int64)));
    if (version > 0) return {};
  }
  return std::unexpected(StoreError::with_detail(integrity_error(), kind_detail("schema_missing")));
}

// Whether the log file outlives this connection's close (SQLite deletes it, and its index, when
// the last connection closes after a full checkpoint, unless told to keep it).
std::expected<void, StoreError> keep_log_file(Connection& connection, bool keep) {
  int value = keep ? 1 : 0;
  const int rc = sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &value);
  if (rc != SQLITE_OK) return std::unexpected(store_error_from_sqlite(SqliteError::engine(rc)));
  return {};
}

// The page a row of SQLCipher's page check names: "HMAC verification failed for page N", "error
// reading B bytes from file page N at offset O", "page N has an invalid size of ...". Nothing for
// any other row, which then always counts as damage.
std::optional<std::uint32_t> cipher_check_page(std::string_view row) {
  std::string_view digits;
  for (std::string_view prefix : {"HMAC verification failed for page ", "page "}) {
    if (row.starts_with(prefix)) digits = row.substr(prefix.size());
  }
  if (digits.empty() && row.starts_with("error reading ")) {
    constexpr std::string_view MARK = " bytes from file page ";
    if (auto at = row.find(MARK); at != std::string_view::npos) digits = row.substr(at + MARK.size());
  }
  std::uint32_t page = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), page);
  if (error != std::errc() || end == digits.data() || page == 0) return std::nullopt;
  const std::string_view rest(end, static_cast<std::size_t>(digits.data() + digits.size() - end));
  if (!rest.empty() && !rest.starts_with(" has an invalid size") && !rest.starts_with(" at offset "))
    return std::nullopt;
  return page;
}

// Whether closing the connection, when it is the last one, copies the log into the database file
// (SQLite's default).
std::expected<void, StoreError> checkpoint_on_close(Connection& connection, bool on) {
  int set = -1;
  if (sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, &set) != SQLITE_OK ||
      set != (on ? 0 : 1)) {
    return std::unexpected(store_error_from_sqlite(SqliteError::engine(SQLITE_ERROR)));
  }
  return {};
}

// Called by SQLite after each commit of the writer, with the frames the log holds; it replaces the
// hook that would checkpoint inside the commit.
int after_commit(void* checkpointer, sqlite3* db, const char* schema, int frames) {
  // No thread to hand it to: copied here, as SQLite's own hook does (its outcome is ignored the
  // same way: the frames stay in the log for the next one).
  if (!static_cast<Checkpointer*>(checkpointer)->log_grew(frames)) (void)sqlite3_wal_checkpoint(db, schema);
  return SQLITE_OK;
}

}  // namespace

crypto::SecretBytes encode_key_hex(std::span<const std::uint8_t> key) { return crypto::to_hex_secret(key); }

SharedKeyHex key_hex_boxed(std::span<const std::uint8_t> key) {
  crypto::SecretBytes copy(key);
  return std::make_shared<const crypto::SecretBytes>(encode_key_hex(copy.span()));
}

std::expected<void, StoreError> apply_store_key(Connection& connection, std::string_view key_hex) {
  std::lock_guard guard(cipher_heap_mutex());
  VL_TRY(execute_key_statement(connection, key_hex));
  VL_TRY(lift(connection.execute_batch(CIPHER_SETTINGS_SQL)));
  // The first read of the file, which derives the key: a wrong one fails here. Only the header is
  // read; the schema is parsed by the first statement that needs it, outside this lock, and a
  // reader of the pool that is never leased never parses it.
  VL_TRY(lift(connection.query_one(HEADER_READ_SQL, {}, map_int64)));
  return {};
}

std::expected<void, StoreError> bringup_with_secret_hex(Connection& connection, std::string_view key_hex,
                                                        ConnectionRole role) {
  VL_TRY(apply_store_key(connection, key_hex));
  if (role == ConnectionRole::Reader) return lift(connection.execute_batch(READER_SETTINGS_SQL));
  VL_TRY(lift(connection.execute_batch(JOURNAL_SQL)));
  VL_TRY(lift(connection.execute_batch(CONNECTION_SETTINGS_SQL)));
  return {};
}

std::string verification_uri(std::string_view canonical_path, bool immutable) {
  if (canonical_path.empty() || canonical_path.front() != '/') return {};
  constexpr std::string_view RESERVED = " \"#%/<>?\\`{}";
  std::string uri = "file://";
  std::size_t i = 1;
  while (i <= canonical_path.size()) {
    std::size_t end = canonical_path.find('/', i);
    if (end == std::string_view::npos) end = canonical_path.size();
    uri += '/';
    for (char ch : canonical_path.substr(i, end - i)) {
      auto byte = static_cast<unsigned char>(ch);
      if (byte < 0x20 || byte > 0x7E || RESERVED.find(ch) != std::string_view::npos) {
        uri += '%';
        uri += "0123456789ABCDEF"[byte >> 4];
        uri += "0123456789ABCDEF"[byte & 0x0F];
      } else {
        uri += ch;
      }
    }
    i = end + 1;
  }
  return immutable ? uri + "?immutable=1" : uri;
}

std::expected<void, StoreError> verify_store_readonly(std::string path, crypto::SecretBytes key) {
  return verify_store_readonly(std::move(path), std::move(key), StoreOpenOptions{});
}

std::expected<void, StoreError> verify_store_readonly(std::string path, crypto::SecretBytes key,
                                                      const StoreOpenOptions& options) {
  // `key` is wiped by its own destructor on every way out.
  if (key.size() != DATABASE_KEY_BYTES) return std::unexpected(key_length_error());
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::unexpected(integrity_error());
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(integrity_error());
  std::string canonical(resolved);
  std::free(resolved);

  // SQLite names the companions after the canonical path; they are judged before SQLite sees them.
  VL_TRY(check_wal_belongs(canonical));
  struct stat wal_status {};
  const bool wal_present = ::lstat((canonical + "-wal").c_str(), &wal_status) == 0;
  // A database of no pages makes SQLite delete the log beside it, read-only connection or not.
  if (status.st_size == 0 && wal_present && wal_status.st_size > 0) {
    return std::unexpected(StoreError::with_detail(integrity_error(), kind_detail("empty_database")));
  }

  // Without a log there is nothing to recover, and the immutable form then creates no companion
  // file; with one, the log must be read as SQLite's recovery reads it.
  std::string uri = verification_uri(canonical, /*immutable=*/!wal_present);
  if (uri.empty()) return std::unexpected(integrity_error());
  auto connection = VL_TRY(lift(Connection::open(uri, VERIFY_OPEN_FLAGS, options.vfs)));
  // The last connection to close would otherwise checkpoint: the verification writes nothing.
  VL_TRY(checkpoint_on_close(connection, false));
  crypto::SecretBytes hex = encode_key_hex(key.span());
  VL_TRY(apply_store_key(connection, hex.view()));
  // The schema as well: a file whose header opens but whose schema SQLite cannot read fails here.
  VL_TRY(lift(connection.query_one(PROBE_SQL, {}, map_int64)));
  return {};
}

LocalStore::LocalStore(std::string path, std::unique_ptr<Connection> writer, std::unique_ptr<ReadPool> pool,
                       std::shared_ptr<std::shared_mutex> reader_opening,
                       std::function<std::unique_ptr<Connection>()> open_copier)
    : m_path(std::move(path)),
      m_writer(std::move(writer)),
      m_pool(std::move(pool)),
      m_reader_opening(std::move(reader_opening)),
      m_open_copier(std::move(open_copier)),
      m_checkpointer(std::make_unique<Checkpointer>([this] { copy_log(); })) {
  (void)sqlite3_wal_hook(m_writer->handle(), after_commit, m_checkpointer.get());
}

LocalStore::~LocalStore() {
  // Members go in reverse declaration order; spelled out so a reordering cannot change it. The
  // checkpointer first, and its connection with it: they use the writer and its file.
  m_checkpointer->stop();
  m_copier.reset();
  m_pool.reset();
  m_writer->close();
}

std::expected<std::shared_ptr<LocalStore>, StoreError> LocalStore::open(std::string path, crypto::SecretBytes key,
                                                                        std::uint32_t pool_size) {
  PoolSettings settings;
  settings.max_size = pool_size;
  return open(std::move(path), std::move(key), settings);
}

std::expected<std::shared_ptr<LocalStore>, StoreError> LocalStore::open(std::string path, crypto::SecretBytes key,
                                                                        PoolSettings pool_settings,
                                                                        const StoreOpenOptions& options) {
  if (key.size() != DATABASE_KEY_BYTES) return std::unexpected(key_length_error());
  if (pool_settings.max_size == 0) pool_settings.max_size = 1;

  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  struct stat parent_status {};
  if (!parent.empty() && ::stat(parent.c_str(), &parent_status) != 0) {
    if (auto created = create_parents(parent); !created) return std::unexpected(created.error());
  }

  auto writer = VL_TRY(lift(open_vetted(path, WRITER_OPEN_FLAGS, /*create=*/true, options.vfs)));
  // Until the open succeeds the writer's close must not copy the log into the database file (nor
  // then delete it): an open that refuses a file leaves it and its log as it found them.
  VL_TRY(checkpoint_on_close(writer, false));
  // SQLite quietly opens a file it may not write read-only; a writer that cannot write is refused
  // here rather than failing every statement of the session.
  if (sqlite3_db_readonly(writer.handle(), "main") != 0) {
    return std::unexpected(store_error_from_sqlite(SqliteError::engine(SQLITE_READONLY)));
  }
  {
    crypto::SecretBytes hex = encode_key_hex(key.span());
    VL_TRY(bringup_with_secret_hex(writer, hex.view(), ConnectionRole::Writer));
  }
  if (options.require_schema) {
    VL_TRY(schema_present(writer));
  }
  VL_TRY(run_migrations(writer));
  // The writer is the last connection to close: it decides whether the log file goes with it.
  if (options.keep_log_unless_closed_cleanly) {
    VL_TRY(keep_log_file(writer, true));
  }
  // The writer starts the log over: a log file that grew long is cut back by the first commit after.
  VL_TRY(lift(writer.execute_batch("PRAGMA journal_size_limit = " + std::to_string(LOG_FILE_KEPT_BYTES))));
  // The write lock of the database and of its log, taken and given back: a log that cannot be
  // written fails here, before anyone is told the store is open. Nothing is written.
  if (auto probed = writer.execute_batch("BEGIN IMMEDIATE; ROLLBACK"); !probed) {
    if (writer.in_transaction()) (void)writer.execute_batch("ROLLBACK");
    return std::unexpected(store_error_from_sqlite(probed.error()));
  }

  VL_TRY(checkpoint_on_close(writer, true));

  SharedKeyHex shared_hex = key_hex_boxed(key.span());
  key.wipe();
  auto reader_opening = std::make_shared<std::shared_mutex>();
  ConnectionSource source = [path, shared_hex, vfs = options.vfs,
                             reader_opening]() -> std::expected<Connection, std::string> {
    std::shared_lock opening(*reader_opening);
    auto connection = open_vetted(path, POOL_OPEN_FLAGS, /*create=*/false, vfs);
    if (!connection) return std::unexpected(store_error_from_sqlite(connection.error()).message);
    if (auto up = bringup_with_secret_hex(*connection, shared_hex->view(), ConnectionRole::Reader); !up) {
      // The pool keeps only the message: fixed text, never the key or stored data.
      return std::unexpected(up.error().message);
    }
    return std::move(*connection);
  };
  // The connection the log is copied on: read-write like the writer, opened by the checkpointer's
  // thread at its first copy. It never closes last, so it never checkpoints on its own.
  auto open_copier = [path, shared_hex, vfs = options.vfs, reader_opening]() -> std::unique_ptr<Connection> {
    std::shared_lock opening(*reader_opening);
    auto connection = open_vetted(path, WRITER_OPEN_FLAGS, /*create=*/false, vfs);
    if (!connection || !checkpoint_on_close(*connection, false) ||
        !bringup_with_secret_hex(*connection, shared_hex->view(), ConnectionRole::Writer)) {
      return nullptr;
    }
    return std::make_unique<Connection>(std::move(*connection));
  };
  shared_hex.reset();  // the sources hold the only references from here on
  auto pool = ReadPool::build(std::move(source), pool_settings);
  if (!pool) return std::unexpected(store_error_from_pool(pool.error()));

  return std::shared_ptr<LocalStore>(new LocalStore(std::move(path), std::make_unique<Connection>(std::move(writer)),
                                                    std::move(*pool), std::move(reader_opening),
                                                    std::move(open_copier)));
}

std::expected<void, StoreError> LocalStore::check_integrity() {
  auto writer = lock_writer();
  // Neither the database file nor the log is written: a check that refuses the store must leave
  // both as it found them (a database file restored from an older copy, beside the log that holds
  // the last session's answered writes, is refused, and the right file put back beside that log
  // must still open whole).
  auto pages = VL_TRY(([&] {
    std::lock_guard guard(cipher_heap_mutex());
    return lift(writer->query_all("PRAGMA cipher_integrity_check", {}, map_text));
  }()));
  if (!pages.empty()) {
    // The cipher check reads the database file alone. A checkpoint that a reader's snapshot cut
    // short (or a kill) can leave a page of the file a hole or half written while the log holds
    // the page: a sound store, since every read takes that page from the log and the next
    // checkpoint copies it. SQLite's own check below reads those pages from the log and proves
    // their authentication codes.
    const char* filename = sqlite3_db_filename(writer->handle(), "main");
    const auto awaiting = filename != nullptr ? pages_awaiting_copy(filename) : std::vector<std::uint32_t>{};
    std::erase_if(pages, [&](const std::string& row) {
      const auto page = cipher_check_page(row);
      return page && std::binary_search(awaiting.begin(), awaiting.end(), *page);
    });
  }
  if (!pages.empty()) {
    ErrorDetail detail = kind_detail("cipher_integrity_check");
    detail.row_count = pages.size();
    return std::unexpected(StoreError::with_detail(integrity_error(), std::move(detail)));
  }
  auto verdict = VL_TRY(lift(writer->query_one("PRAGMA integrity_check", {}, map_text)));
  if (verdict != "ok") {
    return std::unexpected(StoreError::with_detail(integrity_error(), kind_detail("integrity_check")));
  }
  return {};
}

std::expected<void, StoreError> LocalStore::checkpoint() {
  auto writer = lock_writer();
  return checkpoint_locked();
}

std::expected<void, StoreError> LocalStore::checkpoint_locked() {
  if (!m_writer->is_open()) return std::unexpected(store_error_from_sqlite(SqliteError::engine(SQLITE_MISUSE)));
  // A checkpoint that copies the whole log restarts the log's header, writing the readers' marks
  // in the shared index without a lock; a connection beginning its first read reads those marks
  // before it takes its own lock (and checks them again under it). SQLite tolerates the overlap,
  // but it is a plain write beside reads of the same words, so no reader of the pool is being
  // opened while the writer checkpoints (the first unlock's comes while the pool fills).
  std::unique_lock opening(*m_reader_opening);
  // One row: whether the checkpoint was blocked, the log's frames, the frames copied.
  auto blocked = VL_TRY(lift(m_writer->query_one("PRAGMA wal_checkpoint(TRUNCATE)", {}, map_int64)));
  if (blocked != 0) return std::unexpected(store_error_from_sqlite(SqliteError::engine(SQLITE_BUSY)));
  return {};
}

void LocalStore::copy_log() noexcept {
  try {
    if (!m_copier && m_open_copier) {
      m_copier = m_open_copier();
      // Without a connection of its own the copy runs on the writer, under its lock, as SQLite's
      // automatic checkpoint would.
      if (!m_copier) m_open_copier = nullptr;
    }
    if (!m_copier) {
      auto writer = lock_writer();
      if (!m_writer->is_open()) return;
      (void)sqlite3_wal_checkpoint_v2(m_writer->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      return;
    }
    // Passive, so that neither the writer nor a reader waits for it, and a reader's snapshot only
    // shortens it. What it could not copy (a reader in the way, a full disk) stays in the log for
    // the next one.
    int frames = 0;
    const int rc = sqlite3_wal_checkpoint_v2(m_copier->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr);
    if (rc != SQLITE_OK) return;
    // Whether this copy took all it saw says nothing of the commits that landed while it ran, which
    // it could not see and which keep the log from starting over. Once the log is long, before or
    // after them, the tail is copied while no commit can come, so that the next write starts the
    // log over (unless another program's snapshot still holds it).
    if (frames < LOG_RESTART_FRAMES && m_checkpointer->log_frames() < LOG_RESTART_FRAMES) return;
    auto writer = lock_writer();
    if (!m_writer->is_open()) return;
    (void)sqlite3_wal_checkpoint_v2(m_copier->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } catch (const std::system_error&) {
    // The writer lock could not be taken: the log keeps its frames.
  }
}

void LocalStore::close_untouched() {
  m_checkpointer->stop();
  m_copier.reset();
  auto writer = lock_writer();
  m_pool.reset();
  if (!m_writer->is_open()) return;
  // The last connection to close would copy the log into the database file; and SQLite deletes a
  // log it has copied unless told to keep it.
  (void)keep_log_file(*m_writer, true);
  (void)checkpoint_on_close(*m_writer, false);
  m_writer->close();
}

std::expected<void, StoreError> LocalStore::close(const std::function<bool()>& record_clean_end) {
  // The checkpointer first: a checkpoint under way finishes, and none begins behind this one.
  m_checkpointer->stop();
  m_copier.reset();
  auto writer = lock_writer();
  // The pool first, so no reader holds a snapshot that would stop the checkpoint.
  m_pool.reset();
  auto checkpointed = checkpoint_locked();
  // Every frame is in the database file and synced: once that is on record the log may go as it
  // always does at the last close. Without the record it stays, for the next open to find.
  if (checkpointed && record_clean_end && record_clean_end()) (void)keep_log_file(*m_writer, false);
  m_writer->close();
  return checkpointed;
}

}  // namespace vl::store
