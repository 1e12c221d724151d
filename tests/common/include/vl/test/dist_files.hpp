#pragma once
// The web build folder as the tests expect the embedded table to carry it: every regular file by
// its "/"-rooted path, with its bytes.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace vl::test {

inline std::map<std::string, std::string> read_dist_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files["/" + e.path().lexically_relative(root).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

}  // namespace vl::test
