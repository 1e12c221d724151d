#pragma once
// A home of its own for each test: HOME points into a scratch folder, so the documents root is
// <home>/Documents/Veloran Kestrava and every command works on real files there.
#include "limits.hpp"
#include "vl/fw/command.hpp"

#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vl::host::testing {

namespace fs = std::filesystem;
using vl::test::exists_no_follow;
using vl::test::mode_of;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

class HostFixture : public ::testing::Test {
protected:
  void SetUp() override {
    save("HOME");
    save("XDG_CONFIG_HOME");
    ::umask(022);
    use_home(m_dir.path() / "home");
  }
  void TearDown() override {
    for (auto& [name, value] : m_saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Moves the home (any bytes, not only UTF-8); the folder itself is created.
  void use_home(const fs::path& home) {
    m_home = home;
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }

  const fs::path& scratch() const { return m_dir.path(); }
  fs::path root() const { return m_home / "Documents" / std::string(DOCUMENTS_ROOT_NAME); }
  fs::path charts() const { return root() / std::string(CHARTS_FOLDER); }
  fs::path sessions() const { return root() / std::string(SESSIONS_FOLDER); }
  fs::path state() const { return root() / std::string(STATE_FOLDER); }
  fs::path secure_store() const { return state() / std::string(SECURE_STORE_FILE); }
  fs::path legacy_store() const { return state() / std::string(LEGACY_STORE_FILE); }
  fs::path legacy_leftover() const { return state() / std::string(LEGACY_LEFTOVER_FILE); }

  // Content of a file, or none when nothing is there (a link counts as something).
  static std::optional<std::string> content_of(const fs::path& path) {
    if (!exists_no_follow(path)) return std::nullopt;
    return read_file(path);
  }

private:
  void save(const char* name) {
    const char* v = std::getenv(name);
    m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  TempDir m_dir;
  fs::path m_home;
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// The JSON text a command answered, which must be a value: only a store delete answers errors.
inline std::string value_of(const fw::Answer& answer) {
  EXPECT_TRUE(answer.ok) << answer.json;
  return answer.json;
}

// The JSON string of a path as the commands answer it.
inline std::string quoted_path(const fs::path& path) { return "\"" + path.string() + "\""; }

}  // namespace vl::host::testing
