// The two recovery commands in-process, where the test can hold what the page cannot: the recovery
// guard (held by another recovery operation, both commands fail at once instead of waiting) and the
// repository's lock (held for writing, the import still finishes: it never takes it).
#include "vl/test/migration/import.hpp"

#include "vl/migration/commands.hpp"
#include "vl/migration/records.hpp"

#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/home.hpp"
#include "vl/spatial/repository/root_key.hpp"
#include "vl/spatial/repository/state.hpp"

#include "vl/fw/runtime.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/record.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace {

namespace fx = vl::migration::testing;
namespace mig = vl::migration;
namespace spatial = vl::spatial;
using vl::crypto::SecretBytes;

const std::string PASSPHRASE = "correct horse battery";

class RecoveryCommands : public ::testing::Test {
protected:
  RecoveryCommands() : m_runtime(2) {}

  void SetUp() override {
    auto paths = spatial::prepare_spatial_home(m_dir.path() / "app");
    ASSERT_TRUE(paths);
    m_state = std::make_unique<spatial::SpatialRepositoryState>(
        paths->database, paths->staging_dir, std::make_shared<spatial::RootKeyFileStore>(paths->root_key));
    ASSERT_TRUE(spatial::spatial_project_unlock(m_runtime, "main", *m_state));
    ASSERT_TRUE(mig::spatial_migration_begin(
        "main", *m_state, vl::json::read_record<mig::MigrationBeginInput>(m_import.begin_input()).value()));
    ASSERT_TRUE(mig::spatial_migration_backup_store(
        "main", *m_state, vl::json::read_record<mig::MigrationBackupStoreInput>(m_import.backup_input()).value()));
  }

  spatial::CommandAnswer export_run() {
    return mig::spatial_migration_recovery_export(m_runtime, "main", *m_state, m_import.owner, m_import.run_id,
                                                  SecretBytes::from_text(PASSPHRASE));
  }
  spatial::CommandAnswer import_envelope(const mig::MigrationRecoveryEnvelope& envelope) {
    return mig::spatial_migration_recovery_import(m_runtime, "main", *m_state, SecretBytes::from_text(PASSPHRASE),
                                                  envelope, m_import.owner, m_import.run_id, m_import.backup_id,
                                                  m_import.inventory_checksum());
  }
  mig::MigrationRecoveryEnvelope exported() {
    auto answer = export_run();
    EXPECT_TRUE(answer);
    return vl::json::read_record<mig::MigrationRecoveryEnvelope>(vl::json::read_json(answer.value()).value()).value();
  }

  vl::test::TempDir m_dir;
  vl::fw::Runtime m_runtime;
  std::unique_ptr<spatial::SpatialRepositoryState> m_state;
  fx::ImportFixture m_import;
};

TEST_F(RecoveryCommands, AHeldGuardFailsBothAtOnce) {
  const auto envelope = exported();
  m_state->recovery_guard->lock();
  EXPECT_EQ(export_run().error(), spatial::RECOVERY_FAILED);
  EXPECT_EQ(import_envelope(envelope).error(), spatial::RECOVERY_FAILED);
  m_state->recovery_guard->unlock();
  EXPECT_TRUE(import_envelope(envelope));
  EXPECT_TRUE(export_run());
  // Each released the guard when its work ended.
  EXPECT_TRUE(m_state->recovery_guard->try_lock());
  m_state->recovery_guard->unlock();
}

TEST_F(RecoveryCommands, TheImportNeverTakesTheRepositorysLock) {
  const auto envelope = exported();
  // Held for writing, as a lock or unlock in progress holds it: an import that took it would wait.
  std::unique_lock writer(m_state->lock);
  auto imported = std::async(std::launch::async, [&] { return import_envelope(envelope); });
  ASSERT_EQ(imported.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto answer = imported.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(vl::json::read_json(*answer).value()["snapshot"], m_import.inventory());
}

}  // namespace
