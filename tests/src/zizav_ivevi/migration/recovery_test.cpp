// Migration recovery envelopes below the commands: the envelope check, the associated data, the
// sealing and opening with their passphrase and size bounds, canonical fields, damage and a
// plaintext without its magic; the recovery guard is free again after every path.
#include "vl/migration/recovery.hpp"

#include "vl/migration/limits.hpp"

#include "vl/spatial/canonical.hpp"
#include "vl/spatial/sealing.hpp"

#include "vl/crypto/aead.hpp"
#include "vl/crypto/base64.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace mig = vl::migration;
namespace spatial = vl::spatial;
using vl::crypto::SecretBytes;
using vl::crypto::WipedText;

const std::string PASSPHRASE = "correct horse battery";
const std::string SUM_A(64, 'a');

class Recovery : public ::testing::Test {
protected:
  // Each call builds a new RecoveryGuard over the one shared FifoMutex, so every export and import
  // in this fixture contends for the same guard.
  mig::RecoveryGuard guard() { return mig::RecoveryGuard(m_guard); }
  // The guard is free again: the next recovery operation could start.
  void expect_released() {
    // try_lock succeeds only when no operation still holds the mutex; the unlock right after
    // leaves it free for the next seal or open.
    EXPECT_TRUE(m_guard.try_lock());
    m_guard.unlock();
  }

  // The run id and inventory checksum are fixed ("run-1", SUM_A) so that only the passphrase,
  // owner and backup vary; the release is checked whether the export succeeded or failed.
  std::expected<mig::MigrationRecoveryEnvelope, spatial::SpatialRepositoryError> seal(
      const std::string& snapshot, const std::string& passphrase = PASSPHRASE, const std::string& owner = "owner-1",
      const std::string& backup = "backup-1") {
    auto envelope = mig::export_migration_recovery(owner, "run-1", backup, SUM_A, WipedText(snapshot),
                                                   SecretBytes::from_text(passphrase), guard());
    expect_released();
    return envelope;
  }
  std::expected<SecretBytes, spatial::SpatialRepositoryError> open(mig::MigrationRecoveryEnvelope envelope,
                                                                   const std::string& passphrase = PASSPHRASE) {
    // The envelope is taken by value, so a caller's copy (such as a test's valid envelope) stays
    // untouched for later cases.
    auto bytes = mig::import_migration_recovery(std::move(envelope), SecretBytes::from_text(passphrase), guard());
    expect_released();
    return bytes;
  }

  vl::sync::FifoMutex m_guard;
};

TEST_F(Recovery, AnEnvelopeOpensToItsSnapshotAndEveryExportDiffers) {
  const std::string snapshot = R"({"kind":"VELORAN_LEGACY_VASTU_PRE_MIGRATION"})";
  auto first = seal(snapshot);
  auto second = seal(snapshot);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->version, 1u);
  EXPECT_EQ(first->kind, "SPATIAL_MIGRATION_DATA");
  EXPECT_EQ(first->kdf.algorithm, "ARGON2ID");
  EXPECT_EQ(first->kdf.memory_kib, 65536u);
  EXPECT_EQ(first->kdf.iterations, 3u);
  EXPECT_EQ(first->kdf.parallelism, 1u);
  // These are base64 text lengths: 24 characters encode 16 bytes of salt and 16 characters encode
  // 12 bytes of nonce.
  EXPECT_EQ(first->salt.size(), 24u);
  EXPECT_EQ(first->nonce.size(), 16u);
  const auto raw = vl::crypto::decode_base64(first->ciphertext).value();
  // The 24 extra bytes are the 8-byte "VLZIMIG1" magic that the last test frames by hand, plus the
  // 16-byte GCM tag; for this 46-byte snapshot the raw ciphertext is 70 bytes.
  EXPECT_EQ(raw.size(), snapshot.size() + 24) << "magic and tag around the snapshot";
  // The checksum covers the decoded ciphertext bytes, not their base64 text.
  EXPECT_EQ(first->ciphertext_checksum, spatial::sha256_hex(std::span<const std::uint8_t>(raw)));
  EXPECT_TRUE(mig::check_migration_recovery_envelope(*first));

  // A new salt and nonce every time.
  EXPECT_NE(first->salt, second->salt);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->ciphertext, second->ciphertext);
  // Different salts and nonces still open under the same passphrase to the same snapshot.
  for (const auto& envelope : {*first, *second}) {
    auto opened = open(envelope);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), snapshot);
  }

  // Written with its eleven keys in order, and read back from that text and from the array form.
  std::string text;
  ASSERT_TRUE(vl::json::write_record(text, *first));
  // Position 0 means the written text starts with these fields in exactly this order.
  EXPECT_EQ(text.find(R"({"version":1,"kind":"SPATIAL_MIGRATION_DATA","ownerId":"owner-1","runId":"run-1",)"
                      R"("backupId":"backup-1","inventoryChecksum":")"),
            0u);
  EXPECT_NE(text.find(R"("kdf":{"algorithm":"ARGON2ID","memoryKib":65536,"iterations":3,"parallelism":1},"salt":)"),
            std::string::npos);
  auto back = vl::json::read_record<mig::MigrationRecoveryEnvelope>(vl::json::read_json(text).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ciphertext, first->ciphertext);
}

