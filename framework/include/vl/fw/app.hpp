#pragma once
// The application object and its builder: plugins in registration order, managed state looked
// up by type, the command and setup slots, the main-thread queue, the run events and the exit
// path.
#include "vl/fw/backend.hpp"
#include "vl/fw/events.hpp"
#include "vl/fw/invoke.hpp"
#include "vl/fw/runtime.hpp"
#include "vl/fw/windows.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace vl::fw {

class App;
class AssetTable;
struct CommandRow;
class PermissionTable;

// The default window icon is square, this many pixels a side.
inline constexpr int DEFAULT_ICON_SIDE = 32;

// The compiled-in context: immutable, built once before the application. The application's own
// configuration record is not carried here: the application keeps it as managed state, by its type.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  // DEFAULT_ICON_SIDE x DEFAULT_ICON_SIDE RGBA pixels of the default window icon.
  std::vector<std::uint8_t> default_icon_rgba;
  std::shared_ptr<const AssetTable> assets;
  std::shared_ptr<const PermissionTable> permissions;
};

struct RunEvent {
  enum class Kind { Ready, ExitRequested, Exit };
  Kind kind;
  std::optional<int> code;  // absent when the last window closed
};

class Plugin {
public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called while the application is being built, in registration order. An error ends the build.
  virtual std::expected<void, std::string> setup(App&) { return {}; }
  // A page command addressed "plugin:<name>|<command>"; false leaves it unanswered by this plugin.
  virtual bool on_invoke(App&, Invocation&, std::string_view /*command*/) { return false; }
  // The exit path has begun (main thread), before any of its run events reaches the application's
  // callback, which may wait on sidecars for seconds: a plugin stops taking work from outside that
  // would need a main thread that is leaving.
  virtual void on_exit_begin(App&) {}
  // Every run event, after the application's own callback.
  virtual void on_run_event(App&, const RunEvent&) {}
  // A window has closed, with its webviews (main thread).
  virtual void on_window_closed(App&, std::string_view /*label*/) {}
};

using InvokeHandler = std::function<bool(App&, Invocation&)>;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

class Builder {
public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(std::unique_ptr<Plugin> plugin);

  // One record of each type; a second registration of a type is a broken invariant (fatal).
  template <class T>
  Builder& manage(T value) {
    auto key = std::type_index(typeid(T));
    if (m_state.contains(key)) fatal_duplicate_state(typeid(T).name());
    m_state.emplace(key, std::make_shared<T>(std::move(value)));
    return *this;
  }

  // The same rule, for records that hold locks and so cannot move: built in place.
  template <class T, class... Args>
  Builder& emplace(Args&&... args) {
    auto key = std::type_index(typeid(T));
    if (m_state.contains(key)) fatal_duplicate_state(typeid(T).name());
    m_state.emplace(key, std::make_shared<T>(std::forward<Args>(args)...));
    return *this;
  }

  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  // Runtime worker count (0: one per hardware thread).
  Builder& runtime_workers(std::size_t workers);

  // Builds the application on the calling thread, which becomes its main thread.
  std::expected<std::unique_ptr<App>, std::string> build(Context context, std::unique_ptr<Backend> backend);

private:
  [[noreturn]] static void fatal_duplicate_state(const char* type);
  friend class App;
  std::vector<std::unique_ptr<Plugin>> m_plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
  InvokeHandler m_invoke;
  SetupHook m_setup;
  std::size_t m_workers = 0;
};

