#include "vl/test/window_run.hpp"

#include <glib.h>

#include <utility>

namespace vl::test {
namespace {

struct Watchdog {
  fw::App* app;
  bool fired = false;
};

gboolean on_watchdog(gpointer data) {
  auto* watchdog = static_cast<Watchdog*>(data);
  watchdog->fired = true;
  watchdog->app->exit(99);
  return G_SOURCE_REMOVE;
}

}  // namespace

WatchedRun run_watched(fw::App& app, std::chrono::seconds limit, fw::RunEventHandler on_event) {
  Watchdog watchdog{&app};
  const guint timer = g_timeout_add_seconds(static_cast<guint>(limit.count()), on_watchdog, &watchdog);
  WatchedRun run;
  run.code = app.run_return(on_event ? std::move(on_event) : [](fw::App&, const fw::RunEvent&) {});
  run.timed_out = watchdog.fired;
  // The watchdog lives on this stack: its timer must not outlive the run.
  if (!watchdog.fired) g_source_remove(timer);
  return run;
}

}  // namespace vl::test
