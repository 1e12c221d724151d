// Migration recovery envelopes through the real application: a run's backup exported under a
// passphrase and imported back to the very inventory (also while the repository is locked, and in
// the array form of the envelope), two exports differing, and every way an import is refused with
// the one RECOVERY_FAILED.
#include "harness_fixture.hpp"

#include "vl/migration/recovery.hpp"

#include "vl/spatial/canonical.hpp"
#include "vl/spatial/sealing.hpp"

#include "vl/crypto/aead.hpp"
#include "vl/crypto/base64.hpp"
#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vl::migration::testing {
namespace {

// 21 bytes, inside the 12 to 1024 byte range that `ExportRefusals` probes.
const std::string PASSPHRASE = "correct horse battery";

// Each test starts with run-1 begun and backed up over an inventory that has a stored plan and a
// malformed world-jobs value, besides the fixture's own sources.
class RecoveryHarness : public MigrationHarness {
protected:
  void SetUp() override {
    MigrationHarness::SetUp();
    // Added before `begin` so that the run's inventory, and therefore `inventory_checksum()`,
    // include these sources.
    m_import.stored(PLAN_KEY, R"({"layers":[1,2.5]})").stored(WORLD_JOBS_KEY, "{", malformed());
    value(begin(m_import.begin_input()));
    value(store_backup(m_import.backup_input()));
  }

  // The `webview` argument sends the call as coming from that window label; the tests use it to
  // call from call-1.
  json::Document export_envelope(const std::string& passphrase = PASSPHRASE, const std::string& run_id = "run-1",
                                 const std::string& owner = OWNER, const std::string& webview = "main") {
    return invoke("spatial_migration_recovery_export",
                  json::object({{"ownerId", owner}, {"runId", run_id}, {"passphrase", passphrase}}), webview);
  }
  // Every expectation comes from `m_import`, so an envelope of run-1 satisfies all of them unless
  // a case changes one.
  json::Document import_args(const json::Value& envelope, const std::string& passphrase = PASSPHRASE) const {
    return json::object({{"passphrase", passphrase},
                         {"envelope", envelope},
                         {"expectedOwnerId", OWNER},
                         {"expectedRunId", m_import.run_id},
                         {"expectedBackupId", m_import.backup_id},
                         {"expectedInventoryChecksum", m_import.inventory_checksum()}});
  }
  json::Document import_envelope(const json::Value& args) { return invoke("spatial_migration_recovery_import", args); }

  // The import's answer the inventory must give.
  json::Document expected_import() const {
    // The answer that a successful import must give, with the whole inventory document as
    // `snapshot`.
    return json::object({{"ownerId", OWNER},
                         {"runId", m_import.run_id},
                         {"backupId", m_import.backup_id},
                         {"inventoryChecksum", m_import.inventory_checksum()},
                         {"snapshot", m_import.inventory()}});
  }