TEST_F(Recovery, PassphrasesOfTwelveToOneThousandTwentyFourBytes) {
  struct Case {
    std::string passphrase;
    bool accepted;
  };
  const Case cases[] = {
      {std::string(11, 'p'), false},
      {std::string(12, 'p'), true},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", true},  // four characters of three bytes
      {std::string(1024, 'p'), true},
      {std::string(1025, 'p'), false},
  };
  // A reference envelope sealed with the default passphrase lets each refused length also be tried
  // on the import side.
  auto reference = seal("{}");
  ASSERT_TRUE(reference);
  for (const Case& c : cases) {
    auto sealed = seal("{}", c.passphrase);
    // The bounds count bytes, not characters: the multi-byte case is twelve bytes and so is
    // accepted, like the twelve 'p's.
    EXPECT_EQ(static_cast<bool>(sealed), c.accepted) << c.passphrase.size() << " bytes";
    if (sealed) {
      EXPECT_TRUE(open(*sealed, c.passphrase));
    } else {
      EXPECT_EQ(sealed.error(), spatial::RECOVERY_FAILED);
      // The import refuses the same lengths, whatever it is given.
      EXPECT_EQ(open(*reference, c.passphrase).error(), spatial::RECOVERY_FAILED);
    }
  }
}

TEST_F(Recovery, TheLargestSnapshotFitsTheLargestCiphertextText) {
  // The snapshot limit is inclusive: exactly that many bytes seal, and one byte more is refused at
  // export.
  const std::string largest(mig::MIGRATION_RECOVERY_SNAPSHOT_MAX_BYTES, 'x');
  auto sealed = seal(largest);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->ciphertext.size(), mig::MIGRATION_RECOVERY_CIPHERTEXT_MAX_TEXT_BYTES);
  // The base64 text of snapshot plus 24 bytes comes to 22369656 characters, 5592414 groups of
  // four, which is the text limit the check allows.
  EXPECT_EQ(sealed->ciphertext.size(), 22369656u);
  EXPECT_TRUE(mig::check_migration_recovery_envelope(*sealed));
  auto opened = open(std::move(*sealed));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), largest.size());
  EXPECT_EQ(seal(largest + "x").error(), spatial::RECOVERY_FAILED);
}

