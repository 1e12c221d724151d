/*
 * Checks the sealing helpers: length-prefixed associated-data framing, purpose keys derived from a
 * 32-byte root, project-key wrapping, sealed artifact chunks, migration backups and recovery-key
 * derivation. Known-answer vectors pin exact outputs, round trips cover freshly sealed values, and
 * tamper cases change one input at a time (project, version, key, nonce, a ciphertext or tag byte,
 * a length) and expect INTEGRITY instead of any plaintext.
 */
#include "vl/spatial/sealing.hpp"

#include "vl/crypto/aead.hpp"
#include "vl/crypto/hex.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace vl::spatial {
namespace {

// hex decodes the fixed vectors; filled makes n copies of byte b.
std::vector<std::uint8_t> hex(std::string_view text) { return crypto::from_hex(text).value(); }
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t b) { return std::vector<std::uint8_t>(n, b); }
// Bytes 0 through 31 in order, a fixed root so derived keys match known answers.
std::vector<std::uint8_t> root_key() {
  std::vector<std::uint8_t> k(32);
  std::iota(k.begin(), k.end(), 0);
  return k;
}
// Views secret bytes as a string for comparing plaintexts.
std::string text(const crypto::SecretBytes& s) { return std::string(s.view()); }

// Sealed texts below come from an independent implementation (Python's hmac and cryptography
// packages) of the same labels, key derivation and associated-data framing.
const char* WRAPPED_PROJ1 =
    "f138e46e5456eb080c1369a81973a3e3db3373a8437937e086c3c87f0f76f9daacbe33f17813438ecbfb5b0cd2ed0be0";

// Each part is framed by its length as four big-endian bytes: "ab" gives 00000002 and its two
// bytes, the empty part gives 00000000, and no parts give no bytes.
TEST(Sealing, EncodeAadFraming) {
  std::string_view ab = "ab";
  EXPECT_EQ(encode_aad({as_bytes(ab), as_bytes("")}).value(), hex("00000002616200000000"));
  // be32 and be64 become parts of 4 and 8 bytes, each with its own length prefix.
  EXPECT_EQ(encode_aad({as_bytes(labels::PROJECT_KEY_AAD), be32(1), as_bytes("proj-1"), be64(1)}).value(),
            hex("00000017766c2d7a697a61762d69766576692d70726f6a2d6b657900000004000000010000000670726f6a2d31000000080000"
                "000000000001"));
  EXPECT_EQ(encode_aad({}).value(), std::vector<std::uint8_t>{});
  // A part of 2^32 bytes is refused from its length alone; its bytes are never read.
  static const std::uint8_t one = 0;
  // A span claiming 2^32 bytes over a single byte; that length can't fit a 32-bit prefix, whose
  // largest value is 2^32 minus 1.
  std::span<const std::uint8_t> huge(&one, std::size_t{1} << 32);
  EXPECT_EQ(encode_aad({as_bytes(ab), huge}).error(), VALIDATION);
}

// Pins the derived database key for the fixed root, refuses a 31-byte root with INTEGRITY, and
// fixes every label's length so a changed label text is caught.
TEST(Sealing, PurposeKeysAndLabelLengths) {
  EXPECT_EQ(crypto::to_hex(derive_purpose_key(root_key(), labels::DATABASE_PURPOSE)->span()),
            "430d23b8173cb047c63e3fe8091aa3d9ee56b3f69e8f996460bde6457ce5f4a9");
  EXPECT_EQ(derive_purpose_key(filled(31, 1), labels::DATABASE_PURPOSE).error(), INTEGRITY);
  EXPECT_EQ(labels::HKDF_SALT.size(), 27u);
  EXPECT_EQ(labels::DATABASE_PURPOSE.size(), 31u);
  EXPECT_EQ(labels::PROJECT_KEY_WRAP_PURPOSE.size(), 34u);
  EXPECT_EQ(labels::ARTIFACT_PURPOSE.size(), 32u);
  EXPECT_EQ(labels::MIGRATION_BACKUP_PURPOSE.size(), 34u);
  EXPECT_EQ(labels::PROJECT_KEY_AAD.size(), 23u);
  EXPECT_EQ(labels::ARTIFACT_CHUNK_AAD.size(), 17u);
  EXPECT_EQ(labels::MIGRATION_BACKUP_AAD.size(), 19u);
  EXPECT_EQ(labels::RECOVERY_MAGIC.size(), 8u);
  EXPECT_EQ(labels::RECOVERY_AAD.size(), 20u);
}

