#pragma once
// What the migration commands share on top of the repository's frame (with_repository, mapped):
// the run as the page reads it, and the run read together with its sealed backup.
#include "vl/migration/records.hpp"

#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/frame.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/base/try.hpp"

#include <string_view>

namespace vl::migration {

using spatial::fail;
using spatial::mapped;
using spatial::Result;
using spatial::with_repository;

namespace detail {

// A run as the page reads it; a run that cannot be written is an integrity fault.
inline spatial::CommandAnswer answer_run(const store::MigrationRun& run) {
  std::string out;
  if (!write_migration_run(run, out)) return fail(spatial::INTEGRITY);
  return out;
}

// The owner's run and its sealed backup, read in that order; VALIDATION when either is missing.
struct BackedUpRun {
  store::MigrationRun run;
  store::MigrationBackupRow backup;
};
Result<BackedUpRun> read_backed_up_run(const spatial::UnlockedRepository& repository, std::string_view owner_id,
                                       std::string_view run_id);

}  // namespace detail
}  // namespace vl::migration
