/*
 * Reads the connector bundle's runtime manifest and checks it and the files it names. The text is
 * bounded in size, parsed as JSON and read as a RuntimeManifest record. check_runtime_manifest
 * then compares it field by field against the pinned build. Paths are first joined by
 * join_relative_path, then resolved and confined by confine_runtime_path. sha256_file_hex hashes a
 * file in fixed-size chunks, and every failure maps to the same no_runtime code.
 */
#include "runtime_manifest.hpp"

#include "vl/crypto/digest.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/json/reader.hpp"
#include "vl/os/files.hpp"
#include "vl/whatsapp/limits.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

namespace vl::whatsapp {
namespace fs = std::filesystem;
namespace {

std::unexpected<WhatsAppErrorCode> no_runtime() { return std::unexpected(WhatsAppErrorCode::no_runtime); }

// A SHA-256 digest is 32 bytes, written as two hexadecimal characters each.
constexpr std::size_t SHA256_HEX_CHARS = 64;

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only the form of the executable digest is checked; unlike the archive digest, it has no pinned
// value to compare against, so either case is accepted.
bool is_sha256_hex_any_case(std::string_view text) noexcept {
  return text.size() == SHA256_HEX_CHARS && std::ranges::all_of(text, is_hex_digit);
}

}  // namespace

RuntimeResult<RuntimeManifest> read_runtime_manifest(std::string_view text) {
  // The size is checked before parsing, so oversized text never reaches the JSON reader.
  if (text.size() > MAX_RUNTIME_MANIFEST_BYTES) return no_runtime();
  auto document = json::read_json(text);
  if (!document) return no_runtime();
  auto manifest = json::read_record<RuntimeManifest>(*document);
  if (!manifest) return no_runtime();
  return std::move(*manifest);
}

RuntimeResult<void> check_runtime_manifest(const RuntimeManifest& m, const PinnedConnector& pins) {
  // All fields are joined in one conjunction that stops at the first mismatch without saying
  // which. Capabilities must match in order and length: ["a","b"] against ["b","a"] fails. The
  // archive digest is compared exactly, so the same digest in upper case fails.
  const bool same = m.protocol_version == pins.protocol_version && m.connector_version == pins.connector_version &&
                    m.whatsapp_web_js_version == pins.whatsapp_web_js_version &&
                    m.puppeteer_version == pins.puppeteer_version && m.browser_revision == pins.browser_revision &&
                    m.browser_version == pins.browser_version && m.platform == pins.platform &&
                    m.architecture == pins.architecture && std::ranges::equal(m.capabilities, pins.capabilities) &&
                    m.browser_archive_sha256 == pins.browser_archive_sha256 &&
                    is_sha256_hex_any_case(m.browser_executable_sha256) &&
                    m.relative_browser_executable == pins.relative_browser_executable;
  if (!same) return no_runtime();
  return {};
}

RuntimeResult<std::string> read_runtime_manifest_file(const fs::path& path) {
  // The file read uses the same bound as read_runtime_manifest, so a larger file is refused before
  // any parsing.
  auto bytes = os::read_regular_file(path, MAX_RUNTIME_MANIFEST_BYTES);
  if (!bytes) return no_runtime();
  return std::string(bytes->begin(), bytes->end());
}

RuntimeResult<fs::path> confine_runtime_path(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // canonical requires the path to exist; a missing root or path sets ec and is refused.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return no_runtime();
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return no_runtime();
  // The comparison uses canonical forms, so a link inside root that resolves outside it is
  // refused, as is root itself.
  if (!os::is_strictly_under(canonical, canonical_root)) return no_runtime();
  return canonical;
}

RuntimeResult<fs::path> join_relative_path(const fs::path& base, std::string_view relative) {
  // The NUL test is needed because a std::string can carry NUL bytes that the path text handed to
  // the OS would end at.
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) {
    return no_runtime();
  }
  const fs::path rel{std::string(relative)};
  // has_root_path also catches a root the '/' test misses, such as a root name on a platform that
  // has one.
  if (rel.has_root_path()) return no_runtime();
  // Over POSIX paths every remaining component is a name, "." or ".." (an empty one only stands
  // for a trailing separator).
  return base / rel;
}

RuntimeResult<std::string> sha256_file_hex(const fs::path& path) {
  auto fd = os::open_regular_file(path);
  if (!fd) return no_runtime();
  crypto::Sha256 hash;
  // Keeps the chunk buffer off the stack whatever FILE_HASH_CHUNK_BYTES is; it is reused for every
  // read.
  auto chunk = std::make_unique<std::uint8_t[]>(FILE_HASH_CHUNK_BYTES);
  for (;;) {
    auto got = os::read_some(fd->get(), std::span(chunk.get(), FILE_HASH_CHUNK_BYTES));  // EINTR is read again
    if (!got) return no_runtime();
    // A zero-byte read ends the loop, so an empty file yields the digest of no input.
    if (*got == 0) break;
    hash.update(std::span<const std::uint8_t>(chunk.get(), *got));
  }
  const crypto::Sha256Digest digest = hash.finish();
  return crypto::to_hex(digest);
}

}  // namespace vl::whatsapp
