#pragma once
// The repository root key at rest: 32 raw bytes in a private file beside the database, nothing
// else. It is read without following links and with a bound, and replaced atomically.
#include "vl/crypto/secret.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vl::spatial {

// A plain failure of the key file; the callers decide the page code (LOCKED in unlock,
// RECOVERY_FAILED in recovery import). The reason names what went wrong, never the key.
struct RootKeyError {
  std::string reason;
};

// Absent (nothing at the path), the 32-byte key, or an error: a link, anything but a regular file,
// another length (0 and 33 included), or a failed read.
std::expected<std::optional<crypto::SecretBytes>, RootKeyError> read_root_key_file(const std::filesystem::path& path);

// Writes "<path without extension>.rootkey.tmp" (0600, never through a link), syncs it, renames it
// over `path` and syncs the folder. The previous key file stays intact until the rename; a failure
// removes the temporary file.
std::expected<void, RootKeyError> write_root_key_file(const std::filesystem::path& path,
                                                      const crypto::SecretBytes& key);

// The database path with its extension replaced by "rootkey", and the temporary file beside it.
std::filesystem::path root_key_path_for(const std::filesystem::path& database_path);
std::filesystem::path root_key_temp_path_for(const std::filesystem::path& key_path);

class RootKeyStore {
public:
  virtual ~RootKeyStore() = default;
  virtual std::expected<std::optional<crypto::SecretBytes>, RootKeyError> load() = 0;
  virtual std::expected<void, RootKeyError> store(const crypto::SecretBytes& key) = 0;
  // Removes what an interrupted `store` left behind (nothing by default).
  virtual void discard_stale_temporary() {}
};

class RootKeyFileStore final : public RootKeyStore {
public:
  // Touches no file.
  explicit RootKeyFileStore(std::filesystem::path key_path) : m_path(std::move(key_path)) {}
  std::expected<std::optional<crypto::SecretBytes>, RootKeyError> load() override { return read_root_key_file(m_path); }
  std::expected<void, RootKeyError> store(const crypto::SecretBytes& key) override {
    return write_root_key_file(m_path, key);
  }
  // The temporary key file of a write that never reached its rename.
  void discard_stale_temporary() override;
  const std::filesystem::path& path() const noexcept { return m_path; }

private:
  std::filesystem::path m_path;
};

}  // namespace vl::spatial
