// The migration's writes across full disks and failing reads and syncs: every failure is answered
// as an error, a fresh unlock afterwards finds the run either as it was or with the whole write
// done (never a backup without its stage, nor a stage without its backup, nor a project without
// its key or its run's step), whatever was answered is there, and the same request then succeeds.
#include "vl/test/migration/import.hpp"
#include "vl/test/migration/inventory.hpp"

#include "fault_vfs.hpp"

#include "backup.hpp"
#include "vl/migration/commands.hpp"

#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/home.hpp"
#include "vl/spatial/repository/root_key.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/fw/runtime.hpp"
#include "vl/json/reader.hpp"
#include "vl/store/zizav_ivevi_migration.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace fx = vl::migration::testing;
namespace mig = vl::migration;
namespace spatial = vl::spatial;
namespace store = vl::store;
using store::test::FaultAction;
using store::test::FaultOp;
using store::test::FaultPlan;
using store::test::FaultVfs;

// The owner, run id and time shared by every input builder and by find, so the run that find looks
// up is the one the operations wrote.
const std::string OWNER = "owner-1";
const std::string RUN = "run-1";
const std::string AT = "2026-03-01T10:00:00Z";

// A floor plan, a plan and a property value, with everything their import needs.
fx::ImportFixture import_fixture() {
  // The fixture's backup id "backup-1" is the id that backup_input and the rollback request name,
  // so the backup it stores is the one they refer to.
  fx::ImportFixture import;
  import.owner = OWNER;
  import.run_id = RUN;
  import.backup_id = "backup-1";
  import.stored("vl-vastu-plan", "[1,2]").stored("vl-vastu-property", "home");
  return import;
}

// The run is begun against the document's own inventory checksum, so the backup and item inputs
// built later from the same document match the run.
mig::MigrationBeginInput begin_input(const vl::json::Document& doc) {
  return {RUN, OWNER, std::string(doc["inventoryChecksum"].as_string()), 3, AT};
}
// The snapshot checksum is computed from the same document that is stored as the snapshot, so the
// store's check of snapshot against checksum passes unless a fault intervenes.
mig::MigrationBackupStoreInput backup_input(const vl::json::Document& doc) {
  return {"backup-1", OWNER, RUN, std::string(doc["inventoryChecksum"].as_string()), fx::snapshot_checksum(doc),
          doc,        AT};
}
// Records the plan source as PENDING under the checksum of sources[1]; find rebuilds the item's
// key from this same input through migration_item_checksum, so the two must change together.
mig::MigrationItemInput item_input(const vl::json::Document& doc) {
  return {OWNER,     RUN,          "vl-vastu-plan", std::string(doc["sources"][1]["sourceChecksum"].as_string()),
          "PENDING", std::nullopt, std::nullopt,    AT};
}

// What a fresh unlock finds of the run: its stage, whether its backup opens back to the
// inventory, and how many items it holds.
struct Found {
  // Left empty when no run is found, which is also the state the begin operation expects when its
  // write is absent.
  std::string stage;  // "" when there is no run
  // True only when the stored backup loads and checks against the run, not merely when a backup
  // row exists.
  bool backup = false;
  std::size_t items = 0;
  bool project = false;   // the project the run names is there, with its key
  bool revision = false;  // and holds its import revision as its head
  bool rolled_back = false;
  // The defaulted equality compares all six fields; the expected values in the operations table
  // omit trailing fields, which then compare as false or 0.
  bool operator==(const Found&) const = default;
};

// Spells out every field of a Found for the failure messages of the equality checks.
std::string describe(const Found& f) {
  return "stage '" + f.stage + "', backup " + (f.backup ? "yes" : "no") + ", items " + std::to_string(f.items) +
         ", project " + (f.project ? "yes" : "no") + ", revision " + (f.revision ? "yes" : "no") + ", rolled back " +
         (f.rolled_back ? "yes" : "no");
}

class MigrationDurability : public ::testing::Test {
protected:
  // The fault VFS instance is obtained before any state selects it by FaultVfs::NAME.
  MigrationDurability() : m_runtime(2) { FaultVfs::instance(); }

