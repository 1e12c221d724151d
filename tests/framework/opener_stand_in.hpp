#pragma once
// The desktop's opener replaced by the spawn probe: PATH holds only a folder whose "xdg-open" is
// the probe, which writes its arguments and what it inherited to a report file.
#include "vl/test/temp_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vl::test {

class OpenerStandIn {
public:
  // With `installed` false the folder on PATH holds no opener at all.
  explicit OpenerStandIn(bool installed = true) {
    std::filesystem::create_directory(bin());
    if (installed) std::filesystem::create_symlink(VL_OS_PROBE_PATH, bin() / "xdg-open");
    ::setenv("PATH", bin().c_str(), 1);
    ::setenv("VL_PROBE_REPORT", report_path().c_str(), 1);
  }

  std::filesystem::path report_path() const { return m_dir.path() / "report"; }

  // The report's lines: "arg" lists every argument (one per line in the report, joined by "\n"
  // here), the other keys are those of the probe's description. None until the opener has run.
  std::optional<std::map<std::string, std::string>> report() const {
    std::ifstream in(report_path());
    if (!in) return std::nullopt;
    std::map<std::string, std::string> lines;
    for (std::string line; std::getline(in, line);) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (key == "arg" && lines.contains(key)) {
        lines[key] += "\n" + value;
      } else {
        lines[key] = value;
      }
    }
    return lines;
  }

private:
  std::filesystem::path bin() const { return m_dir.path() / "bin"; }

  vl::test::TempDir m_dir;
};

}  // namespace vl::test