// The vector unwraps to 32 bytes of 0x11; project id, key version, root, nonce and every
// ciphertext byte are bound by the seal.
TEST(Sealing, ProjectKeyKnownAnswerRoundTripAndTampering) {
  auto root = root_key();
  auto nonce = filled(12, 0x22);
  auto wrapped = hex(WRAPPED_PROJ1);
  auto key = unwrap_project_key(root, "proj-1", 1, nonce, wrapped);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(std::vector<std::uint8_t>(key->span().begin(), key->span().end()), filled(32, 0x11));

  auto fresh = wrap_project_key(root, "proj-1", filled(32, 0x11)).value();
  // 48 bytes are the 32-byte key plus a 16-byte tag.
  EXPECT_EQ(fresh.ciphertext.size(), 48u);
  EXPECT_TRUE(unwrap_project_key(root, "proj-1", 1, fresh.nonce, fresh.ciphertext));

  auto flip = [](std::vector<std::uint8_t> v, std::size_t at) {
    v[at] ^= 1;
    return v;
  };
  auto other_root = root;
  other_root[0] ^= 1;
  EXPECT_EQ(unwrap_project_key(root, "proj-2", 1, nonce, wrapped).error(), INTEGRITY);
  EXPECT_EQ(unwrap_project_key(root, "proj-1", 2, nonce, wrapped).error(), INTEGRITY);
  EXPECT_EQ(unwrap_project_key(other_root, "proj-1", 1, nonce, wrapped).error(), INTEGRITY);
  EXPECT_EQ(unwrap_project_key(root, "proj-1", 1, flip(nonce, 0), wrapped).error(), INTEGRITY);
  EXPECT_EQ(unwrap_project_key(root, "proj-1", 1, nonce, flip(wrapped, 0)).error(), INTEGRITY);   // ciphertext
  // Byte 47 is the last byte, inside the tag.
  EXPECT_EQ(unwrap_project_key(root, "proj-1", 1, nonce, flip(wrapped, 47)).error(), INTEGRITY);  // tag
  // 15 bytes are shorter than a tag alone.
  EXPECT_EQ(
      unwrap_project_key(root, "proj-1", 1, nonce, std::vector<std::uint8_t>(wrapped.begin(), wrapped.begin() + 15))
          .error(),
      INTEGRITY);
  EXPECT_EQ(unwrap_project_key(root, "proj-1", 1, nonce, {}).error(), INTEGRITY);
  // The nonce must be exactly 12 bytes; 11 and 13 are both refused.
  EXPECT_EQ(unwrap_project_key(root, "proj-1", 1, filled(11, 0x22), wrapped).error(), INTEGRITY);
  EXPECT_EQ(unwrap_project_key(root, "proj-1", 1, filled(13, 0x22), wrapped).error(), INTEGRITY);
}

TEST(Sealing, ProjectKeyOfWrongLengthDoesNotUnwrap) {
  // A 31- or 33-byte value sealed under the right key and associated data opens but is no key.
  auto root = root_key();
  // Reproduces the wrapping by hand: the wrap-purpose key and the same framing of label, version,
  // project and counter.
  auto wrapping = derive_purpose_key(root, labels::PROJECT_KEY_WRAP_PURPOSE).value();
  auto aad = encode_aad({as_bytes(labels::PROJECT_KEY_AAD), be32(1), as_bytes("p"), be64(1)}).value();
  auto nonce = filled(12, 5);
  for (std::size_t n : {31u, 33u}) {
    auto sealed = crypto::aes256gcm_seal(wrapping.span(), nonce, aad, filled(n, 9)).value();
    EXPECT_EQ(unwrap_project_key(root, "p", 1, nonce, sealed).error(), INTEGRITY) << n;
  }
  auto sealed = crypto::aes256gcm_seal(wrapping.span(), nonce, aad, filled(32, 9)).value();
  EXPECT_TRUE(unwrap_project_key(root, "p", 1, nonce, sealed));
}

