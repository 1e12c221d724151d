#pragma once
// What the host proves about the connector bundle before it runs anything of it: every path it uses
// resolves inside the resource folder, the runtime manifest names exactly the build this host was
// made for, and the browser executable hashes to the digest the manifest gives. Every refusal is
// the no-runtime code; nothing here says which check failed.
#include "vl/json/record.hpp"
#include "vl/whatsapp/codes.hpp"
#include "vl/whatsapp/pinned.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vl::whatsapp {

// The bundle's runtime.json: an object with exactly these twelve keys (any order, each once), or
// an array of the twelve values in this order.
struct RuntimeManifest {
  std::uint64_t protocol_version = 0;
  std::string connector_version;
  std::string whatsapp_web_js_version;
  std::string puppeteer_version;
  std::vector<std::string> capabilities;
  std::string browser_revision;
  std::string browser_version;
  std::string browser_archive_sha256;
  std::string browser_executable_sha256;
  std::string relative_browser_executable;
  std::string platform;
  std::string architecture;
};
constexpr auto json_record(const RuntimeManifest*) {
  using M = RuntimeManifest;
  return json::describe<M>(
      "RuntimeManifest", json::field("protocolVersion", &M::protocol_version),
      json::field("connectorVersion", &M::connector_version),
      json::field("whatsappWebJsVersion", &M::whatsapp_web_js_version),
      json::field("puppeteerVersion", &M::puppeteer_version), json::field("capabilities", &M::capabilities),
      json::field("browserRevision", &M::browser_revision), json::field("browserVersion", &M::browser_version),
      json::field("browserArchiveSha256", &M::browser_archive_sha256),
      json::field("browserExecutableSha256", &M::browser_executable_sha256),
      json::field("relativeBrowserExecutable", &M::relative_browser_executable), json::field("platform", &M::platform),
      json::field("architecture", &M::architecture));
}

template <class T>
using RuntimeResult = std::expected<T, WhatsAppErrorCode>;

// The manifest's text: at most MAX_RUNTIME_MANIFEST_BYTES, exactly one JSON value (white space
// around it only; UTF-8; no key twice) read as RuntimeManifest.
RuntimeResult<RuntimeManifest> read_runtime_manifest(std::string_view text);

// Every pinned value, compared in the manifest's order of checks: the versions, the platform and
// architecture, the capabilities (in order), the compiled-in archive digest byte for byte, the
// form of the executable's digest (64 hexadecimal characters of either case), the browser path.
RuntimeResult<void> check_runtime_manifest(const RuntimeManifest& manifest,
                                           const PinnedConnector& pins = PINNED_CONNECTOR);

// The whole manifest file at `path`: a regular file (a FIFO or device in its place is refused
// without waiting on it) of at most MAX_RUNTIME_MANIFEST_BYTES. An interrupted read is read again.
RuntimeResult<std::string> read_runtime_manifest_file(const std::filesystem::path& path);

// The canonical form of `path` (every link resolved; it must exist), which must lie strictly
// inside the canonical form of `root`, component by component.
RuntimeResult<std::filesystem::path> confine_runtime_path(const std::filesystem::path& root,
                                                          const std::filesystem::path& path);

// `base` joined with `relative`, which must be a non-empty relative path without a NUL byte made of
// ordinary names, "." and "..": where it leads is for confine_runtime_path to check.
RuntimeResult<std::filesystem::path> join_relative_path(const std::filesystem::path& base, std::string_view relative);

// The SHA-256 of the regular file at `path` as 64 lower-case hexadecimal characters, read in
// pieces of at most FILE_HASH_CHUNK_BYTES. A FIFO or device in the file's place is refused without
// waiting on it; an interrupted read is read again.
RuntimeResult<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace vl::whatsapp