  ImportFixture m_import;
};

TEST_F(RecoveryHarness, ExportAndImportGiveTheInventoryBack) {
  // Taken as raw text so the order of the envelope's keys can be checked, which a parsed document
  // cannot show.
  const std::string line =
      invoke_text("spatial_migration_recovery_export",
                  text_of(json::object({{"ownerId", OWNER}, {"runId", "run-1"}, {"passphrase", PASSPHRASE}})));
  const json::Document envelope = value(json::read_json(line).value());
  // Eleven keys, in this order, with the fixed values and the run's own identifiers.
  const std::string prefix = R"({"version":1,"kind":"SPATIAL_MIGRATION_DATA","ownerId":"owner-1","runId":"run-1",)"
                             R"("backupId":"backup-run-1","inventoryChecksum":")" +
                             m_import.inventory_checksum() +
                             R"(","kdf":{"algorithm":"ARGON2ID","memoryKib":65536,"iterations":3,"parallelism":1},)"
                             R"("salt":")";
  // `"value":` is 8 characters long, so the prefix has to begin right after it, meaning the
  // envelope's first keys come in exactly this order.
  EXPECT_EQ(line.find(prefix), line.find("\"value\":") + 8) << line.substr(0, 400);
  EXPECT_LT(line.find("\"ciphertext\""), line.find("\"ciphertextChecksum\""));
  // The eleven keys are version, kind, ownerId, runId, backupId, inventoryChecksum, kdf, salt,
  // nonce, ciphertext and ciphertextChecksum.
  EXPECT_EQ(envelope.size(), 11u);

  const std::string answer_line = invoke_text("spatial_migration_recovery_import", text_of(import_args(envelope)));
  const json::Document answer = value(json::read_json(answer_line).value());
  EXPECT_EQ(answer, expected_import());
  // The import answer's keys come in order too: backupId, then inventoryChecksum, then snapshot.
  EXPECT_LT(answer_line.find("\"backupId\""), answer_line.find("\"inventoryChecksum\""));
  EXPECT_LT(answer_line.find("\"inventoryChecksum\""), answer_line.find("\"snapshot\""));

  // Another export of the same run is another envelope, and imports to the same inventory.
  const json::Document second = value(export_envelope());
  // Each export draws a fresh salt and nonce, so its ciphertext differs as well.
  EXPECT_NE(second["salt"], envelope["salt"]);
  EXPECT_NE(second["nonce"], envelope["nonce"]);
  EXPECT_NE(second["ciphertext"], envelope["ciphertext"]);
  EXPECT_EQ(value(import_envelope(import_args(second))), expected_import());

  // The envelope as the array of its eleven values (its kdf as the array of four).
  const json::Document array =
      json::array({envelope["version"], envelope["kind"], envelope["ownerId"], envelope["runId"], envelope["backupId"],
                   envelope["inventoryChecksum"],
                   json::array({envelope["kdf"]["algorithm"], envelope["kdf"]["memoryKib"],
                                envelope["kdf"]["iterations"], envelope["kdf"]["parallelism"]}),
                   envelope["salt"], envelope["nonce"], envelope["ciphertext"], envelope["ciphertextChecksum"]});
  // The positional form follows the key order checked above, with kdf nested as algorithm, memory,
  // iterations, parallelism.
  EXPECT_EQ(value(import_envelope(import_args(array))), expected_import());

  // The import needs no repository: locked, it still opens; the export needs it unlocked.
  value(invoke("spatial_project_lock", json::object()));
  // The import reads only the envelope, so a locked repository does not stop it.
  EXPECT_EQ(value(import_envelope(import_args(envelope))), expected_import());
  // The export reads the backup, so it needs the repository unlocked.
  EXPECT_EQ(error(export_envelope()), LOCKED_ERROR);
}

TEST_F(RecoveryHarness, ExportRefusals) {
  // Identity problems are VALIDATION, while problems with the passphrase below are RECOVERY.
  EXPECT_EQ(error(export_envelope(PASSPHRASE, "run-9")), VALIDATION_ERROR) << "no such run";
  EXPECT_EQ(error(export_envelope(PASSPHRASE, "run-1", "owner-2")), VALIDATION_ERROR) << "another owner's";
  EXPECT_EQ(error(export_envelope(PASSPHRASE, " run-1")), VALIDATION_ERROR) << "an id with white space around it";
  // One byte over the 256-byte general text limit.
  EXPECT_EQ(error(export_envelope(PASSPHRASE, std::string(257, 'r'))), VALIDATION_ERROR);
  // 11 and 1025 bytes lie just outside the accepted range; 12 bytes, the lower edge, exports.
  EXPECT_EQ(error(export_envelope(std::string(11, 'p'))), RECOVERY_ERROR);
  EXPECT_EQ(error(export_envelope(std::string(1025, 'p'))), RECOVERY_ERROR);
  EXPECT_EQ(value(export_envelope(std::string(12, 'p')))["kind"], "SPATIAL_MIGRATION_DATA");
  // A run without its backup.
  ImportFixture other;
  // A second run of the same owner, begun but never backed up.
  other.run_id = "run-2";
  other.stored(PLAN_KEY, "[7]");
  value(begin(other.begin_input()));
  EXPECT_EQ(error(export_envelope(PASSPHRASE, "run-2")), VALIDATION_ERROR);
  // A call window, before anything else is looked at.
  ASSERT_TRUE(
      m_harness->invoke("plugin:window|create", json::object({{"label", "call-1"}, {"url", "index.html"}}))["ok"]
          .as_bool());
  // The run id with white space would be VALIDATION; the call window is checked first, so the
  // answer is LOCKED.
  EXPECT_EQ(error(export_envelope(PASSPHRASE, " run-1", OWNER, "call-1")), LOCKED_ERROR);
}