// Artifact chunks are bound to project key, project id, artifact id and encryption version;
// swapping the two ids or changing the version fails.
TEST(Sealing, ArtifactChunks) {
  auto project_key = filled(32, 0x11);
  SealedArtifactChunk known{hex("8bdf62344b3f374b78203a245a81396b3507034e82"), 1, filled(12, 0x33)};
  EXPECT_EQ(text(open_artifact_chunk(project_key, "proj-1", "art-9", known).value()), "hello");
  EXPECT_EQ(open_artifact_chunk(project_key, "art-9", "proj-1", known).error(), INTEGRITY);
  EXPECT_EQ(open_artifact_chunk(filled(32, 0x12), "proj-1", "art-9", known).error(), INTEGRITY);
  SealedArtifactChunk version_two = known;
  version_two.encryption_version = 2;
  EXPECT_EQ(open_artifact_chunk(project_key, "proj-1", "art-9", version_two).error(), INTEGRITY);
  SealedArtifactChunk short_nonce = known;
  short_nonce.nonce.pop_back();
  EXPECT_EQ(open_artifact_chunk(project_key, "proj-1", "art-9", short_nonce).error(), INTEGRITY);

  auto payload = as_bytes("same payload");
  auto a = seal_artifact_chunk(project_key, "proj-1", "art-9", payload).value();
  auto b = seal_artifact_chunk(project_key, "proj-1", "art-9", payload).value();
  // Sealing the same payload twice gives different nonces and ciphertexts, and both open.
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(a.encryption_version, 1u);
  EXPECT_EQ(text(open_artifact_chunk(project_key, "proj-1", "art-9", a).value()), "same payload");
  EXPECT_EQ(text(open_artifact_chunk(project_key, "proj-1", "art-9", b).value()), "same payload");

  auto empty = seal_artifact_chunk(project_key, "proj-1", "art-9", {}).value();
  // An empty payload still carries its 16-byte tag and opens to zero bytes.
  EXPECT_EQ(empty.ciphertext.size(), 16u);
  EXPECT_EQ(open_artifact_chunk(project_key, "proj-1", "art-9", empty).value().size(), 0u);
}

// A backup opens only with the exact lowercase checksum, the full ciphertext, a 12-byte nonce and
// the same owner, run and third identifier.
TEST(Sealing, MigrationBackups) {
  auto root = root_key();
  auto nonce = filled(12, 0x44);
  auto ct = hex("88d4540d8cbab9b1ec8ddcd351b5712520c704cfbbac177852d96a49c6679e");
  std::string checksum = "df058874d45a5af16787f59dbbe565d5e2224bbb259c4d35fe0f889283a83a1f";
  EXPECT_EQ(text(open_migration_backup(root, "owner-1", "run-1", "abc", nonce, ct, checksum).value()),
            "{\"backup\":true}");
  std::string upper = checksum;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(open_migration_backup(root, "owner-1", "run-1", "abc", nonce, ct, upper).error(), INTEGRITY);
  auto truncated = ct;
  truncated.pop_back();
  EXPECT_EQ(open_migration_backup(root, "owner-1", "run-1", "abc", nonce, truncated, checksum).error(), INTEGRITY);
  EXPECT_EQ(open_migration_backup(root, "owner-1", "run-2", "abc", nonce, ct, checksum).error(), INTEGRITY);
  EXPECT_EQ(open_migration_backup(root, "owner-1", "run-1", "abd", nonce, ct, checksum).error(), INTEGRITY);
  EXPECT_EQ(open_migration_backup(root, "owner-2", "run-1", "abc", nonce, ct, checksum).error(), INTEGRITY);
  EXPECT_EQ(open_migration_backup(root, "owner-1", "run-1", "abc", filled(11, 0x44), ct, checksum).error(), INTEGRITY);
}

// The same passphrase and salt give the same 32 bytes, one changed character gives others, and a
// 15-byte salt fails with RECOVERY_FAILED rather than INTEGRITY.
TEST(Sealing, RecoveryKeyDerivation) {
  auto salt = filled(16, 7);
  auto a = derive_recovery_key(as_bytes("correct horse battery"), salt);
  auto b = derive_recovery_key(as_bytes("correct horse battery"), salt);
  auto c = derive_recovery_key(as_bytes("correct horse batterz"), salt);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->view(), b->view());
  EXPECT_NE(a->view(), c->view());
  EXPECT_EQ(derive_recovery_key(as_bytes("correct horse battery"), filled(15, 7)).error(), RECOVERY_FAILED);
}

}  // namespace
}  // namespace vl::spatial
