#include "open.hpp"

#include "fs.hpp"
#include "marker.hpp"
#include "vl/fw/run_blocking.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/frame.hpp"
#include "vl/spatial/repository/limits.hpp"
#include "vl/spatial/sealing.hpp"

#include "vl/base/try.hpp"
#include "vl/crypto/random.hpp"
#include "vl/os/fd.hpp"
#include "vl/store/limits.hpp"

#include <cerrno>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::spatial {

std::expected<crypto::SecretBytes, SpatialRepositoryError> get_or_create_root_key(RootKeyStore& keys,
                                                                                  bool database_exists) {
  auto loaded = keys.load();
  if (!loaded) return std::unexpected(LOCKED);
  if (*loaded) return std::move(**loaded);
  if (database_exists) return std::unexpected(LOCKED);

  crypto::SecretBytes key(ROOT_KEY_BYTES);
  if (!crypto::fill_random(key.span())) return std::unexpected(LOCKED);
  if (!keys.store(key)) return std::unexpected(LOCKED);  // `key` wipes itself on the way out
  return key;
}

std::expected<crypto::SecretBytes, SpatialRepositoryError> derive_sqlcipher_dek(const crypto::SecretBytes& root_key) {
  return derive_purpose_key(root_key.span(), labels::DATABASE_PURPOSE);
}

namespace {

// The status of an entry that ensure_regular_file_or_absent has already judged: present (with its
// size) or absent.
struct Presence {
  bool present = false;
  off_t size = 0;
};
std::expected<Presence, SpatialRepositoryError> presence_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Presence{true, st.st_size};
  if (errno == ENOENT) return Presence{};
  return std::unexpected(INTEGRITY);
}

bool fsync_file(const std::filesystem::path& path) {
  auto fd = os::open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!fd) return false;
  auto synced = os::sync_fd(fd->get());
  return fd->close() && synced;
}

}  // namespace

std::expected<UnlockedRepository, SpatialRepositoryError> open_spatial_repository(fw::Runtime& runtime,
                                                                                  const SpatialRepositoryState& state,
                                                                                  const crypto::SecretBytes& root_key) {
  const auto& database = state.database_path;
  const auto [wal, shm] = database_wal_shm_paths(database);
  const auto marker = initialised_marker_path_for(database);

  VL_TRY(ensure_private_dir(database.parent_path()));
  for (const auto* path : {&database, &wal, &shm, &marker}) {
    VL_TRY(ensure_regular_file_or_absent(*path));
  }

  // Which start this is. Once the marker exists the database held a schema in its own file: a
  // database that is missing or empty is damage, never a fresh start. Without the marker (a
  // repository from before it, or a first unlock that did not finish) the only fresh start is
  // neither database nor log: a log without its database is never one.
  const StoreMark mark = VL_TRY(read_store_mark(marker));
  const bool initialised = mark != StoreMark::Absent;
  const Presence db = VL_TRY(presence_of(database));
  if (initialised && (!db.present || db.size == 0)) return std::unexpected(INTEGRITY);
  const Presence log = VL_TRY(presence_of(wal));
  if (!db.present && log.present) return std::unexpected(INTEGRITY);
  // After a session that did not end cleanly its log held what the database file may lack, and
  // the store never removes it then: a missing log is damage, whether or not its index went too.
  if (mark == StoreMark::InUse && !log.present) return std::unexpected(INTEGRITY);

  // An existing file is first proven to open under this key, with its log judged and recovered
  // as SQLite will see it, without anything writing the database or the log.
  if (db.present) {
    auto key = VL_TRY(derive_sqlcipher_dek(root_key));
    auto verified = fw::run_blocking(
        runtime, [path = database.string(), key = std::move(key), options = state.store_options]() mutable {
          return store::verify_store_readonly(std::move(path), std::move(key), options);
        });
    if (!verified) return std::unexpected(INTEGRITY);
    VL_TRY(mapped(std::move(*verified)));

    // A file the user owns but may not write (left read-only by a copy or a restore) is made
    // writable before the writer opens: a writer that cannot write is never handed out.
    VL_TRY(set_owner_only_mode(database));
    for (const auto* path : {&wal, &shm}) {
      if (path_status_readable(*path)) VL_TRY(set_owner_only_mode(*path));
    }
  }

  auto key = VL_TRY(derive_sqlcipher_dek(root_key));
  store::PoolSettings pool_settings;
  pool_settings.max_size = store::REPOSITORY_POOL_SIZE;
  store::StoreOpenOptions options = state.store_options;
  options.require_schema = initialised;
  options.keep_log_unless_closed_cleanly = true;
  std::shared_ptr<store::LocalStore> store_handle =
      VL_TRY(mapped(store::LocalStore::open(database.string(), std::move(key), pool_settings, options)));
  // An unlock that fails from here on ends the store without copying its log into the database
  // file and without recording a clean end: the files stay as the refusal found them (or as the
  // unlock's own writes left them, in the log), so that whatever made it refuse can be mended and
  // the next unlock still finds every write that was ever answered.
  auto failed = [&](SpatialRepositoryError error) -> std::unexpected<SpatialRepositoryError> {
    store_handle->close_untouched();
    return std::unexpected(error);
  };

  if (auto checked = store_handle->check_integrity(); !checked) return failed(map_store_error(checked.error()));

  if (auto ok = set_owner_only_mode(database); !ok) return failed(ok.error());
  for (const auto* path : {&wal, &shm}) {
    if (auto ok = ensure_regular_file_or_absent(*path); !ok) return failed(ok.error());
    if (path_status_readable(*path)) {
      if (auto ok = set_owner_only_mode(*path); !ok) return failed(ok.error());
    }
  }

  // The first open that succeeds puts the schema into the database file itself, durably, and
  // only then says so with the marker. Every open marks the store in use before anything can be
  // written or answered (a marker that says so already stays as it is).
  if (!initialised) {
    if (auto done = store_handle->checkpoint(); !done) return failed(map_store_error(done.error()));
    if (!fsync_file(database)) return failed(INTEGRITY);
  }
  if (mark != StoreMark::InUse) {
    if (auto written = write_store_mark(marker, StoreMark::InUse); !written) return failed(written.error());
  }

  if (auto completed = complete_interrupted_key_rotations(*store_handle, root_key); !completed) {
    return failed(completed.error());
  }
  return UnlockedRepository(std::move(store_handle), root_key.clone());
}

void close_store(store::LocalStore& store, const std::filesystem::path& marker) {
  std::function<bool()> record;
  if (!marker.empty()) {
    record = [&marker] { return write_store_mark(marker, StoreMark::ClosedCleanly).has_value(); };
  }
  (void)store.close(record);
}

}  // namespace vl::spatial
