// Key rotations that an earlier run left half done are completed by the next unlock, one at a time,
// and only when the rotation is the plain next step and its target key opens.
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/home.hpp"
#include "vl/spatial/sealing.hpp"

#include "store_internals.hpp"
#include "vl/test/temp_dir.hpp"

#include "vl/crypto/aead.hpp"
#include "vl/crypto/random.hpp"
#include "vl/store/zizav_ivevi.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vl::spatial {
namespace {

using vl::test::TempDir;

// Unlike the repository fixture, this one does not unlock in its setup, because arrange unlocks,
// plants the rows and then the test relocks.
class UnlockRotation : public ::testing::Test {
protected:
  UnlockRotation() : m_runtime(2) { fresh_home(); }

  void fresh_home() {
    // The state is released before the old temporary folder is replaced, so nothing still holds
    // files in a folder that is being deleted.
    m_state.reset();
    m_dir = std::make_unique<TempDir>();
    auto prepared = prepare_spatial_home(m_dir->path() / "app");
    if (!prepared) throw std::runtime_error("home not prepared");
    m_state = std::make_unique<SpatialRepositoryState>(prepared->database, prepared->staging_dir,
                                                       std::make_shared<RootKeyFileStore>(prepared->root_key));
  }

  CommandAnswer unlock() { return spatial_project_unlock(m_runtime, "main", *m_state); }
  store::LocalStore& store() { return *m_state->repository->store; }

  // A project key sealed for `version` under the given root key (the wrapping of key version 1
  // with another version number in its associated data).
  store::KeyEnvelopeRow envelope(std::string_view project, std::int64_t version, std::span<const std::uint8_t> root_key,
                                 std::string created_at) {
    // The project key is wrapped under a key derived from the root key for this one purpose, as
    // the repository itself wraps project keys.
    auto wrapping_key = derive_purpose_key(root_key, labels::PROJECT_KEY_WRAP_PURPOSE).value();
    std::vector<std::uint8_t> nonce(12);
    std::vector<std::uint8_t> project_key(32);
    EXPECT_TRUE(crypto::fill_random(nonce));
    EXPECT_TRUE(crypto::fill_random(project_key));
    auto aad = encode_aad({as_bytes(labels::PROJECT_KEY_AAD), be32(1), as_bytes(project),
                           be64(static_cast<std::uint64_t>(version))})
                   .value();
    auto sealed = crypto::aes256gcm_seal(wrapping_key.span(), nonce, aad, project_key).value();
    // The row pairs the random nonce with the sealed key; both are needed to open it again.
    return store::KeyEnvelopeRow{std::string(project), version, "AES-256-GCM", nonce, sealed, std::move(created_at)};
  }

  // A project with envelope 1 current, further envelopes not current, and one rotation row.
  void arrange(std::int64_t from, std::int64_t target, const char* phase, bool target_opens = true) {
    // The first unlock creates the root key and database, so the rows below can be written through
    // an open store.
    ASSERT_TRUE(unlock());
    const auto root = m_state->repository->root_key.clone();
    // A 32-byte key other than the repository's, used to seal a target envelope that the real root
    // key cannot open.
    const auto other_root = crypto::SecretBytes::from_text(std::string(32, 'o'));
    store::NewProject project{"p-1",         "owner-1", std::nullopt, "P",
                              "residential", "en",      "metre",      "2026-01-01T00:00:00Z"};
    auto writer = store().lock_writer();
    ASSERT_TRUE(store::insert_project(writer.connection(), project));
    ASSERT_TRUE(
        store::insert_key_envelope(writer.connection(), envelope("p-1", 1, root.span(), "2026-01-01T00:00:00Z")));
    // Every version from 2 up to the target is inserted as not current. With a target of 3,
    // version 2 exists too and the rotation skips it.
    for (std::int64_t version = 2; version <= target; ++version) {
      auto row = envelope("p-1", version, (version == target && !target_opens) ? other_root.span() : root.span(),
                          "2026-02-0" + std::to_string(version) + "T00:00:00Z");
      ASSERT_TRUE(writer->execute(
          "INSERT INTO spatial_project_key_envelopes (project_id, key_version, wrapping_algorithm, nonce, "
          "ciphertext, is_current, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)",
          {std::string_view(row.project_id), row.key_version, std::string_view(row.wrapping_algorithm),
           store::blob(row.nonce), store::blob(row.ciphertext), std::string_view(row.created_at)}));
    }
    // The insert lists no columns, so the values follow the table's column order: project, source
    // version, target version, phase, then two timestamps.
    ASSERT_TRUE(
        writer->execute("INSERT INTO spatial_project_key_rotations VALUES ('p-1', ?1, ?2, ?3, '2026-02-01T00:00:00Z', "
                        "'2026-02-01T00:00:00Z')",
                        {from, target, std::string_view(phase)}));
  }

