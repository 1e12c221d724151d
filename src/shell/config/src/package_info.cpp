/*
 * Builds the package record from literals; only parsing the version text into a semantic version
 * can fail, and that parse error becomes this function's failure.
 */
#include "vl/shell/config/package_info.hpp"

#include "vl/base/try.hpp"

namespace vl::shell {

std::expected<AppPackageInfo, std::string> build_package_info() {
  auto version = VL_TRY(parse_semver("0.11.18"));
  AppPackageInfo info;
  info.name = "Veloran Kestrava";
  info.version = std::move(version);
  info.authors = "Veloran";
  info.description = "Veloran Kestrava \u2014 native desktop shell for the professional Vedic-astrology app.";
  info.package_name = "veloran-kestrava";
  return info;
}

}  // namespace vl::shell
