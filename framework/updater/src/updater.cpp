#include "vl/fw/updater/updater.hpp"

#include "errors.hpp"
#include "vl/base/ascii.hpp"
#include "vl/base/try.hpp"

#include <charconv>

#include <unistd.h>

namespace vl::fw::updater {
namespace {

namespace fs = std::filesystem;

// The updater's requests belong to this name within its own client.
constexpr std::string_view OWNER = "updater";

// Every address the updater asks for, and every address a redirect names, is https, on any host
// and port; anything else is refused before a byte is sent to it.
std::vector<UrlScope> https_only() { return {UrlScope{{"https://*:*"}, {}}}; }

std::unexpected<UpdateError> fail(UpdateFailure failure, std::string reason = {}) {
  return std::unexpected(UpdateError{failure, std::move(reason)});
}

std::string fetch_reason(const http::FetchError& error) {
  switch (error.kind) {
    case http::FetchError::Kind::OutOfScope: return "the address is not an https address";
    case http::FetchError::Kind::Failed: return error.detail;
    default: return error.text();
  }
}

// The length a response announces, when it announces one that reads as a number.
std::optional<std::uint64_t> content_length(const http::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!ascii::equal_ignoring_case(name, "Content-Length")) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::string status_reason(long status) { return "the server answered with status " + std::to_string(status); }

// A request of the updater's client, freed on every way out (freeing one already finished is a
// no-op).
class OpenRequest {
public:
  OpenRequest(http::FetchClient& client, http::RequestId rid) : m_client(client), m_rid(rid) {}
  ~OpenRequest() { (void)m_client.cancel(OWNER, m_rid); }
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;
  http::RequestId id() const noexcept { return m_rid; }

private:
  http::FetchClient& m_client;
  http::RequestId m_rid;
};

http::ClientOptions client_options(const UpdaterSettings& settings) {
  http::ClientOptions options;
  options.roots = settings.roots;
  // No cookie jar: nothing of the pages' sessions goes to an update server, nothing comes back.
  options.cookies = nullptr;
  options.stall_timeout = settings.stall_timeout;
  return options;
}

UpdateError from_download(const DownloadError& error) {
  if (error.failure == DownloadFailure::Signature) {
    UpdateError out{UpdateFailure::Signature};
    out.signature = error.signature;
    return out;
  }
  return UpdateError{UpdateFailure::Download, error.reason()};
}

UpdateError from_install(const InstallError& error) {
  switch (error.failure) {
    case InstallFailure::Signature: {
      UpdateError out{UpdateFailure::Signature};
      out.signature = error.signature;
      return out;
    }
    case InstallFailure::Archive: {
      UpdateError out{UpdateFailure::Archive};
      out.archive = error.archive;
      return out;
    }
    case InstallFailure::CannotInstall: break;
  }
  return UpdateError{UpdateFailure::CannotInstall, error.reason};
}

}  // namespace

std::string UpdateError::message() const {
  switch (failure) {
    case UpdateFailure::Check: return std::string(CHECK_FAILED) + reason;
    case UpdateFailure::Download: return std::string(DOWNLOAD_FAILED) + reason;
    case UpdateFailure::Signature: return std::string(SIGNATURE_INVALID);
    case UpdateFailure::Archive: return std::string(ARCHIVE_INVALID);
    case UpdateFailure::CannotInstall: break;
  }
  return std::string(CANNOT_INSTALL) + reason;
}

Updater::Updater(Runtime& runtime, UpdaterSettings settings)
    : m_settings(std::move(settings)),
      m_key(parse_update_key(m_settings.pubkey)),
      m_current(parse_semver(m_settings.current_version)),
      m_client(runtime, client_options(m_settings)) {}

Updater::~Updater() = default;

std::expected<std::string, std::string> Updater::get_manifest(const std::string& endpoint) {
  http::FetchRequest request{
      "GET", endpoint, {{"Accept", "application/json"}}, std::nullopt, m_settings.manifest_timeout};
  auto rid = m_client.fetch(OWNER, https_only(), std::move(request));
  if (!rid) return std::unexpected(fetch_reason(rid.error()));
  OpenRequest open(m_client, *rid);
  auto head = m_client.send(OWNER, open.id());
  if (!head) return std::unexpected(fetch_reason(head.error()));
  if (head->status != 200) return std::unexpected(status_reason(head->status));
  const std::size_t max = m_settings.manifest_max_bytes;
  const std::string too_large = "the manifest is larger than " + std::to_string(max) + " bytes";
  // An announced length over the cap is refused before its body is read.
  if (auto length = content_length(head->headers); length && *length > max) return std::unexpected(too_large);
  std::string body;
  for (;;) {
    auto chunk = m_client.read_body(OWNER, open.id());
    if (!chunk) return std::unexpected(fetch_reason(chunk.error()));
    if (chunk->bytes.size() > max - body.size()) return std::unexpected(too_large);
    body += chunk->bytes;
    if (chunk->done) return body;
  }
}

std::expected<Manifest, UpdateError> Updater::fetch_manifest() {
  if (m_settings.endpoints.empty()) return fail(UpdateFailure::Check, "no update endpoint is configured");
  // Each endpoint's reason, so that the answer says why every one of them failed.
  std::string reasons;
  for (const std::string& endpoint : m_settings.endpoints) {
    auto body = get_manifest(endpoint);
    std::string why;
    if (body) {
      auto manifest = read_manifest(*body, m_settings.platform);
      if (manifest) return std::move(*manifest);
      why = std::move(manifest.error());
    } else {
      why = std::move(body.error());
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += endpoint + ": " + why;
  }
  return fail(UpdateFailure::Check, std::move(reasons));
}

std::expected<std::optional<Manifest>, UpdateError> Updater::check() {
  if (!m_current) return fail(UpdateFailure::Check, "the running version is not a semantic version");
  auto manifest = VL_TRY(fetch_manifest());
  if (!offers_newer(manifest, *m_current)) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(manifest));
}

std::string Updater::answer_of(const std::optional<Manifest>& offered) const {
  if (!offered || !m_current) return "null";
  return check_answer(*offered, *m_current, m_settings.current_version);
}

std::expected<std::optional<Manifest>, UpdateError> Updater::download() {
  std::lock_guard lock(m_mutex);
  return download_locked();
}

std::expected<Manifest, UpdateError> Updater::install() {
  std::lock_guard lock(m_mutex);
  return install_locked();
}

std::expected<std::optional<Manifest>, UpdateError> Updater::download_and_install() {
  std::lock_guard lock(m_mutex);
  auto downloaded = download_locked();
  if (!downloaded || !*downloaded) return downloaded;
  auto installed = VL_TRY(install_locked());
  return std::optional<Manifest>(std::move(installed));
}

std::expected<std::optional<Manifest>, UpdateError> Updater::download_locked() {
  auto offered = check();
  if (!offered || !*offered) return offered;
  const Manifest& manifest = **offered;
  // Nothing is fetched that could not be verified.
  if (!m_key) return fail(UpdateFailure::Download, "the configured update key is unusable: " + m_key.error());
  if (m_settings.app_data_dir.empty())
    return fail(UpdateFailure::Download, "the application-data folder is unavailable");
  auto dir = updates_folder(m_settings.app_data_dir);
  if (!dir) return fail(UpdateFailure::Download, "the updates folder cannot be made: " + dir.error().message());
  // No download runs (the lock is ours): what a killed download left goes. A verified download of
  // an earlier run goes too: the signature it was checked against went with that run.
  if (auto removed = remove_partial_downloads(*dir); !removed) {
    return fail(UpdateFailure::Download, "the updates folder cannot be cleared: " + removed.error().message());
  }
  if (!m_pending) (void)::unlink((*dir / VERIFIED_NAME).c_str());
  VL_TRY(stream_archive(manifest, *dir, *m_key));
  return offered;
}

std::expected<void, UpdateError> Updater::stream_archive(const Manifest& manifest, const fs::path& dir,
                                                         const UpdateKey& key) {
  // The address is checked before the file is made: an address that is not https fetches and
  // keeps nothing.
  auto rid = m_client.fetch(OWNER, https_only(), http::FetchRequest{"GET", manifest.url, {}, std::nullopt});
  if (!rid) {
    if (rid.error().kind == http::FetchError::Kind::OutOfScope) {
      return fail(UpdateFailure::Download, "the archive's address is not an https address");
    }
    return fail(UpdateFailure::Download, fetch_reason(rid.error()));
  }
  OpenRequest open(m_client, *rid);
  auto file = DownloadFile::create(dir, m_settings.archive_max_bytes);
  if (!file) return std::unexpected(from_download(file.error()));
  auto head = m_client.send(OWNER, open.id());
  if (!head) return fail(UpdateFailure::Download, fetch_reason(head.error()));
  if (head->status != 200) return fail(UpdateFailure::Download, status_reason(head->status));
  // An announced length over the cap is refused before a byte of the body is read.
  if (auto length = content_length(head->headers); length && *length > m_settings.archive_max_bytes) {
    return std::unexpected(from_download(DownloadError{DownloadFailure::TooLarge}));
  }
  for (;;) {
    auto chunk = m_client.read_body(OWNER, open.id());
    if (!chunk) return fail(UpdateFailure::Download, fetch_reason(chunk.error()));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk->bytes.data());
    if (auto written = file->append({bytes, chunk->bytes.size()}); !written) {
      return std::unexpected(from_download(written.error()));
    }
    if (chunk->done) break;
  }
  auto kept = file->finish(key, manifest.signature);
  if (!kept) return std::unexpected(from_download(kept.error()));
  m_pending = Pending{std::move(*kept), manifest};
  return {};
}

std::expected<Manifest, UpdateError> Updater::install_locked() {
  if (!m_pending) return fail(UpdateFailure::CannotInstall, std::string(NO_DOWNLOAD));
  if (!m_key) return fail(UpdateFailure::CannotInstall, "the configured update key is unusable: " + m_key.error());
  auto installed = install_update(m_pending->download.path, *m_key, m_pending->download.signature,
                                  InstallTarget{m_settings.executable, m_settings.install_fault});
  if (!installed) {
    // A download that fails its checks was removed; one that could not be installed is kept for
    // another attempt.
    if (installed.error().failure != InstallFailure::CannotInstall) m_pending.reset();
    return std::unexpected(from_install(installed.error()));
  }
  Manifest done = std::move(m_pending->manifest);
  m_pending.reset();
  return done;
}

}  // namespace vl::fw::updater
