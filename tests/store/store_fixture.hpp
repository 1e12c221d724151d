#pragma once
// Shared helpers for the store tests: a private temporary folder and deterministic keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vl/crypto/secret.hpp"
#include "vl/store/sqlite.hpp"
#include "vl/store/store.hpp"

namespace vl::store::test {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vl-store-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path = made;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline crypto::SecretBytes key_of(std::uint8_t seed) {
  crypto::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(seed + i * 7);
  return key;
}

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// An unencrypted scratch database on the same SQLite build, for the access layer's own tests.
inline Connection plain_connection(const fs::path& file) {
  auto connection = Connection::open(file.string(), WRITER_OPEN_FLAGS);
  if (!connection) std::abort();
  return std::move(*connection);
}

inline std::string sqlite_code(const StoreError& error) { return error.detail_text("sqlite_code"); }

}  // namespace vl::store::test
