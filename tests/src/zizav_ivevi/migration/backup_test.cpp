// A run's sealed backup: sealed once, reopened and re-verified against the run every time it is
// loaded, and compared with a repeated store request. Every stored byte and every binding that
// does not hold is INTEGRITY; only the very request that wrote a backup matches it.
#include "vl/test/migration/inventory.hpp"

#include "backup.hpp"
#include "vl/migration/catalogue.hpp"

#include "vl/spatial/canonical.hpp"
#include "vl/spatial/sealing.hpp"

#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

namespace mig = vl::migration;
namespace fx = vl::migration::testing;
namespace spatial = vl::spatial;
namespace store = vl::store;
using vl::crypto::SecretBytes;
using vl::json::Document;

// The identities the fixture seals under; the tampering cases swap each of them to show that a
// load refuses a backup opened under any other.
const std::string OWNER = "owner-1";
const std::string RUN = "run-1";

// A 32-byte key made of one repeated byte; seed 7 keys the fixture's repository and seed 8 gives
// the different key of the "another root key" case.
SecretBytes key_of(std::uint8_t seed) { return SecretBytes(std::vector<std::uint8_t>(32, seed)); }

// Borrows the string's bytes without copying, so the span is only usable while the string it views
// is alive.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An inventory of two present sources, as a page would send it.
Document inventory() {
  // Two stored values, so the run below records a source count of 2; the catalogue fixes their
  // order, not the order of these calls.
  return fx::InventoryFixture()
      .stored(mig::PLAN_KEY, R"({"walls":[1.5,2]})")
      .stored(mig::PROPERTY_KEY, "home")
      .document();
}

class Backup : public ::testing::Test {
protected:
  // Members are initialised in declaration order, so the key and the document exist before the
  // body reads the document's inventoryChecksum.
  Backup() : m_repository(nullptr, key_of(7)), m_document(inventory()) {
    // The run takes its inventory checksum from the document itself and counts its 2 sources; the
    // case that sets source_count to 3 shows that a load checks this count.
    m_run = store::MigrationRun{RUN,
                                OWNER,
                                std::nullopt,
                                std::string(m_document["inventoryChecksum"].as_string()),
                                2,
                                store::MigrationStage::BackupComplete,
                                "ACTIVE",
                                std::nullopt,
                                "2026-01-01T00:00:00Z",
                                "2026-01-02T00:00:00Z"};
    // Sealed only after m_run is filled, because the seal binds m_run's inventory checksum.
    m_row = seal(fx::canonical(m_document), m_run.inventory_checksum);
  }

  // The plaintext sealed for the run as the backup store seals it.
  store::MigrationBackupRow seal(const std::string& plaintext, const std::string& inventory_checksum,
                                 const std::string& owner = OWNER, const std::string& run = RUN) const {
    // Owner, run and inventory checksum go into the seal together with the plaintext; the
    // tampering cases show that changing any one of them later makes the load refuse.
    auto sealed = spatial::seal_backup_snapshot(m_repository.root_key.span(), owner, run, inventory_checksum,
                                                bytes_of(plaintext));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(sealed);
    // Whatever owner or run was sealed, the row's id and run columns always hold "backup-1" and
    // RUN, so a misbound seal still looks like this run's row.
    return store::MigrationBackupRow{"backup-1",
                                     RUN,
                                     1,
                                     "AES-256-GCM",
                                     {sealed->nonce.begin(), sealed->nonce.end()},
                                     sealed->ciphertext,
                                     sealed->checksum,
                                     "2026-01-02T00:00:00Z",
                                     "2026-01-02T00:00:00Z"};
  }

  // The request that wrote m_row: the same backup id, owner, run, checksum and snapshot, and the
  // same time as the row's.
  mig::MigrationBackupStoreInput request() const {
    return mig::MigrationBackupStoreInput{"backup-1",
                                          OWNER,
                                          RUN,
                                          m_run.inventory_checksum,
                                          fx::snapshot_checksum(m_document),
                                          m_document,
                                          "2026-01-02T00:00:00Z"};
  }

  spatial::UnlockedRepository m_repository;
  Document m_document;
  store::MigrationRun m_run;
  store::MigrationBackupRow m_row;
};