class App {
public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Managed state. `state` of an unregistered type is a broken invariant (fatal).
  template <class T>
  T& state() {
    T* found = try_state<T>();
    if (found == nullptr) fatal_missing_state(typeid(T).name());
    return *found;
  }
  template <class T>
  T* try_state() {
    std::shared_lock lock(m_state_mutex);
    auto it = m_state.find(std::type_index(typeid(T)));
    return it == m_state.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // Registers a record after the build; a type already present keeps its record and this
  // value is dropped (false).
  template <class T>
  bool manage(T value) {
    std::unique_lock lock(m_state_mutex);
    auto key = std::type_index(typeid(T));
    if (m_state.contains(key)) return false;
    m_state.emplace(key, std::make_shared<T>(std::move(value)));
    return true;
  }

  // In-place form of the runtime `manage`, for records that cannot move.
  template <class T, class... Args>
  bool emplace(Args&&... args) {
    std::unique_lock lock(m_state_mutex);
    auto key = std::type_index(typeid(T));
    if (m_state.contains(key)) return false;
    m_state.emplace(key, std::make_shared<T>(std::forward<Args>(args)...));
    return true;
  }

  // Runs `task` on the main thread, after everything posted before it (FIFO). Callable from any
  // thread; it never waits for the main thread.
  void post_main(Task task);
  // Runs every queued main-thread task; called by the backend's loop on the main thread.
  void drain_main();

  // Emits `event` with `payload` (its JSON text) to every webview that listens for it, or only to
  // `target`. Callable from any thread; it never waits: the listeners are chosen now and, off the
  // main thread, the delivery joins the main-thread queue behind everything posted before it; on
  // the main thread it happens at once. Either way an answer given after this call reaches the
  // page after the event. A webview found gone at delivery loses its listeners. An invalid event
  // name is refused.
  std::expected<void, std::string> emit(std::string_view event, std::string payload,
                                        std::optional<std::string_view> target = std::nullopt);
  // Emits `event` with `payload` (its JSON text) to every webview, whether it listens or not
  // (the page's bridge hands it to whatever handlers it has). Callable from any thread, the main
  // one included, and it never waits: the event joins the main-thread queue behind everything
  // posted before it and is pushed, when its turn comes, to each webview open at that moment, so
  // an answer given after this call reaches the page after the event. A webview gone by then gets
  // nothing. An invalid event name is refused.
  std::expected<void, std::string> emit_to_every_webview(std::string_view event, std::string payload);
  EventHub& events() noexcept { return m_events; }

  // Whether a window of that label is open now. Callable from any thread.
  bool window_exists(std::string_view label) const;
  // Backends report each window as it opens and closes (main thread); plugins hear of each close.
  void window_opened(std::string_view label);
  void window_closed(std::string_view label);
  bool on_main_thread() const noexcept { return std::this_thread::get_id() == m_main_thread; }

  // Callable from any thread: the exit path runs on the main thread.
  void exit(int code);
  void restart();
  // The last window closed (the framework's default exit request, without a code).
  void request_exit_without_code();

  // Runs the loop: configured windows, asset set-up, the setup hook, Ready, then events until
  // the exit path ends the loop; returns the exit code. `run` never returns: it ends the process.
  int run_return(RunEventHandler on_run_event);
  [[noreturn]] void run(RunEventHandler on_run_event);

  // The per-process invocation key: 32 bytes of OS randomness, base64url. A page backend hands it
  // only to its own relay in the application's own top frames, never to page scripts.
  const std::string& invocation_key() const noexcept { return m_invocation_key; }

  // Every page request enters here, on the main thread: the key (constant-time), the caller's
  // origin and address, then the permission table decide; a refused request runs nothing and is
  // answered through `deliver`. An accepted one is dispatched.
  void handle_page_request(PageRequest request, Resolver::Deliver deliver);

  // A page invocation that passed the framework's key and origin checks: plugin commands go to
  // their plugin, every other name to the invoke handler; a name nobody takes is answered
  // "Command <name> not found". A command that throws is a broken invariant: fatal, naming it.
  void dispatch(Invocation& invocation);

  // A driver's last step before a restart's exec (main thread, after the exit events): it may add
  // "NAME=value" entries to the new image's environment.
  void before_relaunch(std::function<void(std::vector<std::string>& env)> step);

  // The plugin registered under `name`, or none.
  Plugin* plugin(std::string_view name) const noexcept;

  Runtime& runtime() noexcept { return *m_runtime; }
  Backend& backend() noexcept { return *m_backend; }
  const Context& context() const noexcept { return m_context; }

  // A step the loop runs once, after the configured windows are created and before the setup hook.
  // Nothing installs one by default: the asset server reaches a backend through the backend's own
  // options (the product's window backend is given it when it is made).
  void set_asset_setup(std::function<void(App&)> step) { m_asset_setup = std::move(step); }

  // The main window lookup helpers of the framework.
  struct WebviewWindow {
    std::string window;
    std::string webview;
  };
  std::optional<WebviewWindow> webview_window_of(std::string_view webview_label) const;

private:
  friend class Builder;
  // Keeps the count of main-first calls in their tasks below.
  friend void dispatch_command(App& app, const CommandRow& row, Invocation&& invocation);
  App(Builder&& builder, Context context, std::unique_ptr<Backend> backend);
  [[noreturn]] static void fatal_missing_state(const char* type);
  void run_exit_path(std::optional<int> code, bool restart);
  void dispatch_unguarded(Invocation& invocation);
  void deliver_event(const std::vector<std::string>& webviews, std::string_view event, std::string payload);

  // Members are destroyed bottom-up, and the runtime is stopped first of all (see ~App): a task
  // still running at the end may use everything declared above it.
  Context m_context;
  std::unique_ptr<Backend> m_backend;
  std::vector<std::unique_ptr<Plugin>> m_plugins;
  mutable std::shared_mutex m_state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
  InvokeHandler m_invoke;
  SetupHook m_setup;
  RunEventHandler m_on_run_event;
  std::function<void(App&)> m_asset_setup;
  std::function<void(std::vector<std::string>&)> m_before_relaunch;
  std::thread::id m_main_thread;

  std::mutex m_queue_mutex;
  std::deque<Task> m_queue;

  EventHub m_events;
  mutable std::mutex m_windows_mutex;
  std::set<std::string, std::less<>> m_windows;

  std::string m_invocation_key;

  bool m_exiting = false;  // main thread only
  bool m_restart = false;
  int m_exit_code = 0;

  // Calls of main-first command rows (command.hpp) that went on to a task and have not finished
  // it. While one has not, a later call of such a row is not tried on the main thread, so that it
  // never overtakes the earlier one.
  std::atomic<std::size_t> m_main_first_in_tasks{0};
  std::unique_ptr<Runtime> m_runtime;
};

}  // namespace vl::fw
