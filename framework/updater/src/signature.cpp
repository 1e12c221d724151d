/*
 * Parses a base64-wrapped public key and signature text, then checks a file against them with
 * Ed25519. Each text is decoded under a length cap and split into lines. The key yields an 8-byte
 * key id and a 32-byte public key. The signature yields an algorithm tag, key id, 64-byte
 * signature, trusted comment and 64-byte global signature. verify_file matches key ids and checks
 * the global signature before it touches the file. It then checks the file's type and size, and
 * verifies either the whole mapped file or its BLAKE2b-512 digest, depending on the tag.
 */
#include "vl/fw/updater/signature.hpp"

#include "vl/base/try.hpp"
#include "vl/crypto/base64.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/crypto/ed25519.hpp"
#include "vl/fw/updater/limits.hpp"
#include "vl/os/fd.hpp"
#include "vl/os/mapped.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <sys/stat.h>

namespace vl::fw::updater {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// 2 + 8 + 32 = 42 bytes, read at offsets 0, 2 and 10.
constexpr std::size_t KEY_RECORD_BYTES = 42;        // tag, key id, Ed25519 key
// 2 + 8 + 64 = 74 bytes, read at offsets 0, 2 and 10.
constexpr std::size_t SIGNATURE_RECORD_BYTES = 74;  // tag, key id, signature
// Each read while hashing takes up to 1 MiB.
constexpr std::size_t READ_CHUNK = 1 << 20;

std::unexpected<SignatureError> fail(SignatureFault fault, std::error_code cause = {}) {
  return std::unexpected(SignatureError{fault, cause});
}

// Splits off one line: the text up to a line feed (a carriage return before it is dropped, as
// minisign itself does). The last line may lack its line feed.
std::optional<std::string_view> take_line(std::string_view& text) {
  // Empty text yields no line, which tells a missing line apart from an empty one. For example,
  // "a\r\nb" gives "a", then "b", then nullopt.
  if (text.empty()) return std::nullopt;
  const auto lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::expected<UpdateKey, std::string> parse_update_key(std::string_view base64_text) {
  auto decoded = crypto::decode_base64(base64_text, limits::UNTRUSTED_COMMENT_MAX_BYTES + 128);
  // The key text is decoded with a length cap, so an overlong key is refused before any line is
  // split.
  if (!decoded) return std::unexpected("the update key is not base64");
  std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  const auto comment = take_line(text);
  if (!comment || !comment->starts_with(UNTRUSTED_PREFIX)) {
    return std::unexpected("the update key's first line is not an untrusted comment");
  }
  const auto record_line = take_line(text);
  // Nothing may follow the record line; a final line feed is allowed, because take_line consumes
  // it.
  if (!record_line || !text.empty()) return std::unexpected("the update key is not two lines");
  auto record = crypto::decode_base64(*record_line, KEY_RECORD_BYTES);
  if (!record || record->size() != KEY_RECORD_BYTES) {
    return std::unexpected("the update key's record is not 42 bytes of base64");
  }
  // Only the tag is checked; the key id and the public key are copied from fixed offsets within
  // the 42 bytes.
  if ((*record)[0] != 'E' || (*record)[1] != 'd') return std::unexpected("the update key is not an Ed25519 key");
  UpdateKey key;
  std::copy_n(record->begin() + 2, 8, key.key_id.begin());
  std::copy_n(record->begin() + 10, 32, key.public_key.begin());
  return key;
}

std::expected<SignatureText, SignatureError> parse_signature(std::string_view base64_text) {
  auto decoded = crypto::decode_base64(base64_text, limits::SIGNATURE_TEXT_MAX_BYTES);
  if (!decoded) return fail(SignatureFault::Malformed);
  std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());

  const auto untrusted = take_line(text);
  // The prefix is confirmed before the subtraction, so the size difference cannot wrap below zero.
  if (!untrusted || !untrusted->starts_with(UNTRUSTED_PREFIX) ||
      untrusted->size() - UNTRUSTED_PREFIX.size() > limits::UNTRUSTED_COMMENT_MAX_BYTES) {
    return fail(SignatureFault::Malformed);
  }
  const auto record_line = take_line(text);
  if (!record_line) return fail(SignatureFault::Malformed);
  auto record = crypto::decode_base64(*record_line, SIGNATURE_RECORD_BYTES);
  // The decode is capped at the record size, and the size must match exactly, so both short and
  // long records are Malformed.
  if (!record || record->size() != SIGNATURE_RECORD_BYTES) return fail(SignatureFault::Malformed);
  const auto trusted = take_line(text);
  if (!trusted || !trusted->starts_with(TRUSTED_PREFIX) ||
      trusted->size() - TRUSTED_PREFIX.size() > limits::TRUSTED_COMMENT_MAX_BYTES) {
    return fail(SignatureFault::Malformed);
  }
  const auto global_line = take_line(text);
  // The text must be exactly four lines: comment, record, trusted comment and global signature.
  if (!global_line || !text.empty()) return fail(SignatureFault::Malformed);
  auto global = crypto::decode_base64(*global_line, 64);
  if (!global || global->size() != 64) return fail(SignatureFault::Malformed);

  SignatureText out;
  const std::uint8_t* r = record->data();
  // "ED" selects the digest-then-sign scheme and "Ed" the whole-message scheme. Any other tag is
  // reported as Algorithm, but only after all four lines have parsed.
  if (r[0] == 'E' && r[1] == 'D') {
    out.algorithm = SignatureAlgorithm::Prehashed;
  } else if (r[0] == 'E' && r[1] == 'd') {
    out.algorithm = SignatureAlgorithm::Legacy;
  } else {
    return fail(SignatureFault::Algorithm);
  }
  std::copy_n(r + 2, 8, out.key_id.begin());
  std::copy_n(r + 10, 64, out.signature.begin());
  out.trusted_comment = std::string(trusted->substr(TRUSTED_PREFIX.size()));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

std::expected<void, SignatureError> verify_file(int fd, const UpdateKey& key, std::string_view signature_base64) {
  auto sig = VL_TRY(parse_signature(signature_base64));
  // A mismatched key id is reported before any signature arithmetic runs.
  if (sig.key_id != key.key_id) return fail(SignatureFault::OtherKey);

  // The global signature vouches for the trusted comment; it costs two small operations, so it
  // goes before the file is read.
  std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
  const auto comment = bytes_of(sig.trusted_comment);
  // The global message is the 64-byte file signature followed by the trusted comment's bytes.
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!crypto::ed25519_verify(key.public_key, sig.global_signature, signed_comment)) {
    return fail(SignatureFault::GlobalSignature);
  }

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(SignatureFault::Unreadable, os::last_error());
  // Type and size come from fstat on the same descriptor that is later read, so they describe that
  // open file.
  if (!S_ISREG(st.st_mode)) return fail(SignatureFault::NotRegular);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limits::ARCHIVE_MAX_BYTES) return fail(SignatureFault::TooLarge);