TEST_F(Backup, SealsFreshAndOpensBackToTheInventory) {
  // The untouched fixture has to open; every case in the next test changes exactly one of these
  // four inputs.
  auto loaded = mig::load_migration_backup(m_repository, OWNER, m_run, m_row);
  ASSERT_TRUE(loaded) << loaded.error().code_name();
  EXPECT_EQ(loaded->snapshot, m_document);
  EXPECT_EQ(loaded->snapshot_checksum, fx::snapshot_checksum(m_document));
  EXPECT_EQ(loaded->inventory.inventory_checksum, m_run.inventory_checksum);
  ASSERT_EQ(loaded->inventory.present_sources.size(), 2u);
  // Present sources come in catalogue order, so the property value "home" is at index 1 here even
  // though it was stored second.
  EXPECT_EQ(loaded->inventory.present_sources[1].payload, Document("home"));

  // The ciphertext is the plaintext and its tag, under a new nonce for every seal.
  EXPECT_EQ(m_row.ciphertext.size(), fx::canonical(m_document).size() + 16);
  // The checksum column is the hex SHA-256 of the stored ciphertext, tag included.
  EXPECT_EQ(m_row.checksum,
            fx::sha256_hex({reinterpret_cast<const char*>(m_row.ciphertext.data()), m_row.ciphertext.size()}));
  // Sealing the same plaintext again picks a fresh nonce, so both the nonce and the ciphertext
  // have to differ.
  const store::MigrationBackupRow again = seal(fx::canonical(m_document), m_run.inventory_checksum);
  EXPECT_NE(again.nonce, m_row.nonce);
  EXPECT_NE(again.ciphertext, m_row.ciphertext);
}

TEST_F(Backup, ATamperedOrMisboundBackupIsIntegrity) {
  struct Case {
    const char* name;
    std::function<void(store::MigrationBackupRow&, store::MigrationRun&, std::string& owner,
                       spatial::UnlockedRepository*& repository)>
        edit;
  };
  spatial::UnlockedRepository other_key(nullptr, key_of(8));
  // Recomputes the checksum column after an edit, so the load cannot refuse on the column and must
  // refuse on authentication instead.
  const auto rehash = [](store::MigrationBackupRow& row) {
    row.checksum = fx::sha256_hex({reinterpret_cast<const char*>(row.ciphertext.data()), row.ciphertext.size()});
  };
  // Captured here so that cases which reseal a new plaintext keep the run's correct binding and
  // vary only the content.
  const std::string canonical = fx::canonical(m_document);
  const std::string checksum = m_run.inventory_checksum;
  const Case cases[] = {
      {"a ciphertext byte, checksum kept", [](auto& row, auto&, auto&, auto*&) { row.ciphertext[5] ^= 1; }},
      {"a ciphertext byte, checksum matching it",
       [&](auto& row, auto&, auto&, auto*&) {
         row.ciphertext[5] ^= 1;
         rehash(row);
       }},
      {"a tag byte, checksum matching it",
       [&](auto& row, auto&, auto&, auto*&) {
         // By the size check above, the last 16 bytes are the tag; flipping the top bit of its
         // final byte changes only the tag.
         row.ciphertext.back() ^= 0x80;
         rehash(row);
       }},
      {"the checksum column",
       [](auto& row, auto&, auto&, auto*&) { row.checksum[0] = row.checksum[0] == 'a' ? 'b' : 'a'; }},
      {"a nonce byte", [](auto& row, auto&, auto&, auto*&) { row.nonce[0] ^= 1; }},
      {"a nonce of 11 bytes", [](auto& row, auto&, auto&, auto*&) { row.nonce.pop_back(); }},
      {"another owner in the associated data", [](auto&, auto&, auto& owner, auto*&) { owner = "owner-2"; }},
      {"another run in the associated data", [](auto&, auto& run, auto&, auto*&) { run.id = "run-2"; }},
      {"another inventory checksum in the associated data",
       [](auto&, auto& run, auto&, auto*&) { run.inventory_checksum = std::string(64, 'f'); }},
      {"another root key", [&](auto&, auto&, auto&, auto*& repository) { repository = &other_key; }},
      {"a plaintext that is not JSON", [&](auto& row, auto&, auto&, auto*&) { row = seal("{\"kind\":", checksum); }},
      {"a plaintext that is not canonical",
       [&](auto& row, auto&, auto&, auto*&) { row = seal(" " + canonical, checksum); }},
      {"a plaintext the inventory check refuses",
       [&](auto& row, auto&, auto&, auto*&) { row = seal(R"({"kind":"other"})", checksum); }},
      {"an inventory of another checksum sealed for this run",
       [&](auto& row, auto&, auto&, auto*&) {
         row = seal(fx::canonical(fx::InventoryFixture().document()), checksum);
       }},
      {"a run with another source count", [](auto&, auto& run, auto&, auto*&) { run.source_count = 3; }},
  };
  // Each case starts from fresh copies, so no edit carries over into the next case.
  for (const Case& c : cases) {
    store::MigrationBackupRow row = m_row;
    store::MigrationRun run = m_run;
    std::string owner = OWNER;
    // A pointer lets the root-key case swap the whole repository without copying it.
    spatial::UnlockedRepository* repository = &m_repository;
    c.edit(row, run, owner, repository);
    auto loaded = mig::load_migration_backup(*repository, owner, run, row);
    ASSERT_FALSE(loaded) << c.name;
    // Every kind of damage, cryptographic or content, has to come back as INTEGRITY and never as
    // any other error.
    EXPECT_EQ(loaded.error(), spatial::INTEGRITY) << c.name;
  }
}

