#pragma once
// Update signatures: minisign signature texts checked against the one configured public key.
//
// The configured key is base64 of a minisign public-key text: an untrusted comment line, then the
// base64 of a 42-byte record (the algorithm tag "Ed", the 8-byte key id, the 32-byte Ed25519
// key). A signature text has four lines: an untrusted comment, the base64 of a 74-byte record
// (algorithm tag, key id, 64-byte signature), a trusted comment, and the base64 of the 64-byte
// global signature, which signs the signature bytes followed by the trusted comment. Tag "ED"
// signs the BLAKE2b-512 digest of the file; the legacy tag "Ed" signs the file itself.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vl::fw::updater {

struct UpdateKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// Reads the configured key. The reason names the part that is wrong.
std::expected<UpdateKey, std::string> parse_update_key(std::string_view base64_text);

enum class SignatureAlgorithm : std::uint8_t {
  Prehashed,  // "ED": the BLAKE2b-512 digest of the file is signed
  Legacy,     // "Ed": the file itself is signed
};

struct SignatureText {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Why a check failed. Every one of them is answered the same way (SIGNATURE_INVALID); the kinds
// tell tests and diagnostics which rule refused.
enum class SignatureFault : std::uint8_t {
  Malformed,        // not base64, not four lines, a prefix or record missing, too long
  Algorithm,        // a tag other than "ED" or "Ed"
  OtherKey,         // signed by a key other than the configured one
  GlobalSignature,  // the trusted comment or the signature bytes were altered
  FileSignature,    // the file is not the one that was signed
  NotRegular,       // the file is not a regular file
  TooLarge,         // the file is larger than limits::ARCHIVE_MAX_BYTES
  Unreadable,       // reading or mapping the file failed (`cause`)
};

struct SignatureError {
  SignatureFault fault;
  std::error_code cause{};
};

// Decodes the manifest's "signature" (base64 of a signature text) and parses the text.
std::expected<SignatureText, SignatureError> parse_signature(std::string_view base64_text);

// Checks the regular file open for reading at `fd` (read from its start; its offset is not used)
// against `signature_base64` and `key`. Never changes the file. Cheap checks come first: the
// text, the tag, the key id and the global signature are checked before the file is read.
std::expected<void, SignatureError> verify_file(int fd, const UpdateKey& key, std::string_view signature_base64);

}  // namespace vl::fw::updater
