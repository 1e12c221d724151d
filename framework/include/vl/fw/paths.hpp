#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vl::fw {

// The per-user application-data folder joined with the application identifier:
// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is absolute, else $HOME/.local/share/<identifier>,
// else the passwd home's .local/share. Nothing is created. The error is "unavailable".
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

}  // namespace vl::fw
