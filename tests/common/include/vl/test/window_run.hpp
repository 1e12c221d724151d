#pragma once
// A run of an application on the real window's loop that cannot hang a test: a watchdog on the
// same loop ends it after a time limit.
#include "vl/fw/app.hpp"

#include <chrono>

namespace vl::test {

struct WatchedRun {
  int code = -1;           // the loop's exit code (99 when the watchdog ended it)
  bool timed_out = false;  // the watchdog ended it: some step never came
};

// Runs `app` (built on the WebKitGTK backend) until it exits or `limit` passes.
WatchedRun run_watched(fw::App& app, std::chrono::seconds limit, fw::RunEventHandler on_event = {});

}  // namespace vl::test