  // Each call builds a new state over the same home files; with faults set, the store's I/O goes
  // through the fault VFS, otherwise through the default one.
  std::unique_ptr<spatial::SpatialRepositoryState> state_for(const spatial::SpatialPaths& paths, bool faults) {
    auto state = std::make_unique<spatial::SpatialRepositoryState>(
        paths.database, paths.staging_dir, std::make_shared<spatial::RootKeyFileStore>(paths.root_key));
    if (faults) state->store_options.vfs = FaultVfs::NAME;
    return state;
  }
  // True when the unlock answers with a value rather than an error.
  bool unlock(spatial::SpatialRepositoryState& state) {
    return spatial::spatial_project_unlock(m_runtime, "main", state).has_value();
  }

  // Reopens the home without faults and reads back the run, its backup, its project with its key
  // envelope, its revision and its item, then locks again so the next state can unlock the same
  // home.
  Found find(const spatial::SpatialPaths& paths) {
    auto state = state_for(paths, false);
    EXPECT_TRUE(unlock(*state)) << "the repository opens after the failure";
    Found found;
    // A failed unlock, already recorded by the expectation above, yields an all-empty Found.
    if (!state->repository) return found;
    auto& repository = *state->repository;
    // The outer result is the read itself; the inner optional is absent when there is no such run,
    // which leaves stage empty.
    auto run = store::get_migration_run(*repository.store, OWNER, RUN);
    EXPECT_TRUE(run);
    if (run && *run) {
      found.stage = store::migration_stage_name((*run)->stage);
      found.rolled_back = (*run)->resolution == "ROLLED_BACK";
      auto backup = store::get_migration_backup(*repository.store, OWNER, RUN);
      EXPECT_TRUE(backup);
      if (backup && *backup) {
        auto loaded = mig::load_migration_backup(repository, OWNER, **run, **backup);
        EXPECT_TRUE(loaded) << "a stored backup opens and checks";
        found.backup = loaded.has_value();
      }
      // Project and revision are checked only when the run records a project id; otherwise both
      // stay false.
      if ((*run)->project_id) {
        auto project = store::load_migration_project(*repository.store, OWNER, RUN, (*run)->inventory_checksum,
                                                     *(*run)->project_id);
        auto envelope = store::load_migration_key_envelope(*repository.store, OWNER, RUN, (*run)->inventory_checksum,
                                                           *(*run)->project_id);
        EXPECT_TRUE(project && *project && envelope && *envelope) << "a recorded project is there with its key";
        found.project = project && *project && envelope && *envelope;
        // The revision counts only when the project's active revision number is 1 and the store
        // verifies the run's revision.
        found.revision = found.project && (*project)->active_revision_number == 1 &&
                         store::verify_migration_revision(*repository.store, OWNER, RUN).has_value();
      }
    }
    // The item is looked up whether or not a run was found, so a stray item would show up even
    // beside a missing run.
    auto item = store::get_migration_item(
        *repository.store, OWNER,
        store::migration_item_checksum(RUN, item_input(m_doc).source_key, item_input(m_doc).source_checksum));
    EXPECT_TRUE(item);
    found.items = item && *item ? 1 : 0;
    // Locking closes this state so that the retry and later finds can unlock the same files.
    EXPECT_TRUE(spatial::spatial_project_lock("main", *state));
    return found;
  }

  vl::test::TempDir m_dir;
  vl::fw::Runtime m_runtime;
  // m_import is declared before m_doc, so it is built before m_doc is initialised from its
  // inventory.
  fx::ImportFixture m_import = import_fixture();
  vl::json::Document m_doc = m_import.inventory();
};

