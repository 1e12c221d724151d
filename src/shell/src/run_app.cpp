#include "vl/shell/run_app.hpp"

#include "context.hpp"

#include "dispatcher.hpp"
#include "platform.hpp"
#include "plugins.hpp"
#include "setup.hpp"
#include "shutdown.hpp"
#include "vl/engine/state.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/host/state.hpp"
#include "vl/os/thread.hpp"
#include "vl/roomplan/roomplan.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/state.hpp"
#include "vl/whatsapp/state.hpp"
#include "windows.hpp"

#include <pthread.h>

#include <cstring>

namespace vl::shell {

namespace {

constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;  // the tables are built deep on the stack

}  // namespace

AppContext build_context_on_large_stack() {
  struct Job {
    AppContext context;
  } job;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) fw::fatal("failed to create the context thread");
  if (pthread_attr_setstacksize(&attr, CONTEXT_STACK_SIZE) != 0) fw::fatal("failed to size the context thread");
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        os::set_thread_name("vl-context");
        static_cast<Job*>(arg)->context = build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fw::fatal(std::string("failed to spawn the context thread: ") + std::strerror(rc));
  if (pthread_join(thread, nullptr) != 0) fw::fatal("failed to join the context thread");
  return std::move(job.context);
}

void on_run_event(fw::App& app, const fw::RunEvent& event) {
  // Neither event is vetoed, and both do the same: the connector first, then the engines. The
  // second finds nothing left to stop.
  if (event.kind != fw::RunEvent::Kind::ExitRequested && event.kind != fw::RunEvent::Kind::Exit) return;
  stop_sidecars_on_exit(app.try_state<whatsapp::WhatsAppBridgeState>(), app.try_state<engine::EngineLifecycleState>());
  // The process ends without destroying managed state, so the repository is locked here, in
  // order: its log is checkpointed into the database file before the process goes. The second
  // event finds it locked already.
  if (auto* repository = app.try_state<spatial::SpatialRepositoryState>())
    spatial::close_repository_on_exit(*repository);
}

void run_app() { run_app(RunOptions{}); }

void run_app(RunOptions options) {
  fw::Builder builder;
  builder.plugin(make_single_instance_plugin(on_second_instance))
      .plugin(make_opener_plugin())
      .plugin(make_child_process_plugin())
      .plugin(make_http_fetch_plugin())
      .plugin(make_updater_plugin())
      .plugin(make_process_plugin())
      .plugin(roomplan::make_roomplan_plugin());
  // Each subsystem's record, before the build; the spatial repository's joins in the setup hook.
  builder.emplace<host::StoreState>().emplace<engine::EngineLifecycleState>().emplace<whatsapp::WhatsAppBridgeState>();
  builder.manage(host::SignInState{options.sign_in_port});
  builder.invoke_handler(app_invoke_handler).setup(setup_app);

  AppContext context = build_context_on_large_stack();
  auto backend = options.backend ? std::move(options.backend) : platform_backend(context.framework, context.config);
  builder.manage(std::move(context.config));
  auto built = std::move(builder).build(std::move(context.framework), std::move(backend));
  if (!built) fw::fatal("error while building Veloran Kestrava: " + built.error());
  fw::App& app = **built;
  if (options.on_built) options.on_built(app);

  auto observe = std::move(options.observe_run_event);
  app.run([observe = std::move(observe)](fw::App& a, const fw::RunEvent& event) {
    on_run_event(a, event);
    if (observe) observe(a, event);
  });
}

}  // namespace vl::shell