TEST_F(Backup, OnlyTheRequestThatWroteItMatchesIt) {
  struct Case {
    const char* name;
    std::function<void(mig::MigrationBackupStoreInput&)> edit;
    bool matches;
  };
  // Only the unchanged request answers true; the other cases open the row but compare unequal, so
  // they succeed with false.
  const Case cases[] = {
      {"the same request", [](auto&) {}, true},
      {"another backup id", [](auto& in) { in.backup_id = "backup-2"; }, false},
      {"another time", [](auto& in) { in.created_at = "2026-01-02T00:00:01Z"; }, false},
      {"the version written as 1.0 in the snapshot",
       [](auto& in) {
         // The expected false shows that rewriting /version as the double 1.0 counts as a
         // different snapshot.
         Document changed = in.snapshot;
         ASSERT_TRUE(changed.set("/version", 1.0));
         in.snapshot = changed;
       },
       false},
      {"another snapshot checksum", [](auto& in) { in.snapshot_checksum = std::string(64, '0'); }, false},
  };
  for (const Case& c : cases) {
    mig::MigrationBackupStoreInput in = request();
    c.edit(in);
    // The answer is an expected bool: an error means the row could not be opened, and a value says
    // whether it matches.
    auto matches = mig::stored_backup_matches_input(m_repository.root_key.span(), in, m_row);
    ASSERT_TRUE(matches) << c.name;
    EXPECT_EQ(*matches, c.matches) << c.name;
  }
  // What cannot be opened under the request's owner, run and checksum is no answer at all.
  for (const auto& edit : std::initializer_list<std::function<void(mig::MigrationBackupStoreInput&)>>{
           [](auto& in) { in.owner_id = "owner-2"; }, [](auto& in) { in.run_id = "run-2"; },
           [](auto& in) { in.inventory_checksum = std::string(64, 'f'); }}) {
    // Owner, run and inventory checksum are the seal's binding, so changing any of them makes the
    // row unopenable and the answer an error instead of false.
    mig::MigrationBackupStoreInput in = request();
    edit(in);
    auto refused = mig::stored_backup_matches_input(m_repository.root_key.span(), in, m_row);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), spatial::INTEGRITY);
  }
  // Damage to the ciphertext also fails before any comparison is made.
  store::MigrationBackupRow damaged = m_row;
  damaged.ciphertext[0] ^= 1;
  EXPECT_EQ(mig::stored_backup_matches_input(m_repository.root_key.span(), request(), damaged).error(),
            spatial::INTEGRITY);
}

}  // namespace
