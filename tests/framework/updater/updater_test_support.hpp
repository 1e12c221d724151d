#pragma once
// What the updater's test files share: they make one program.
#include "vl/test/updater/app_folder.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vl::fw::updater::testing {

// Loopback requests go straight to the tests' servers, whatever proxy the machine sets. Set before
// main, while the process has a single thread.
inline const bool NO_PROXY = [] {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  return true;
}();

// The names in a folder, sorted; none when it cannot be read.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs an installed program, which must exit 0, and answers what it printed.
inline std::string run_exe(const std::filesystem::path& exe) {
  int status = -1;
  std::string out = run_program({exe.string()}, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

}  // namespace vl::fw::updater::testing