TEST_F(Recovery, TheEnvelopeCheckLooksAtValuesAndTextSizesOnly) {
  auto valid = seal("{}");
  ASSERT_TRUE(valid);
  using E = mig::MigrationRecoveryEnvelope;
  struct Case {
    const char* name;
    std::function<void(E&)> edit;
    bool accepted;
  };
  // Each case edits a copy of the valid envelope; any case the check refuses must also be refused
  // by the import.
  const Case cases[] = {
      {"version 2", [](E& e) { e.version = 2; }, false},
      {"version 0", [](E& e) { e.version = 0; }, false},
      {"kind in lower case", [](E& e) { e.kind = "spatial_migration_data"; }, false},
      {"the root-key kind", [](E& e) { e.kind = "SPATIAL_ROOT_KEY"; }, false},
      {"algorithm argon2id", [](E& e) { e.kdf.algorithm = "argon2id"; }, false},
      {"memory 65535", [](E& e) { e.kdf.memory_kib = 65535; }, false},
      {"iterations 2", [](E& e) { e.kdf.iterations = 2; }, false},
      {"parallelism 2", [](E& e) { e.kdf.parallelism = 2; }, false},
      {"owner blank", [](E& e) { e.owner_id = " \xE3\x80\x80"; }, false},
      {"owner empty", [](E& e) { e.owner_id.clear(); }, false},
      {"owner of 129 bytes", [](E& e) { e.owner_id = std::string(129, 'o'); }, false},
      {"owner of 128 bytes", [](E& e) { e.owner_id = std::string(128, 'o'); }, true},
      {"owner with white space around it (never trimmed)", [](E& e) { e.owner_id = " owner-1 "; }, true},
      {"run blank", [](E& e) { e.run_id = "\t"; }, false},
      {"run of 129 bytes", [](E& e) { e.run_id = std::string(129, 'r'); }, false},
      {"backup of 256 bytes", [](E& e) { e.backup_id = std::string(256, 'b'); }, true},
      {"backup of 257 bytes", [](E& e) { e.backup_id = std::string(257, 'b'); }, false},
      {"inventory checksum in upper case", [](E& e) { e.inventory_checksum = std::string(64, 'A'); }, false},
      {"inventory checksum of 63 characters", [](E& e) { e.inventory_checksum.pop_back(); }, false},
      {"ciphertext checksum in upper case",
       [](E& e) {
         // Upper-casing leaves digits unchanged, so a checksum made only of digits would still be
         // lower case.
         for (char& c : e.ciphertext_checksum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // In that case the first character is forced to 'A', so every run of this case really
         // holds an upper-case letter.
         if (e.ciphertext_checksum.find_first_of("ABCDEF") == std::string::npos) e.ciphertext_checksum[0] = 'A';
       },
       false},
      // Sizes only: a salt that is no base64 at all still passes this check.
      {"a salt of 512 characters", [](E& e) { e.salt = std::string(512, '!'); }, true},
      {"a salt of 513 characters", [](E& e) { e.salt = std::string(513, 'A'); }, false},
      {"a nonce of 513 characters", [](E& e) { e.nonce = std::string(513, 'A'); }, false},
      {"a ciphertext of 22,369,657 characters", [](E& e) { e.ciphertext = std::string(22369657, 'A'); }, false},
  };
  for (const Case& c : cases) {
    E e = *valid;
    c.edit(e);
    // Only the envelope's values and text lengths are looked at here; base64 decoding and the
    // checksum match are left to the import.
    auto checked = mig::check_migration_recovery_envelope(e);
    EXPECT_EQ(static_cast<bool>(checked), c.accepted) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), spatial::RECOVERY_FAILED) << c.name;
      EXPECT_EQ(open(e).error(), spatial::RECOVERY_FAILED) << c.name;
    }
  }
}

TEST_F(Recovery, FieldsOpenOnlyInTheirOneCanonicalForm) {
  auto valid = seal("{}");
  ASSERT_TRUE(valid);
  using E = mig::MigrationRecoveryEnvelope;
  // Non-zero trailing bits: the last character before the padding of a 16-byte salt carries two
  // unused bits.
  const auto trailing_bits = [](std::string text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // This relies on the salt text ending in '=' padding, as the base64 of a 16-byte salt does.
    const std::size_t last = text.find('=') - 1;
    text[last] = alphabet[(alphabet.find(text[last]) & ~std::size_t{3}) | 1];
    return text;
  };
  struct Case {
    const char* name;
    std::function<void(E&)> edit;
  };
  const Case cases[] = {
      {"salt with non-zero trailing bits", [&](E& e) { e.salt = trailing_bits(e.salt); }},
      {"salt without its padding", [](E& e) { e.salt.erase(e.salt.find('=')); }},
      {"salt of 15 bytes", [](E& e) { e.salt = vl::crypto::encode_base64(std::string(15, 's')); }},
      {"salt of 17 bytes", [](E& e) { e.salt = vl::crypto::encode_base64(std::string(17, 's')); }},
      {"nonce of 11 bytes", [](E& e) { e.nonce = vl::crypto::encode_base64(std::string(11, 'n')); }},
      {"ciphertext with a line break", [](E& e) { e.ciphertext.insert(4, "\n"); }},
      {"ciphertext not matching its checksum", [](E& e) { e.ciphertext_checksum = std::string(64, '0'); }},
      {"ciphertext altered, checksum recomputed",
       [](E& e) {
         auto raw = vl::crypto::decode_base64(e.ciphertext).value();
         raw[0] ^= 1;
         e.ciphertext = vl::crypto::encode_base64(raw);
         e.ciphertext_checksum = spatial::sha256_hex(std::span<const std::uint8_t>(raw));
       }},
      // Every identifier is bound: changed (and expected so), the tag no longer holds.
      {"another backup id", [](E& e) { e.backup_id = "backup-2"; }},
      {"another owner", [](E& e) { e.owner_id = "owner-2"; }},
      {"another run", [](E& e) { e.run_id = "run-2"; }},
      {"another inventory", [](E& e) { e.inventory_checksum = std::string(64, 'b'); }},
  };
  for (const Case& c : cases) {
    E e = *valid;
    c.edit(e);
    EXPECT_EQ(open(e).error(), spatial::RECOVERY_FAILED) << c.name;
  }
  // Another passphrase derives another key from the same salt, so the tag fails.
  EXPECT_EQ(open(*valid, "the wrong passphrase").error(), spatial::RECOVERY_FAILED);
  // The cases above edited copies only, so the untouched envelope still opens.
  EXPECT_TRUE(open(*valid));
}

