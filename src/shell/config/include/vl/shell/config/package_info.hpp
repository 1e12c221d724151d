#pragma once
#include "vl/shell/config/compiled_config.hpp"

#include <cstdint>
#include <span>

namespace vl::shell {

struct AppPackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The version text is parsed here; fails only if it does not parse (it does).
std::expected<AppPackageInfo, std::string> build_package_info();

// The default window icon: 32 x 32 pixels, rows from the top, RGBA, one constant block.
std::span<const std::uint8_t, 4096> default_window_icon() noexcept;

}  // namespace vl::shell