TEST_F(RecoveryHarness, ImportRefusalsAreAllTheSame) {
  const json::Document envelope = value(export_envelope());
  using D = json::Document;
  // Builds an edit that sets one pointer in the import arguments; `value` is captured by copy, so
  // each case keeps its own document.
  const auto change = [](const char* pointer, D value) {
    return [pointer, value](D& args) { args.set(pointer, value); };
  };
  const auto upper = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  // The sealed bytes as stored, for cases that alter them and then re-encode.
  const auto raw_ciphertext = [&envelope] { return crypto::decode_base64(envelope["ciphertext"].as_string()).value(); };
  const std::string salt(envelope["salt"].as_string());
  struct Case {
    const char* name;
    std::function<void(D&)> edit;
  };
  // Every case below must end in the one RECOVERY_ERROR, so a refusal gives no hint of which check
  // failed.
  const Case cases[] = {
      // Passphrases.
      {"a wrong passphrase", change("/passphrase", "correct horse battery!")},
      {"a passphrase of 11 bytes", change("/passphrase", "correct hor")},
      {"a passphrase of 1025 bytes", change("/passphrase", std::string(1025, 'p'))},
      // Identities: each must be the expected one, byte for byte, and each is bound by the seal.
      {"another expected owner", change("/expectedOwnerId", "owner-2")},
      {"an expected owner with white space", change("/expectedOwnerId", " owner-1")},
      {"another expected run", change("/expectedRunId", "run-2")},
      {"another expected backup", change("/expectedBackupId", "backup-run-2")},
      {"another expected inventory", change("/expectedInventoryChecksum", std::string(64, 'e'))},
      {"the backup id changed in the envelope and the expectation",
       [](D& a) {
         // Changing both sides keeps envelope and expectation in agreement; only the seal, made
         // over the original backup id, can refuse it.
         a.set("/envelope/backupId", "backup-run-2");
         a.set("/expectedBackupId", "backup-run-2");
       }},
      {"the run changed in the envelope and the expectation",
       [](D& a) {
         a.set("/envelope/runId", "run-2");
         a.set("/expectedRunId", "run-2");
       }},
      // Encodings.
      {"a salt without its padding", change("/envelope/salt", salt.substr(0, salt.find('=')))},
      {"a salt with non-zero trailing bits",
       [salt](D& a) {
         // This relies on the salt having padding: `find('=') - 1` is its last data character. Its
         // alphabet index keeps its upper bits and gets its low two bits set to binary 10 (index
         // 0, 'A', becomes 2, 'C'). With one or two padding characters those low two bits are bits
         // that must be zero.
         std::string s = salt;
         const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
         const std::size_t last = s.find('=') - 1;
         s[last] = alphabet[(alphabet.find(s[last]) & ~std::size_t{3}) | 2];
         a.set("/envelope/salt", s);
       }},
      {"a nonce of 16 bytes", change("/envelope/nonce", crypto::encode_base64(std::string(16, 'n')))},
      {"a ciphertext in URL-safe base64",
       [&envelope](D& a) {
         std::string text(envelope["ciphertext"].as_string());
         // Swaps to the URL-safe alphabet. If the text had neither '+' nor '/', a '-' is appended,
         // so the value always changes and always holds a character that standard base64 lacks.
         for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
         text += text.find_first_of("-_") == std::string::npos ? "-" : "";
         a.set("/envelope/ciphertext", text);
       }},
      // The checksum and the sealed bytes.
      {"a checksum that does not match", change("/envelope/ciphertextChecksum", std::string(64, '0'))},
      {"an upper-case checksum", change("/envelope/ciphertextChecksum", upper(envelope["ciphertextChecksum"].as_string()))},
      {"an altered ciphertext with its checksum recomputed",
       [&raw_ciphertext](D& a) {
         // One bit flipped in the middle, with the checksum recomputed over the altered bytes, so
         // only the authenticated decryption can catch it.
         auto raw = raw_ciphertext();
         raw[raw.size() / 2] ^= 0x20;
         a.set("/envelope/ciphertext", crypto::encode_base64(raw));
         a.set("/envelope/ciphertextChecksum", spatial::sha256_hex(std::span<const std::uint8_t>(raw)));
       }},
      // Values.
      {"version 2", change("/envelope/version", 2)},
      {"kind of the root-key recovery", change("/envelope/kind", "SPATIAL_ROOT_KEY")},
      {"memory 131072", change("/envelope/kdf/memoryKib", 131072)},
      {"an upper-case inventory checksum",
       [upper](D& a) {
         // Upper-cased on both sides so that the envelope and the expectation agree; it is refused
         // anyway, because checksums must be lower-case.
         const std::string sum = upper(a["envelope"]["inventoryChecksum"].as_string());
         a.set("/envelope/inventoryChecksum", sum);
         a.set("/expectedInventoryChecksum", sum);
       }},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy of valid arguments, so exactly one thing is wrong at a time.
    D args = import_args(envelope);
    c.edit(args);
    EXPECT_EQ(error(import_envelope(args)), RECOVERY_ERROR) << c.name;
  }
  // The framework refuses what is no envelope before the command runs.
  D extra = import_args(envelope);
  // An unknown envelope key fails argument decoding in the framework, whose message begins with
  // `invalid args`, not the command's RECOVERY_FAILED.
  extra.set("/envelope/note", "x");
  EXPECT_EQ(import_envelope(extra)["error"].as_string().find("invalid args `envelope`"), 0u);
  D version_text = import_args(envelope);
  // A version given as a string fails type checking in the framework as well, with its full
  // message.
  version_text.set("/envelope/version", "1");
  EXPECT_EQ(import_envelope(version_text)["error"],
            "invalid args `envelope` for command `spatial_migration_recovery_import`: invalid type: string, expected "
            "u32");
  // And after all of that, the envelope opens.
  EXPECT_EQ(value(import_envelope(import_args(envelope))), expected_import());
}

