#include "vl/spatial/repository/commands.hpp"

#include "fs.hpp"
#include "marker.hpp"
#include "open.hpp"
#include "vl/fw/run_blocking.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/frame.hpp"
#include "vl/spatial/repository/limits.hpp"

#include "vl/base/try.hpp"

#include <cerrno>
#include <mutex>
#include <optional>

#include <sys/stat.h>

namespace vl::spatial {

namespace {

// Whether the database exists, judged by its status following links. Only "does not exist" means
// no database: any other failure to look (a folder without search permission, an I/O error) must
// not mint a new root key beside a database that may well be there.
std::expected<bool, SpatialRepositoryError> database_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(LOCKED);
}

}  // namespace

fw::Answer to_answer(CommandAnswer&& answer) {
  if (answer) return fw::answer_value(std::move(*answer));
  return fw::answer_error(write_repository_error(answer.error()));
}

std::string locked_refusal() { return write_repository_error(LOCKED); }

CommandAnswer spatial_repository_status(fw::CallerWindow, SpatialRepositoryState& state) {
  ReadSlot slot(state);
  return write_repository_state(slot.repository() != nullptr);
}

CommandAnswer spatial_project_unlock(fw::Runtime& runtime, fw::CallerWindow, SpatialRepositoryState& state) {
  std::unique_lock slot(state.lock);
  if (state.repository) return write_repository_state(true);

  VL_TRY(remove_stale_staging_entries(state.temporary_dir));
  const bool exists = VL_TRY(database_exists(state.database_path));
  // A key write that failed or was cut short left its temporary file; it never became the key.
  state.root_keys->discard_stale_temporary();

  auto root_key =
      fw::run_blocking(runtime, [keys = state.root_keys, exists] { return get_or_create_root_key(*keys, exists); });
  if (!root_key) return std::unexpected(LOCKED);
  const crypto::SecretBytes key = VL_TRY(std::move(*root_key));

  auto opened = VL_TRY(open_spatial_repository(runtime, state, key));
  state.repository.emplace(std::move(opened));
  return write_repository_state(true);
}

namespace {

// Takes the open repository out of the slot and ends its store in order (pool, checkpoint into the
// database file, the clean end recorded in the marker, writer); the key is wiped with it. The
// caller holds the slot for writing. The repository is locked whatever the checkpoint did: one
// that another program's read snapshot or a full disk cut short leaves every frame it could not
// copy in the log, keeps the log file and records no clean end, and the next unlock reads the
// database with its log, whole. So the lock has done all it was asked, and says so.
void close_repository_locked(SpatialRepositoryState& state) {
  if (!state.repository) return;
  UnlockedRepository repository = std::move(*state.repository);
  state.repository.reset();
  close_store(*repository.store, initialised_marker_path_for(state.database_path));
}

}  // namespace

CommandAnswer spatial_project_lock(fw::CallerWindow, SpatialRepositoryState& state) {
  std::unique_lock slot(state.lock);
  // Closing the store and wiping the key happen here, while no reader can hold either.
  close_repository_locked(state);
  VL_TRY(remove_stale_staging_entries(state.temporary_dir));
  return write_repository_state(false);
}

void close_repository_on_exit(SpatialRepositoryState& state) {
  // Waits for the commands still holding the slot; none of them waits for the main thread.
  std::unique_lock slot(state.lock);
  close_repository_locked(state);
}

}  // namespace vl::spatial