TEST_F(MigrationDurability, EveryFailureIsAnErrorAndTheWriteIsWholeOrAbsent) {
  struct Operation {
    const char* name;
    std::function<void(spatial::SpatialRepositoryState&)> before;  // brings the run to where the write starts
    std::function<spatial::CommandAnswer(spatial::SpatialRepositoryState&)> run;
    Found without;  // the run when the write did not happen
    Found with;     // the run when it did
  };
  // The lambdas hold references to fixture members, which outlive every use within this test.
  const vl::json::Document& doc = m_doc;
  const auto begin = [&doc](spatial::SpatialRepositoryState& s) {
    return mig::spatial_migration_begin("main", s, begin_input(doc));
  };
  const auto backup = [&doc](spatial::SpatialRepositoryState& s) {
    return mig::spatial_migration_backup_store("main", s, backup_input(doc));
  };
  const auto item = [&doc](spatial::SpatialRepositoryState& s) {
    return mig::spatial_migration_item_record("main", s, item_input(doc));
  };
  const fx::ImportFixture& import = m_import;
  const auto create = [&import](spatial::SpatialRepositoryState& s) {
    return mig::spatial_migration_project_create(
        "main", s, vl::json::read_record<mig::MigrationProjectCreateInput>(import.project_create_input()).value());
  };
  const auto append = [&import](spatial::SpatialRepositoryState& s) {
    return mig::spatial_migration_revision_append(
        "main", s, vl::json::read_record<spatial::MigrationAccessInput>(import.access()).value(), import.revision());
  };
  // Names both the stage it leaves and the stage it moves to, so a run at any other stage does not
  // match.
  const auto advance = [&import](spatial::SpatialRepositoryState& s) {
    return mig::spatial_migration_stage_advance(
        "main", s,
        mig::MigrationStageAdvanceInput{OWNER, RUN, import.inventory_checksum(), store::MigrationStage::ProjectCreated,
                                        store::MigrationStage::RevisionsImported, std::nullopt, AT});
  };
  const auto rollback = [&import](spatial::SpatialRepositoryState& s) {
    return mig::spatial_migration_rollback(
        "main", s, mig::MigrationRollbackInput{OWNER, RUN, "backup-1", import.inventory_checksum(), AT});
  };
  // Each pair of expected states differs only in what the write changes: items 0 or 1 for the item
  // record, revision false or true for the append, and only rolled_back for the rollback, whose
  // stage stays BACKUP_COMPLETE.
  const Operation operations[] = {
      {"begin", [](auto&) {}, begin, {"", false, 0}, {"INVENTORIED", false, 0}},
      {"backup store",
       [&](auto& s) { ASSERT_TRUE(begin(s)); },
       backup,
       {"INVENTORIED", false, 0},
       {"BACKUP_COMPLETE", true, 0}},
      {"item record",
       [&](auto& s) {
         ASSERT_TRUE(begin(s));
         ASSERT_TRUE(backup(s));
       },
       item,
       {"BACKUP_COMPLETE", true, 0},
       {"BACKUP_COMPLETE", true, 1}},
      {"project create",
       [&](auto& s) {
         ASSERT_TRUE(begin(s));
         ASSERT_TRUE(backup(s));
       },
       create,
       {"BACKUP_COMPLETE", true, 0},
       {"PROJECT_CREATED", true, 0, true}},
      {"import revision append",
       [&](auto& s) {
         ASSERT_TRUE(begin(s));
         ASSERT_TRUE(backup(s));
         ASSERT_TRUE(create(s));
       },
       append,
       {"PROJECT_CREATED", true, 0, true, false},
       {"PROJECT_CREATED", true, 0, true, true}},
      {"stage advance",
       [&](auto& s) {
         ASSERT_TRUE(begin(s));
         ASSERT_TRUE(backup(s));
         ASSERT_TRUE(create(s));
         ASSERT_TRUE(append(s));
       },
       advance,
       {"PROJECT_CREATED", true, 0, true, true},
       {"REVISIONS_IMPORTED", true, 0, true, true}},
      {"rollback",
       [&](auto& s) {
         ASSERT_TRUE(begin(s));
         ASSERT_TRUE(backup(s));
       },
       rollback,
       {"BACKUP_COMPLETE", true, 0},
       {"BACKUP_COMPLETE", true, 0, false, false, true}},
  };
  // The nth value of 0 here is replaced by n on each attempt; only the full-disk kind is marked
  // sticky.
  const FaultPlan kinds[] = {
      {FaultOp::Write, 0, FaultAction::Full, store::test::FAULT_ALL_FILES, /*sticky=*/true},
      {FaultOp::Sync, 0, FaultAction::IoErr, store::test::FAULT_ALL_FILES, false},
      {FaultOp::Read, 0, FaultAction::IoErr, store::test::FAULT_ALL_FILES, false},
  };
  // round is bumped for every attempt, so each run-N directory is new; a template name reuses the
  // current value but has its own prefix, so it never collides.
  int round = 0;
  for (const Operation& op : operations) {
    // The home as the write finds it, made once and copied for every fault.
    const fs::path template_app = m_dir.path() / (std::string("template-") + std::to_string(round));
    // The template home is prepared and brought to the operation's start once, without faults,
    // then locked so its files can be copied.
    auto template_paths = spatial::prepare_spatial_home(template_app);
    ASSERT_TRUE(template_paths);
    {
      auto state = state_for(*template_paths, false);
      ASSERT_TRUE(unlock(*state));
      op.before(*state);
      ASSERT_TRUE(spatial::spatial_project_lock("main", *state));
    }
    for (const FaultPlan& kind : kinds) {
      int refused = 0;
      // n walks 1 to 24 one by one, then 27, 30 and so on; the loop ends when the plan at n
      // injects nothing, meaning the operation never reached the nth call, or once n passes 400.
      for (std::uint64_t n = 1;; n += (n < 24 ? 1 : 3)) {
        SCOPED_TRACE(std::string(op.name) + ", fault kind " + std::to_string(static_cast<int>(kind.op)) + " at " +
                     std::to_string(n));
        const fs::path app = m_dir.path() / ("run-" + std::to_string(++round));
        // Every attempt starts from an identical copy of the template, so no attempt sees what an
        // earlier fault left behind.
        fs::copy(template_app, app, fs::copy_options::recursive);
        const spatial::SpatialPaths paths = spatial::spatial_paths_for(app);
        bool injected = false;
        bool answered = false;
        {
          auto state = state_for(paths, true);
          // The unlock happens before arming, so only the operation's own I/O is counted toward
          // the nth call.
          ASSERT_TRUE(unlock(*state));
          FaultPlan plan = kind;
          plan.nth = n;
          FaultVfs::instance().arm(plan);
          auto answer = op.run(*state);
          // The injection count is read before disarm.
          injected = FaultVfs::instance().injected() > 0;
          FaultVfs::instance().disarm();
          answered = answer.has_value();
          // A refusal is accepted only when a fault was injected, and it must be answered as an
          // integrity error.
          if (!answer) {
            ++refused;
            EXPECT_TRUE(injected) << "only an injected fault may refuse it";
            EXPECT_EQ(answer.error(), spatial::INTEGRITY);
          }
          (void)spatial::spatial_project_lock("main", *state);
        }
        // An error after the commit (the answer's own read failing) may leave the write done.
        const Found found = find(paths);
        // An answered request must have left the write whole; a refused one may have left the home
        // either before or after the write.
        if (answered) {
          EXPECT_EQ(found, op.with) << describe(found);
        } else {
          EXPECT_TRUE(found == op.with || found == op.without) << describe(found);
        }
        // Nothing half-done stands in the way of the same request.
        {
          // The same request, repeated without faults, must now succeed, whether it performs the
          // write or meets it already done.
          auto state = state_for(paths, false);
          ASSERT_TRUE(unlock(*state));
          EXPECT_TRUE(op.run(*state)) << "the request again, without faults";
          (void)spatial::spatial_project_lock("main", *state);
        }
        // After the retry the run must stand at the stage the completed write gives.
        EXPECT_EQ(find(paths).stage, op.with.stage);
        fs::remove_all(app);
        // The attempt directory is removed above before this check, so large values of n do not
        // pile up copies.
        if (!injected || n > 400) break;
      }
      // Only the full-disk kind is required to refuse at least once across all n; the sync and
      // read kinds are judged only by what they leave behind.
      if (kind.op == FaultOp::Write) {
        EXPECT_GT(refused, 0) << op.name << ": a full disk must reach it";
      }
    }
  }
}

}  // namespace