// An envelope sealed exactly as an export seals, around any plaintext: the import checks what it
// opened as the inventory it claims to be.
json::Document sealed_around(std::string_view plaintext, std::string_view inventory_checksum) {
  const std::string salt(16, 's');
  const std::string nonce(12, 'n');
  // One derivation for every envelope of the test: the salt is the same.
  static const crypto::SecretBytes key =
      spatial::derive_recovery_key(spatial::as_bytes(PASSPHRASE), spatial::as_bytes(salt)).value();
  // The additional data binds the same owner, run, backup and inventory checksum that the envelope
  // states.
  auto aad = migration_recovery_aad(OWNER, "run-1", "backup-run-1", inventory_checksum).value();
  auto sealed = crypto::aes256gcm_seal(key.span(), spatial::as_bytes(nonce), aad, spatial::as_bytes(plaintext)).value();
  // Same keys, order and kdf values as a real export, so only the plaintext differs between cases.
  return json::object(
      {{"version", 1},
       {"kind", "SPATIAL_MIGRATION_DATA"},
       {"ownerId", OWNER},
       {"runId", "run-1"},
       {"backupId", "backup-run-1"},
       {"inventoryChecksum", inventory_checksum},
       {"kdf", json::object({{"algorithm", "ARGON2ID"}, {"memoryKib", 65536}, {"iterations", 3}, {"parallelism", 1}})},
       {"salt", crypto::encode_base64(salt)},
       {"nonce", crypto::encode_base64(nonce)},
       {"ciphertext", crypto::encode_base64(sealed)},
       {"ciphertextChecksum", spatial::sha256_hex(std::span<const std::uint8_t>(sealed))}});
}