  void relock() { ASSERT_TRUE(spatial_project_lock("main", *m_state)); }

  // Phase and update time are joined into one text, so a single comparison checks both; the table
  // is expected to hold exactly one rotation.
  std::string phase() {
    auto writer = store().lock_writer();
    return writer
        ->query_one("SELECT phase || ' ' || updated_at FROM spatial_project_key_rotations", {}, store::map_text)
        .value();
  }
  std::int64_t current_version() {
    auto writer = store().lock_writer();
    // A project with no current envelope reads as version 0.
    return store::select_current_key_version(writer.connection(), "owner-1", "p-1").value().value_or(0);
  }

  std::unique_ptr<TempDir> m_dir;
  fw::Runtime m_runtime;
  std::unique_ptr<SpatialRepositoryState> m_state;
};

TEST_F(UnlockRotation, PreparedRotationIsCompletedOnUnlock) {
  arrange(1, 2, "PREPARED");
  relock();
  // Unlock finishes the prepared rotation as part of opening, so the answer is still a plain
  // unlocked state.
  ASSERT_EQ(unlock().value(), R"({"state":"UNLOCKED"})");
  EXPECT_EQ(current_version(), 2);
  // The target of version 2 was created on day 2, so the rotation row takes its update time from
  // that envelope.
  EXPECT_EQ(phase(), "COMPLETE 2026-02-02T00:00:00Z") << "updated_at is the target envelope's creation time";
  auto writer = store().lock_writer();
  EXPECT_EQ(writer
                ->query_one("SELECT is_current FROM spatial_project_key_envelopes WHERE key_version = 1", {},
                            store::map_int64)
                .value(),
            0);
}

TEST_F(UnlockRotation, RotationsThatAreNotThePlainNextStepStopEveryUnlock) {
  struct Case {
    std::int64_t from;
    std::int64_t target;
    const char* phase;
    bool target_opens;
  };
  // Four cases are refused: two with the phase already past PREPARED, one whose target jumps over
  // version 2, and one whose target opens only under another root key.
  for (const Case& c : {Case{1, 2, "VERIFIED", true}, Case{1, 2, "REWRAPPING", true}, Case{1, 3, "PREPARED", true},
                        Case{1, 2, "PREPARED", false}}) {
    SCOPED_TRACE(std::string(c.phase) + " " + std::to_string(c.target) + (c.target_opens ? "" : " sealed elsewhere"));
    // Each case needs its own home, since arrange inserts a project and rotation that would clash
    // with an earlier case.
    fresh_home();
    arrange(c.from, c.target, c.phase, c.target_opens);
    relock();
    // The second attempt shows the failure leaves nothing behind that a retry could get past.
    for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(unlock().error(), INTEGRITY);
    EXPECT_EQ(spatial_repository_status("main", *m_state).value(), R"({"state":"LOCKED"})");
  }
}

}  // namespace
}  // namespace vl::spatial
