#pragma once
// The texts the updater answers with. A failure never says more than these about what an update
// server or an archive held.
#include <string_view>

namespace vl::fw::updater {

inline constexpr std::string_view CHECK_FAILED = "update check failed: ";
inline constexpr std::string_view SIGNATURE_INVALID = "update signature is invalid";
inline constexpr std::string_view ARCHIVE_INVALID = "update archive is invalid";
inline constexpr std::string_view CANNOT_INSTALL = "update cannot be installed: ";
inline constexpr std::string_view DOWNLOAD_FAILED = "update download failed: ";
inline constexpr std::string_view NO_DOWNLOAD = "no update was downloaded";

}  // namespace vl::fw::updater