TEST_F(RecoveryHarness, TheOpenedSnapshotMustBeTheCanonicalInventoryOfItsChecksum) {
  const json::Document inventory = m_import.inventory();
  // The canonical text of this run's inventory, whose hash is `sum`; the control below shows that
  // the prefix plus this text is accepted.
  const std::string canonical_text = canonical(inventory);
  const std::string sum = m_import.inventory_checksum();
  // The control: sealed this way, the canonical inventory opens.
  EXPECT_EQ(value(import_envelope(import_args(sealed_around("VLZIMIG1" + canonical_text, sum)))), expected_import());

  // A second import with another plan has a different inventory, used to seal a valid but wrong
  // snapshot.
  ImportFixture other;
  other.stored(PLAN_KEY, "[9]");
  // The trailing space keeps the text non-canonical even if `text_of` happened to print the
  // canonical form.
  const std::string pretty = text_of(inventory) + " ";
  struct Case {
    const char* name;
    std::string plaintext;
    std::string checksum;
  };
  // Each plaintext is sealed correctly, so any refusal must come from what the import finds after
  // opening it.
  const Case cases[] = {
      {"no magic", canonical_text, sum},
      {"the root-key magic", "VLZIZAV1" + canonical_text, sum},
      {"not JSON", "VLZIMIG1{\"kind\":", sum},
      {"not in canonical form", "VLZIMIG1" + pretty, sum},
      {"not an inventory", "VLZIMIG1{\"kind\":\"OTHER\"}", sum},
      {"another inventory than the envelope names", "VLZIMIG1" + canonical(other.inventory()), sum},
  };
  for (const Case& c : cases) {
    json::Document args = import_args(sealed_around(c.plaintext, c.checksum));
    // Every case passes the seal and fails only on content, yet it still answers the one
    // RECOVERY_ERROR.
    EXPECT_EQ(error(import_envelope(args)), RECOVERY_ERROR) << c.name;
  }
}

TEST_F(RecoveryHarness, ExportsAtOnceNeverDeriveSideBySide) {
  // Sent together, each export either finishes or finds another deriving and fails at once.
  std::vector<json::Document> args;
  // Four identical export requests for the same run.
  for (int i = 0; i < 4; ++i) {
    args.push_back(json::object({{"ownerId", OWNER}, {"runId", "run-1"}, {"passphrase", PASSPHRASE}}));
  }
  std::size_t exported = 0;
  // `invoke_all` sends them together, so their key derivations can overlap.
  for (const json::Document& answer : invoke_all("spatial_migration_recovery_export", args)) {
    if (answer["ok"] == true) {
      ++exported;
      EXPECT_EQ(value(import_envelope(import_args(answer["value"]))), expected_import());
    } else {
      // An export that finds another one deriving fails at once with RECOVERY_ERROR instead of
      // waiting.
      EXPECT_EQ(answer["error"], RECOVERY_ERROR);
    }
  }
  // At least one export gets through and opens to the inventory.
  EXPECT_GE(exported, 1u);
}

}  // namespace
}  // namespace vl::migration::testing
