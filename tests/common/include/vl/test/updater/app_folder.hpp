#pragma once
// Copies of an application folder for the install tests, the archive a release of one would carry,
// and snapshots that show whether a folder tree changed in any way.
#include "vl/test/updater/tar_builder.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vl::fw::updater::testing {

inline constexpr std::string_view EXECUTABLE = "veloran-kestrava";
inline constexpr std::string_view SIDECAR = "vl-engine";

// The executable's script: it prints its version.
std::string executable_script(std::string_view version);

// An application folder of `version` at `dir`: the executable and a sidecar program (both 0755
// scripts), a resources folder with a file. Parents are made as needed.
void make_app_folder(const std::filesystem::path& dir, std::string_view version);

// The tar of an application folder of `version` as `tar -C <folder> -c .` writes it: "./" first,
// then every entry with "./" in front. More entries can be added before it is finished.
TarBuilder app_tar(std::string_view version);
// That archive, finished and compressed.
std::string app_archive(std::string_view version);

// Every entry under `dir` without following links: relative path -> kind, mode and content (a
// file), target (a link) or nothing (a folder). Empty when `dir` does not exist.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// Runs a program found on PATH (no shell) and answers its standard output; `status` gets its wait
// status. Standard error goes to ours.
std::string run_program(const std::vector<std::string>& argv, int* status = nullptr);

}  // namespace vl::fw::updater::testing
