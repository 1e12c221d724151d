#pragma once
// Where downloaded archives are kept until they are installed: the "updates" folder of the
// application-data folder, 0700, made without following a link; each download a 0600 file made
// new. A download is received into a temporary file, refused once it passes its cap, and kept
// only once its signature is verified, under one name (the last verified download).
#include "vl/fw/updater/limits.hpp"
#include "vl/fw/updater/signature.hpp"
#include "vl/os/fd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vl::fw::updater {

// The verified download's file name inside the updates folder.
inline constexpr std::string_view VERIFIED_NAME = "update.tar.gz";

// Makes (or tightens to 0700) `app_data_dir`/updates; a link or anything but a folder there is
// refused and left alone. The application-data folder is made 0700 when missing.
std::expected<std::filesystem::path, std::error_code> updates_folder(const std::filesystem::path& app_data_dir);

// Removes the temporary files of downloads that never finished (a killed process). Only call it
// while no download runs.
std::expected<void, std::error_code> remove_partial_downloads(const std::filesystem::path& updates_dir);

struct VerifiedDownload {
  std::filesystem::path path;
  std::string signature;  // the manifest's base64 signature text, checked again at install
};

enum class DownloadFailure : std::uint8_t {
  TooLarge,   // more bytes than the cap
  Io,         // the file could not be made, written or synced (`cause`)
  Signature,  // SIGNATURE_INVALID
};

struct DownloadError {
  DownloadFailure failure;
  std::error_code cause{};
  std::optional<SignatureFault> signature{};

  // The answer text.
  std::string message() const;
  // What follows DOWNLOAD_FAILED in it (empty for Signature).
  std::string reason() const;
};

class DownloadFile {
public:
  // A new temporary file in `updates_dir` that takes at most `max_bytes`.
  static std::expected<DownloadFile, DownloadError> create(const std::filesystem::path& updates_dir,
                                                           std::uint64_t max_bytes = limits::ARCHIVE_MAX_BYTES);
  ~DownloadFile();
  DownloadFile(DownloadFile&&) noexcept = default;
  DownloadFile& operator=(DownloadFile&&) noexcept = delete;

  // Appends received bytes. Past the cap, or on a write error, the file is removed and every
  // later call fails.
  std::expected<void, DownloadError> append(std::span<const std::uint8_t> bytes);

  // Syncs the file and checks it against `signature` and `key`. Verified, it replaces the last
  // verified download; otherwise it is removed. Either way this object is spent.
  std::expected<VerifiedDownload, DownloadError> finish(const UpdateKey& key, std::string_view signature);

  std::uint64_t size() const noexcept { return m_size; }

private:
  DownloadFile(std::filesystem::path dir, os::Fd dir_fd, std::string name, os::Fd fd, std::uint64_t max_bytes)
      : m_dir(std::move(dir)),
        m_dir_fd(std::move(dir_fd)),
        m_name(std::move(name)),
        m_fd(std::move(fd)),
        m_max(max_bytes) {}
  void discard() noexcept;

  std::filesystem::path m_dir;
  os::Fd m_dir_fd;
  std::string m_name;  // empty once the file is gone or kept
  os::Fd m_fd;
  std::uint64_t m_max;
  std::uint64_t m_size = 0;
};

}  // namespace vl::fw::updater
