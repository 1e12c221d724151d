#include "vl/fw/app.hpp"

#include "vl/crypto/secret.hpp"
#include "vl/crypto/token.hpp"
#include "vl/fw/child_process.hpp"
#include "vl/fw/core_commands.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/fw/ipc/acl.hpp"
#include "vl/json/quoted.hpp"
#include "vl/os/fd.hpp"
#include "vl/os/spawn.hpp"
#include "vl/os/thread.hpp"

#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vl::fw {

namespace {

// The signals that ask the application to quit. They are blocked in every thread and taken by
// one waiting thread, which turns them into an ordinary exit request so that the shutdown
// (sidecars stopped, files closed) always runs.
sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// The one signal-waiting thread of the process, and the application it asks to exit.
std::mutex g_signal_mutex;
App* g_signal_target = nullptr;

// A thread that a library starts while it is being loaded, before `main` (the webview's script
// engine does), never had the exit signals blocked. A signal it takes runs this handler instead of
// ending the process: the signal is passed on to the waiting thread, or remembered until that
// thread exists.
std::atomic<bool> g_signal_thread_started{false};
pthread_t g_signal_thread;
std::atomic<int> g_early_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void forward_exit_signal(int signo) {
  if (g_signal_thread_started.load()) {
    pthread_kill(g_signal_thread, signo);
  } else {
    g_early_signal.store(signo);
  }
}

bool install_exit_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = forward_exit_signal;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    if (sigaction(signo, &action, nullptr) != 0) return false;
  }
  return true;
}

void start_signal_thread_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      os::set_thread_name("vl-signals");
      sigset_t set = exit_signals();
      g_signal_thread = pthread_self();
      g_signal_thread_started.store(true);
      if (g_early_signal.load() != 0) {
        std::lock_guard lock(g_signal_mutex);
        if (g_signal_target != nullptr) g_signal_target->exit(0);
      }
      for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        std::lock_guard lock(g_signal_mutex);
        if (g_signal_target != nullptr) g_signal_target->exit(0);
      }
    }).detach();
  });
}

// Runs the executable saved at start again, with the arguments it was started with: once an
// update has swapped the application folder, /proc/self/exe would name the old executable under
// its new name. Nothing but standard output and error is flushed (a flush of every stream takes
// standard input's lock too, which a reader blocked on it holds). A failed exec ends the process.
void flush_standard_output() {
  std::fflush(stdout);
  std::fflush(stderr);
}

[[noreturn]] void relaunch_self(const std::vector<std::string>& extra_env) {
  const LaunchImage& image = launch_image();
  std::vector<std::string> env = os::current_environment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // The new image starts as a fresh process would: nothing blocked, the exit signals handled
  // anew by its own set-up.
  const std::error_code failed = os::replace_image(image.executable, image.arguments, std::move(env));
  const int err = failed.value();
  std::string line = "restart failed: could not run " + image.executable.string() + ": " + std::strerror(err) + "\n";
  (void)os::write_all(2, line);
  ::_exit(1);
}

}  // namespace

bool Resolver::answer(bool ok, std::string json) {
  bool expected = false;
  if (!m_answered.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  auto deliver = std::move(m_deliver);
  m_app.post_main([deliver = std::move(deliver), ok, json = std::move(json)]() mutable {
    if (deliver) deliver(ok, std::move(json));
  });
  return true;
}

// ---------------------------------------------------------------------------------------------
// Builder

Builder::Builder() = default;
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

void Builder::fatal_duplicate_state(const char* type) {
  fatal(std::string("state for type ") + type + " is already managed");
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  m_plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  m_invoke = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  m_setup = std::move(hook);
  return *this;
}

Builder& Builder::runtime_workers(std::size_t workers) {
  m_workers = workers;
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> Builder::build(Context context, std::unique_ptr<Backend> backend) {
  if (!backend) return std::unexpected(std::string("no window backend"));
  // Block the exit signals before any thread of ours exists, so that all of them inherit the mask.
  sigset_t set = exit_signals();
  if (!install_exit_signal_handlers()) return std::unexpected(std::string("could not handle exit signals"));
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
    return std::unexpected(std::string("could not block exit signals"));
  // The executable and arguments as they are now, before anything (an update) can change them.
  (void)launch_image();
  std::unique_ptr<App> app(new App(std::move(*this), std::move(context), std::move(backend)));
  for (auto& plugin : app->m_plugins) {
    auto result = plugin->setup(*app);
    if (!result) return std::unexpected("plugin " + std::string(plugin->name()) + ": " + result.error());
  }
  return app;
}

// ---------------------------------------------------------------------------------------------
// App

App::App(Builder&& builder, Context context, std::unique_ptr<Backend> backend)
    : m_context(std::move(context)),
      m_backend(std::move(backend)),
      m_plugins(std::move(builder.m_plugins)),
      m_state(std::move(builder.m_state)),
      m_invoke(std::move(builder.m_invoke)),
      m_setup(std::move(builder.m_setup)),
      m_main_thread(std::this_thread::get_id()),
      m_runtime(std::make_unique<Runtime>(builder.m_workers)) {
  auto key = crypto::generate_state_nonce();
  if (!key) fatal("could not draw the invocation key");
  m_invocation_key = std::move(*key);
}

App::~App() {
  {
    std::lock_guard lock(g_signal_mutex);
    if (g_signal_target == this) g_signal_target = nullptr;
  }
  // Before anything else goes: a task still running may post to the main queue, read managed
  // state, emit or call a plugin. Long tasks see the stop request and end early; whatever they
  // post now is dropped with the queue, never run.
  m_runtime->stop();
  // Then the plugins, while everything they may reach is still here: a plugin's own thread (the
  // single-instance listener) posts to the main-thread queue until its plugin stops it.
  m_plugins.clear();
}

void App::fatal_missing_state(const char* type) { fatal(std::string("state for type ") + type + " is not managed"); }

void App::post_main(Task task) {
  {
    std::lock_guard lock(m_queue_mutex);
    m_queue.push_back(std::move(task));
  }
  m_backend->wake();
}

void App::drain_main() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(m_queue_mutex);
      if (m_queue.empty()) return;
      task = std::move(m_queue.front());
      m_queue.pop_front();
    }
    // The loop that runs this is a window-system callback: a throw must never unwind into it.
    try {
      task();
    } catch (...) {
      fatal("a main-thread task ended by an exception");
    }
  }
}

