/*
 * Tests the passphrase-protected export and import of the repository's root key. Each test starts
 * from the fixture's unlocked repository. Export and import go through the shared m_state, and an
 * exported answer is parsed into a RecoveryEnvelope that later imports replay or alter. The cases
 * cover a round trip after the key file is lost, fresh randomness per export, refusal of a wrong
 * passphrase or altered envelope, byte limits on the passphrase, and cheap refusal of malformed
 * envelopes. They also cover import only into a locked repository whose own database exists, and
 * the recovery guard that lets one derivation run at a time.
 */
#include "vl/spatial/repository/recovery.hpp"
#include "vl/spatial/repository/errors.hpp"

#include "repository_fixture.hpp"

#include "answers.hpp"
#include "vl/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace vl::spatial {
namespace {

namespace fs = std::filesystem;
using testing::RepositoryFixture;
using vl::test::read_file;

using testing::PASSPHRASE;

class RecoveryTest : public RepositoryFixture {
protected:
  CommandAnswer export_with(const std::string& passphrase) {
    return spatial_recovery_export(m_runtime, "main", *m_state, crypto::SecretBytes::from_text(passphrase));
  }
  CommandAnswer import_with(const std::string& passphrase, const RecoveryEnvelope& envelope) {
    return spatial_recovery_import(m_runtime, "main", *m_state, crypto::SecretBytes::from_text(passphrase), envelope);
  }
  // Throws instead of asserting because gtest ASSERT macros only work in functions returning void,
  // and this one returns the envelope.
  RecoveryEnvelope exported(const std::string& passphrase = PASSPHRASE) {
    auto answer = export_with(passphrase);
    if (!answer) throw std::runtime_error("export failed");
    auto envelope = read_recovery_envelope(value_of(answer));
    if (!envelope) throw std::runtime_error("export is not an envelope");
    return *envelope;
  }
};

TEST_F(RecoveryTest, ExportThenImportAfterTheKeyFileIsLost) {
  // The key bytes are captured first so the import can be shown to restore the identical key, not
  // a new one.
  const std::string key = read_file(m_paths.root_key);
  auto answer = export_with(PASSPHRASE);
  ASSERT_TRUE(answer);
  auto value = value_of(answer);
  // Members in declaration order, with the fixed parameters.
  EXPECT_TRUE(answer->starts_with(
      R"({"version":1,"kdf":{"algorithm":"ARGON2ID","memoryKib":65536,"iterations":3,"parallelism":1},"salt":")"))
      << *answer;
  // In base64, 24 characters carry 16 bytes (two of them padding) and 16 characters carry 12
  // bytes. These are the salt and nonce sizes the malformed-envelope cases below pin down.
  EXPECT_EQ(value["salt"].as_string().size(), 24u);
  EXPECT_EQ(value["nonce"].as_string().size(), 16u);
  EXPECT_EQ(value["ciphertext"].as_string().size(), 76u);
  auto envelope = read_recovery_envelope(value).value();

  // With the key file gone, unlock cannot open the database and answers LOCKED rather than minting
  // a new key.
  ASSERT_TRUE(lock());
  fs::remove(m_paths.root_key);
  EXPECT_EQ(unlock().error(), LOCKED);

  EXPECT_EQ(import_with(PASSPHRASE, envelope).value(), R"({"state":"UNLOCKED"})");
  EXPECT_EQ(read_file(m_paths.root_key), key);
  // The restored key file must be private to its owner, as a first unlock would leave it.
  EXPECT_EQ(vl::test::mode_of(m_paths.root_key), 0600u);
  EXPECT_EQ(spatial_repository_status("main", *m_state).value(), R"({"state":"UNLOCKED"})");
}

TEST_F(RecoveryTest, EachExportIsFresh) {
  auto first = exported();
  auto second = exported();
  // Salt and nonce are drawn anew for each export, so even with the same key and passphrase no two
  // envelopes share their ciphertext.
  EXPECT_NE(first.salt, second.salt);
  EXPECT_NE(first.nonce, second.nonce);
  EXPECT_NE(first.ciphertext, second.ciphertext);
}

TEST_F(RecoveryTest, WrongPassphraseOrAlteredEnvelopeImportsNothing) {
  auto envelope = exported();
  ASSERT_TRUE(lock());
  // Read after locking so the later comparison shows that neither refused import rewrote the key
  // file.
  const std::string key = read_file(m_paths.root_key);

  EXPECT_EQ(import_with("correct horse batterz", envelope).error(), RECOVERY_FAILED);
  auto altered = envelope;
  auto bytes = crypto::decode_base64(altered.ciphertext).value();
  // Flipping a single bit of the ciphertext must break authentication, giving the same error as a
  // wrong passphrase.
  bytes[0] ^= 1;
  altered.ciphertext = crypto::encode_base64(bytes);
  EXPECT_EQ(import_with(PASSPHRASE, altered).error(), RECOVERY_FAILED);

  EXPECT_EQ(read_file(m_paths.root_key), key);
  // A failed import leaves the repository locked; it never unlocks half way.
  EXPECT_EQ(spatial_repository_status("main", *m_state).value(), R"({"state":"LOCKED"})");
}

TEST_F(RecoveryTest, PassphraseLengthCountsBytes) {
  // 12 and 1024 bytes pass; 11 and 1025 do not. Four 3-byte characters are 12 bytes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(11, 'p'), false},   {std::string(12, 'p'), true},       {std::string(1024, 'p'), true},
      {std::string(1025, 'p'), false}, {"\u20ac\u20ac\u20ac\u20ac", true}, {"\u20ac\u20ac\u20ac", false},
  };
  for (const auto& [passphrase, accepted] : cases) {
    // The trace shows the byte size, which is what the limits count, not the character count.
    SCOPED_TRACE(passphrase.size());
    auto answer = export_with(passphrase);
    EXPECT_EQ(answer.has_value(), accepted);
    // Every refusal carries the one recovery error code, whatever the length problem was.
    if (!answer) {
      EXPECT_EQ(answer.error(), RECOVERY_FAILED);
    }
  }
}

TEST_F(RecoveryTest, MalformedEnvelopesAreRefusedBeforeAnyDerivation) {
  auto good = exported();
  ASSERT_TRUE(lock());
  // The key is removed so that any import which wrongly got through would be seen by the file
  // reappearing.
  fs::remove(m_paths.root_key);

  std::vector<std::pair<const char*, RecoveryEnvelope>> cases;
  // Each case is a copy of the good envelope with one field changed, so each refusal has a single
  // cause.
  auto add = [&](const char* name, auto change) {
    RecoveryEnvelope envelope = good;
    change(envelope);
    cases.emplace_back(name, envelope);
  };
  add("version 2", [](RecoveryEnvelope& e) { e.version = 2; });
  add("lower-case algorithm", [](RecoveryEnvelope& e) { e.kdf.algorithm = "argon2id"; });
  add("memory 65535", [](RecoveryEnvelope& e) { e.kdf.memory_kib = 65535; });
  add("iterations 2", [](RecoveryEnvelope& e) { e.kdf.iterations = 2; });
  add("parallelism 2", [](RecoveryEnvelope& e) { e.kdf.parallelism = 2; });
  // Cutting to 22 characters drops the two padding characters; the decoder must refuse this rather
  // than accept unpadded text.
  add("salt without padding", [](RecoveryEnvelope& e) { e.salt = e.salt.substr(0, 22); });
  add("salt with stray low bits", [](RecoveryEnvelope& e) {
    // The last data character of 16 bytes carries 2 bits of data and 4 that must be zero.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char& last = e.salt[21];
    // The & 0x30 keeps the two data bits of the last character and | 0x01 sets one bit that must
    // be zero. For example 'A' (index 0) becomes 'B' (index 1), which decodes to the same bytes
    // but is not the one canonical encoding, so it must be refused.
    last = alphabet[(alphabet.find(last) & 0x30) | 0x01];
  });
  add("nonce of 11 bytes", [](RecoveryEnvelope& e) { e.nonce = crypto::encode_base64(std::vector<std::uint8_t>(11)); });
  add("nonce of 13 bytes", [](RecoveryEnvelope& e) { e.nonce = crypto::encode_base64(std::vector<std::uint8_t>(13)); });
  add("ciphertext too long", [](RecoveryEnvelope& e) { e.ciphertext = std::string(516, 'A'); });
  add("ciphertext of 55 bytes",
      [](RecoveryEnvelope& e) { e.ciphertext = crypto::encode_base64(std::vector<std::uint8_t>(55)); });
  // '*' is outside the base64 alphabet.
  add("not base64", [](RecoveryEnvelope& e) { e.salt[0] = '*'; });

  for (const auto& [name, envelope] : cases) {
    SCOPED_TRACE(name);
    // Time is measured per case to show the refusal happens before the key derivation runs.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(import_with(PASSPHRASE, envelope).error(), RECOVERY_FAILED);
    // A refusal before the derivation costs far less than one 64 MiB Argon2id pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
  }
  // None of the refused imports wrote a key file.
  EXPECT_FALSE(vl::test::exists_no_follow(m_paths.root_key));
  // The same unchanged envelope imports after all the refusals, showing that the failures left no
  // state that blocks a later import.
  EXPECT_EQ(import_with(PASSPHRASE, good).value(), R"({"state":"UNLOCKED"})") << "the unaltered envelope still works";
}

TEST_F(RecoveryTest, ImportNeedsALockedRepositoryWithItsDatabase) {
  auto envelope = exported();
  // SetUp left the repository unlocked; import is refused while unlocked even with a valid
  // envelope and passphrase.
  EXPECT_EQ(import_with(PASSPHRASE, envelope).error(), RECOVERY_FAILED) << "never while unlocked";

  ASSERT_TRUE(lock());
  // The database and its WAL and shared-memory companions are all removed, leaving nothing to
  // recover into.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(m_paths.database.native() + suffix);
  EXPECT_EQ(import_with(PASSPHRASE, envelope).error(), RECOVERY_FAILED) << "nothing to recover into";
}

TEST_F(RecoveryTest, EnvelopeOfAnotherDatabaseNeverOverwritesTheKey) {
  auto foreign = exported();
  // A second installation: new key, new database.
  ASSERT_TRUE(lock());
  // Removing the database, the key and the initialised marker lets the next unlock start a new
  // installation with its own key.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(m_paths.database.native() + suffix);
  fs::remove(m_paths.root_key);
  fs::remove(m_paths.initialised_marker);
  ASSERT_TRUE(unlock());
  ASSERT_TRUE(lock());
  const std::string key = read_file(m_paths.root_key);

  EXPECT_EQ(import_with(PASSPHRASE, foreign).error(), RECOVERY_FAILED);
  // The foreign envelope decrypts under the passphrase but belongs to another database, so the
  // current key must stay as it was.
  EXPECT_EQ(read_file(m_paths.root_key), key);
  fs::remove(m_paths.root_key);
  EXPECT_EQ(import_with(PASSPHRASE, foreign).error(), RECOVERY_FAILED);
  // Even with no key file at all, the foreign key is not written into the empty place.
  EXPECT_FALSE(vl::test::exists_no_follow(m_paths.root_key));
}

TEST_F(RecoveryTest, LockAndGuard) {
  auto envelope = exported();

  // A recovery command already deriving: the next one fails at once instead of waiting.
  m_state->recovery_guard->lock();
  EXPECT_EQ(export_with(PASSPHRASE).error(), RECOVERY_FAILED);
  ASSERT_TRUE(lock());
  EXPECT_EQ(import_with(PASSPHRASE, envelope).error(), RECOVERY_FAILED);
  m_state->recovery_guard->unlock();

  // Once the guard is free, export reaches its state check and answers LOCKED, the ordinary error
  // for a locked repository.
  EXPECT_EQ(export_with(PASSPHRASE).error(), LOCKED) << "nothing to export while locked";
  EXPECT_EQ(import_with(PASSPHRASE, envelope).value(), R"({"state":"UNLOCKED"})");
}

TEST_F(RecoveryTest, ConcurrentExportsRunOneDerivationAtATime) {
  std::vector<std::future<CommandAnswer>> answers;
  for (int i = 0; i < 3; ++i)
    answers.push_back(std::async(std::launch::async, [this] { return export_with(PASSPHRASE); }));
  int succeeded = 0;
  for (auto& answer : answers) {
    auto result = answer.get();
    if (result) {
      ++succeeded;
    } else {
      EXPECT_EQ(result.error(), RECOVERY_FAILED);
    }
  }
  // At least one export must win the guard; how many succeed depends on timing.
  EXPECT_GE(succeeded, 1);
  // The guard is free again afterwards.
  EXPECT_TRUE(export_with(PASSPHRASE));
}

}  // namespace
}  // namespace vl::spatial