TEST_F(Recovery, APlaintextWithoutTheMagicIsRefused) {
  // Sealed the way an export seals, with everything right but the plaintext's head.
  auto valid = seal("{}");
  ASSERT_TRUE(valid);
  const auto salt = vl::crypto::decode_base64(valid->salt).value();
  const auto nonce = vl::crypto::decode_base64(valid->nonce).value();
  // The key and associated data are rebuilt exactly as an export builds them, so the tag verifies
  // and only the plaintext's head differs.
  auto key = spatial::derive_recovery_key(spatial::as_bytes(PASSPHRASE), salt).value();
  auto aad =
      mig::migration_recovery_aad(valid->owner_id, valid->run_id, valid->backup_id, valid->inventory_checksum).value();
  // The three heads are no magic at all, an eight-byte head that is not the magic, and a head one
  // byte short of "VLZIMIG1".
  for (const std::string& plaintext : {std::string("{}"), std::string("VLZIZAV1{}"), std::string("VLZIMIG")}) {
    // The envelope's own nonce is reused so the salt and nonce fields still match the new
    // ciphertext.
    auto sealed = vl::crypto::aes256gcm_seal(key.span(), nonce, aad, spatial::as_bytes(plaintext)).value();
    mig::MigrationRecoveryEnvelope e = *valid;
    e.ciphertext = vl::crypto::encode_base64(sealed);
    e.ciphertext_checksum = spatial::sha256_hex(std::span<const std::uint8_t>(sealed));
    EXPECT_EQ(open(e).error(), spatial::RECOVERY_FAILED) << plaintext;
  }
  // The same framing with the magic opens: the refusals above are the magic's.
  const std::string framed = "VLZIMIG1{}";
  auto sealed = vl::crypto::aes256gcm_seal(key.span(), nonce, aad, spatial::as_bytes(framed)).value();
  valid->ciphertext = vl::crypto::encode_base64(sealed);
  valid->ciphertext_checksum = spatial::sha256_hex(std::span<const std::uint8_t>(sealed));
  auto opened = open(*valid);
  ASSERT_TRUE(opened);
  // Opening returns only what follows the eight-byte magic.
  EXPECT_EQ(opened->view(), "{}");
}

// Each of the ten parts is a 4-byte big-endian length followed by its bytes; the KDF algorithm
// name is not one of them, but its three numbers are.
TEST(MigrationRecoveryAad, FramesItsTenPartsByLength) {
  auto aad = mig::migration_recovery_aad("o", "run", "b1", SUM_A);
  ASSERT_TRUE(aad);
  std::vector<std::uint8_t> expected;
  const auto part = [&expected](std::string_view bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    // Shifts 24, 16, 8, 0 write the most significant byte first, so a length of 3 becomes 00 00 00
    // 03.
    for (int shift = 24; shift >= 0; shift -= 8) expected.push_back(static_cast<std::uint8_t>(n >> shift));
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  };
  // be32 turns a number into its four big-endian bytes, which are then framed like any other part,
  // with a length of 4.
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  part("zizav-ivevi-migration");
  part(be32(1));
  part("SPATIAL_MIGRATION_DATA");
  part("o");
  part("run");
  part("b1");
  part(SUM_A);
  part(be32(65536));
  part(be32(3));
  part(be32(1));
  EXPECT_EQ(*aad, expected);
  // The total is 40 bytes of length prefixes, the 21-, 22-, 1-, 3-, 2- and 64-byte texts, and four
  // 4-byte numbers (version plus three KDF values): 169 bytes in all.
  EXPECT_EQ(aad->size(), 10u * 4 + 21 + 4 + 22 + 1 + 3 + 2 + 64 + 12);
  // Not the root-key recovery's label.
  EXPECT_NE(spatial::labels::MIGRATION_RECOVERY_AAD, spatial::labels::RECOVERY_AAD);
  EXPECT_NE(spatial::labels::MIGRATION_RECOVERY_MAGIC, spatial::labels::RECOVERY_MAGIC);
}

}  // namespace