std::expected<void, std::string> App::emit(std::string_view event, std::string payload,
                                           std::optional<std::string_view> target) {
  if (!EventHub::valid_name(event)) return std::unexpected(std::string("invalid event name"));
  auto webviews = m_events.targets(event, target);
  if (webviews.empty()) return {};
  if (on_main_thread()) {
    // Already the main thread's turn: everything it has taken from the queue came before this
    // event, and everything it posts from here on comes after it.
    deliver_event(webviews, event, std::move(payload));
    return {};
  }
  post_main([this, webviews = std::move(webviews), event = std::string(event), payload = std::move(payload)]() mutable {
    deliver_event(webviews, event, std::move(payload));
  });
  return {};
}

std::expected<void, std::string> App::emit_to_every_webview(std::string_view event, std::string payload) {
  if (!EventHub::valid_name(event)) return std::unexpected(std::string("invalid event name"));
  post_main([this, event = std::string(event), payload = std::move(payload)] {
    // The webviews are those open now, at delivery: one closed meanwhile is not among them.
    for (const auto& window : m_backend->window_labels()) {
      for (const auto& webview : m_backend->window_webviews(window)) (void)m_backend->emit(webview, event, payload);
    }
  });
  return {};
}

void App::deliver_event(const std::vector<std::string>& webviews, std::string_view event, std::string payload) {
  for (std::size_t i = 0; i < webviews.size(); ++i) {
    std::string text = i + 1 == webviews.size() ? std::move(payload) : payload;
    // The webview is gone (its window closed): its listeners go with it.
    if (!m_backend->emit(webviews[i], event, std::move(text))) m_events.forget_webview(webviews[i]);
  }
}

bool App::window_exists(std::string_view label) const {
  std::lock_guard lock(m_windows_mutex);
  return m_windows.contains(label);
}

void App::window_opened(std::string_view label) {
  std::lock_guard lock(m_windows_mutex);
  m_windows.emplace(label);
}

void App::window_closed(std::string_view label) {
  {
    std::lock_guard lock(m_windows_mutex);
    if (auto it = m_windows.find(label); it != m_windows.end()) m_windows.erase(it);
  }
  for (auto& plugin : m_plugins) plugin->on_window_closed(*this, label);
}

void App::exit(int code) {
  post_main([this, code] { run_exit_path(code, false); });
}

void App::restart() {
  post_main([this] { run_exit_path(0, true); });
}

void App::request_exit_without_code() {
  post_main([this] { run_exit_path(std::nullopt, false); });
}

void App::run_exit_path(std::optional<int> code, bool restart) {
  if (m_exiting) return;  // one exit path per process; later requests have nothing left to stop
  m_exiting = true;
  m_restart = restart;
  m_exit_code = code.value_or(0);
  for (auto& plugin : m_plugins) plugin->on_exit_begin(*this);
  // Nothing vetoes: the callback sees the request and the exit itself, then plugins clean up.
  RunEvent requested{RunEvent::Kind::ExitRequested, code};
  if (m_on_run_event) m_on_run_event(*this, requested);
  for (auto& plugin : m_plugins) plugin->on_run_event(*this, requested);
  RunEvent exit_event{RunEvent::Kind::Exit, code};
  if (m_on_run_event) m_on_run_event(*this, exit_event);
  for (auto& plugin : m_plugins) plugin->on_run_event(*this, exit_event);
  m_backend->quit();
}

