#pragma once
// The updater's page commands as typed bodies of the command frame, on the process's updater,
// which the plugin registers as a managed record.
//
// Every body may wait on the network and the disk, so their rows are asynchronous: they run on
// runtime workers, never on the main thread.
#include "vl/fw/command.hpp"
#include "vl/fw/updater/updater.hpp"

namespace vl::fw::updater {

struct UpdaterState {
  UpdaterState(Runtime& runtime, UpdaterSettings settings) : updater(runtime, std::move(settings)) {}
  Updater updater;
};

// "check": null, or {"version","currentVersion","notes","pubDate"} of the newer version offered.
Answer check_command(UpdaterState& state);
// "download": the check, then the archive downloaded and verified; null when nothing is newer
// (nothing fetched), else the check's answer for the version downloaded.
Answer download_command(UpdaterState& state);
// "install": the last verified download installed; the check's answer for the installed version.
Answer install_command(UpdaterState& state);
// "download_and_install": the two in turn; null when nothing is newer, else the installed
// version's answer. The page restarts the application afterwards to run it.
Answer download_and_install_command(UpdaterState& state);

}  // namespace vl::fw::updater
