/*
 * Keeps update archives in a private "updates" folder under the application-data folder. A
 * download goes through DownloadFile in a fixed order: create makes a fresh randomly named part
 * file, append is called for each piece under a byte cap, and finish is called once. finish
 * flushes and closes the file, checks its signature through a new read-only descriptor, and
 * renames it to VERIFIED_NAME. Every failure along the way, and the destructor, discards the part
 * file. remove_partial_downloads clears part files left behind by earlier runs.
 */
#include "vl/fw/updater/downloads.hpp"

#include "errors.hpp"
#include "vl/base/try.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/crypto/random.hpp"
#include "vl/os/files.hpp"
#include "vl/os/tree.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::fw::updater {
namespace {

namespace fs = std::filesystem;

// The prefix and suffix together mark part files, so remove_partial_downloads touches only files
// this code created.
constexpr std::string_view PART_PREFIX = "download-";
constexpr std::string_view PART_SUFFIX = ".part";

std::unexpected<DownloadError> fail(DownloadFailure failure, std::error_code cause = {}) {
  return std::unexpected(DownloadError{failure, cause});
}

}  // namespace

std::string DownloadError::reason() const {
  switch (failure) {
    case DownloadFailure::TooLarge: return "the archive is larger than 2 GiB";
    case DownloadFailure::Io: return "the download cannot be written: " + cause.message();
    case DownloadFailure::Signature: break;
  }
  return {};
}

std::string DownloadError::message() const {
  // A signature failure answers with SIGNATURE_INVALID alone and gives no reason text.
  if (failure == DownloadFailure::Signature) return std::string(SIGNATURE_INVALID);
  return std::string(DOWNLOAD_FAILED) + reason();
}

std::expected<fs::path, std::error_code> updates_folder(const fs::path& app_data_dir) {
  fs::path dir = app_data_dir / "updates";
  VL_TRY(os::make_private_dir(dir, os::Parents::Private));
  return dir;
}

std::expected<void, std::error_code> remove_partial_downloads(const fs::path& updates_dir) {
  auto dir_fd = VL_TRY(os::open_fd(updates_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  auto names = VL_TRY(os::list_names_at(dir_fd.get()));
  for (const std::string& name : names) {
    // Names that lack the prefix or the suffix are left alone. ENOENT is ignored because the file
    // is gone already.
    if (!name.starts_with(PART_PREFIX) || !name.ends_with(PART_SUFFIX)) continue;
    // Only the name goes: unlinkat never follows a link.
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(os::last_error());
  }
  return {};
}

std::expected<DownloadFile, DownloadError> DownloadFile::create(const fs::path& updates_dir, std::uint64_t max_bytes) {
  auto dir_fd = os::open_fd(updates_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir_fd) return fail(DownloadFailure::Io, dir_fd.error());
  std::array<std::uint8_t, 8> random{};
  if (auto ok = crypto::fill_random(random); !ok)
    return fail(DownloadFailure::Io, std::make_error_code(std::errc::io_error));
  // Eight random bytes become 16 hex characters, e.g. "download-" + 16 hex + ".part". Because of
  // O_EXCL, a name clash fails instead of reusing an existing file.
  std::string name = std::string(PART_PREFIX) + crypto::to_hex(random) + std::string(PART_SUFFIX);
  const int fd =
      ::openat(dir_fd->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail(DownloadFailure::Io, os::last_error());
  os::Fd file(fd);
  // The umask can only take bits away; the file is 0600 from its creation either way.
  return DownloadFile(updates_dir, std::move(*dir_fd), std::move(name), std::move(file), max_bytes);
}

DownloadFile::~DownloadFile() { discard(); }

void DownloadFile::discard() noexcept {
  (void)m_fd.close();
  // Clearing the name turns later discards into no-ops and makes append and finish refuse with
  // bad_file_descriptor.
  if (!m_name.empty() && m_dir_fd.valid()) (void)::unlinkat(m_dir_fd.get(), m_name.c_str(), 0);
  m_name.clear();
}

std::expected<void, DownloadError> DownloadFile::append(std::span<const std::uint8_t> bytes) {
  if (m_name.empty()) return fail(DownloadFailure::Io, std::make_error_code(std::errc::bad_file_descriptor));
  // Written as a subtraction so the sum cannot overflow. For example, with max 100 and size 90, a
  // 20-byte piece gives 20 > 10, so it is refused. This relies on m_size never exceeding m_max,
  // which every accepted append keeps.
  if (bytes.size() > m_max - m_size) {
    discard();
    return fail(DownloadFailure::TooLarge);
  }
  if (auto ok = os::write_all(m_fd.get(), bytes); !ok) {
    discard();
    return fail(DownloadFailure::Io, ok.error());
  }
  m_size += bytes.size();
  return {};
}

std::expected<VerifiedDownload, DownloadError> DownloadFile::finish(const UpdateKey& key, std::string_view signature) {
  if (m_name.empty()) return fail(DownloadFailure::Io, std::make_error_code(std::errc::bad_file_descriptor));
  // The bytes are flushed to disk before verification, so the file that is renamed is the one that
  // was checked.
  if (auto ok = os::sync_fd(m_fd.get()); !ok) {
    discard();
    return fail(DownloadFailure::Io, ok.error());
  }
  if (auto ok = m_fd.close(); !ok) {
    discard();
    return fail(DownloadFailure::Io, ok.error());
  }
  // Verified through a descriptor of its own, opened read-only, never through a link.
  const int raw = ::openat(m_dir_fd.get(), m_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (raw < 0) {
    auto err = os::last_error();
    discard();
    return fail(DownloadFailure::Io, err);
  }
  os::Fd reading(raw);
  if (auto ok = verify_file(reading.get(), key, signature); !ok) {
    discard();
    DownloadError e{DownloadFailure::Signature};
    // The specific fault is kept for diagnostics, even though the answer is the same for every
    // fault.
    e.signature = ok.error().fault;
    return std::unexpected(std::move(e));
  }
  // The rename stays within one folder and replaces any earlier verified download in a single
  // step.
  if (::renameat(m_dir_fd.get(), m_name.c_str(), m_dir_fd.get(), std::string(VERIFIED_NAME).c_str()) != 0) {
    auto err = os::last_error();
    discard();
    return fail(DownloadFailure::Io, err);
  }
  // The name is cleared so the destructor does not unlink the file that was kept.
  m_name.clear();
  (void)os::sync_fd(m_dir_fd.get());
  return VerifiedDownload{m_dir / VERIFIED_NAME, std::string(signature)};
}

}  // namespace vl::fw::updater