int App::run_return(RunEventHandler on_run_event) {
  if (!on_main_thread()) fatal("the event loop must run on the thread that built the application");
  m_on_run_event = std::move(on_run_event);

  {
    std::lock_guard lock(g_signal_mutex);
    g_signal_target = this;
  }
  start_signal_thread_once();

  for (const auto& window : m_context.windows) {
    if (!window.create) continue;
    auto created = m_backend->create_window(*this, window);
    if (!created) fatal("failed to create window " + window.label + ": " + created.error());
  }
  if (m_asset_setup) m_asset_setup(*this);
  if (m_setup) {
    auto result = m_setup(*this);
    if (!result) fatal("setup hook failed: " + result.error());
  }
  RunEvent ready{RunEvent::Kind::Ready, std::nullopt};
  if (m_on_run_event) m_on_run_event(*this, ready);
  for (auto& plugin : m_plugins) plugin->on_run_event(*this, ready);

  m_backend->run_loop(*this);
  return m_exit_code;
}

void App::run(RunEventHandler on_run_event) {
  int code = run_return(std::move(on_run_event));
  flush_standard_output();
  if (m_restart) {
    std::vector<std::string> extra_env;
    if (m_before_relaunch) m_before_relaunch(extra_env);
    relaunch_self(extra_env);
  }
  // Workers may still be inside blocked tasks; the process ends here without unwinding them. A
  // worker that retired meanwhile has ended, and is joined first: none ends unjoined.
  m_runtime->hold_workers();
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check that AddressSanitizer runs at a normal exit; what is still
  // reachable (the application, the workers' stacks) is no leak.
  __lsan_do_leak_check();
#endif
  _exit(code);
}

void App::before_relaunch(std::function<void(std::vector<std::string>& env)> step) {
  m_before_relaunch = std::move(step);
}

Plugin* App::plugin(std::string_view name) const noexcept {
  for (const auto& plugin : m_plugins) {
    if (plugin->name() == name) return plugin.get();
  }
  return nullptr;
}

void App::handle_page_request(PageRequest request, Resolver::Deliver deliver) {
  auto resolver = std::make_shared<Resolver>(*this, std::move(deliver));
  // A wrong or missing key runs nothing.
  if (request.key.empty() || !crypto::equal_constant_time(request.key, m_invocation_key)) {
    resolver->reject(json::quoted("invalid invocation key"));
    return;
  }
  auto window = m_backend->webview_window(request.webview_label);
  auto url = m_backend->webview_url(request.webview_label);
  if (!window || !url) {
    resolver->reject(json::quoted("unknown webview"));
    return;
  }
  // Who may call what is decided here, before any command code runs: a page that is not one of
  // the application's own (by address and by Origin) reaches no command at all.
  AclCaller caller{*window, request.webview_label, is_local_caller(*url, request.origin, APP_ORIGIN)};
  AclDecision decision = check_access(m_context.permissions.get(), request.command, caller);
  if (decision.outcome == AclOutcome::Refused) {
    resolver->reject(acl_refusal_answer(request.command));
    return;
  }
  Invocation invocation;
  invocation.webview_window = webview_window_of(request.webview_label).has_value();
  invocation.command = std::move(request.command);
  invocation.body_kind = request.body_kind;
  invocation.body = std::move(request.body);
  invocation.webview_label = std::move(request.webview_label);
  invocation.window_label = *window;
  invocation.url = *url;
  invocation.origin = std::move(request.origin);
  invocation.grants = std::move(decision.grants);
  invocation.resolver = resolver;
  dispatch(invocation);
}

void App::dispatch(Invocation& invocation) {
  // The one exception barrier of the page bridge: nothing a command throws reaches the window
  // system's callback that delivered the request. Its text is not shown: it may quote input.
  std::string name = invocation.command;
  try {
    dispatch_unguarded(invocation);
  } catch (...) {
    fatal("command " + name + " ended by an exception");
  }
}

void App::dispatch_unguarded(Invocation& invocation) {
  constexpr std::string_view PLUGIN_PREFIX = "plugin:";
  std::string_view name = invocation.command;
  if (name.starts_with(PLUGIN_PREFIX)) {
    std::string_view rest = name.substr(PLUGIN_PREFIX.size());
    auto bar = rest.find('|');
    if (bar != std::string_view::npos) {
      std::string_view module = rest.substr(0, bar);
      std::string_view command = rest.substr(bar + 1);
      if (is_core_module(module)) {
        if (invoke_core_command(*this, invocation, module, command)) return;
      } else {
        for (auto& plugin : m_plugins) {
          if (plugin->name() == module && plugin->on_invoke(*this, invocation, command)) return;
        }
      }
    }
  } else if (m_invoke && m_invoke(*this, invocation)) {
    return;
  }
  // The name is the page's own bytes: cited through the one policy for outside text.
  invocation.resolver->reject(json::quoted("Command ", invocation.command, " not found"));
}

std::optional<App::WebviewWindow> App::webview_window_of(std::string_view webview_label) const {
  auto window = m_backend->webview_window(webview_label);
  if (!window) return std::nullopt;
  for (const auto& webview : m_backend->window_webviews(*window)) {
    if (webview != *window) return std::nullopt;
  }
  return WebviewWindow{*window, std::string(webview_label)};
}

}  // namespace vl::fw
