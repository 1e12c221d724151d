#pragma once
// The updater as the page reaches it: the check of the update endpoints, the download of the
// archive a newer manifest names, and its install. Network work goes through the framework's HTTP
// client, on a client of the updater's own: https only (redirects too), the system's bundle plus
// the roots its caller gives, no cookies.
//
// Everything it needs comes from its caller (endpoints, key, roots, the version, the folders), so
// tests run it against loopback servers with keys made at test time.
//
// Every call may wait on the network or the disk: it belongs on a runtime worker, never on the
// main thread. Downloads and installs run one at a time; a check runs beside them.
#include "vl/fw/http/fetch.hpp"
#include "vl/fw/runtime.hpp"
#include "vl/fw/semver.hpp"
#include "vl/fw/updater/archive.hpp"
#include "vl/fw/updater/downloads.hpp"
#include "vl/fw/updater/install.hpp"
#include "vl/fw/updater/limits.hpp"
#include "vl/fw/updater/manifest.hpp"
#include "vl/fw/updater/signature.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vl::fw::updater {

struct UpdaterSettings {
  // Update-manifest addresses, tried in this order.
  std::vector<std::string> endpoints;
  // The public key, as the configuration writes it (base64 of the minisign key text).
  std::string pubkey;
  // Trusted besides the system's bundle; none: the bundle alone.
  std::shared_ptr<const http::TrustRoots> roots;
  // The running version, as the package writes it.
  std::string current_version;
  // The application-data folder: downloads are kept in its "updates" folder. Empty: unavailable.
  std::filesystem::path app_data_dir;
  // The executable's path saved at start: its folder is the one an install replaces.
  std::filesystem::path executable;
  std::string platform = std::string(PLATFORM);
  // The caps and waits; tests lower them.
  std::size_t manifest_max_bytes = limits::MANIFEST_MAX_BYTES;
  std::uint64_t archive_max_bytes = limits::ARCHIVE_MAX_BYTES;
  std::chrono::seconds stall_timeout = limits::STALL_TIMEOUT;
  std::chrono::milliseconds manifest_timeout = limits::MANIFEST_TIMEOUT;
  // Tests only: the install's fault injection (InstallTarget::fault).
  std::function<std::error_code(InstallStep)> install_fault{};
};

enum class UpdateFailure : std::uint8_t {
  Check,          // CHECK_FAILED + reason: no endpoint gave a usable manifest
  Download,       // DOWNLOAD_FAILED + reason: nothing was kept
  Signature,      // SIGNATURE_INVALID: nothing was kept
  Archive,        // ARCHIVE_INVALID: the download was removed, nothing installed
  CannotInstall,  // CANNOT_INSTALL + reason: nothing changed
};

struct UpdateError {
  UpdateFailure failure;
  std::string reason{};
  std::optional<SignatureFault> signature{};
  std::optional<ArchiveFault> archive{};

  // The answer text.
  std::string message() const;
};

class Updater {
public:
  // The client's transfers run on `runtime`, which must outlive the updater or stop before it.
  Updater(Runtime& runtime, UpdaterSettings settings);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The manifest of the first endpoint that answers a valid one; an endpoint that fails
  // (transport, status, size, form) passes to the next. The manifest may offer an older version.
  std::expected<Manifest, UpdateError> fetch_manifest();

  // The check's answer: none when the manifest offers nothing newer than the running version.
  std::expected<std::optional<Manifest>, UpdateError> check();

  // Runs the check; when it offers a newer version, streams the archive into the updates folder
  // and keeps it once its signature verifies: it becomes the download `install` takes. None (and
  // nothing fetched) when nothing is newer.
  std::expected<std::optional<Manifest>, UpdateError> download();

  // Verifies the last kept download again and installs it; the installed manifest.
  std::expected<Manifest, UpdateError> install();

  // The two in turn, under one turn of the lock: none when nothing is newer.
  std::expected<std::optional<Manifest>, UpdateError> download_and_install();

  // The check's answer as JSON text: null, or {"version","currentVersion","notes","pubDate"}.
  std::string answer_of(const std::optional<Manifest>& offered) const;

  const UpdaterSettings& settings() const noexcept { return m_settings; }

private:
  struct Pending {
    VerifiedDownload download;
    Manifest manifest;
  };
  std::expected<std::optional<Manifest>, UpdateError> download_locked();
  std::expected<Manifest, UpdateError> install_locked();
  std::expected<std::string, std::string> get_manifest(const std::string& endpoint);
  std::expected<void, UpdateError> stream_archive(const Manifest& manifest, const std::filesystem::path& dir,
                                                  const UpdateKey& key);

  UpdaterSettings m_settings;
  std::expected<UpdateKey, std::string> m_key;
  std::expected<SemVer, std::string> m_current;
  http::FetchClient m_client;

  std::mutex m_mutex;  // one download or install at a time; guards m_pending
  std::optional<Pending> m_pending;
};

}  // namespace vl::fw::updater