  if (sig.algorithm == SignatureAlgorithm::Legacy) {
    // The pure scheme needs the whole message at once: the file is mapped, never copied.
    auto mapped = os::MappedFile::map(fd, static_cast<std::size_t>(size));
    if (!mapped) return fail(SignatureFault::Unreadable, mapped.error());
    if (!crypto::ed25519_verify(key.public_key, sig.signature, mapped->bytes())) {
      return fail(SignatureFault::FileSignature);
    }
    return {};
  }

  crypto::Blake2b512 digest;
  std::vector<std::uint8_t> chunk(READ_CHUNK);
  std::uint64_t offset = 0;
  for (;;) {
    auto n = os::read_full_at(fd, chunk, offset);
    if (!n) return fail(SignatureFault::Unreadable, n.error());
    // A zero-byte read ends the loop; any shorter, nonzero read just continues at the new offset.
    if (*n == 0) break;
    digest.update(std::span(chunk).first(*n));
    offset += *n;
    // A file that grows while it is read is not the file whose size was checked.
    if (offset > limits::ARCHIVE_MAX_BYTES) return fail(SignatureFault::TooLarge);
  }
  const auto hashed = digest.finish();
  // For "ED" signatures, what is verified is the 64-byte digest, not the file's bytes.
  if (!crypto::ed25519_verify(key.public_key, sig.signature, hashed)) return fail(SignatureFault::FileSignature);
  return {};
}

}  // namespace vl::fw::updater
