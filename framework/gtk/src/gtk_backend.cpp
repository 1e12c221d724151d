// The window's lifecycle: GTK and WebKit set up on the first window, windows and their webviews
// made and destroyed, scripts run in their pages, and the main loop woken from other threads.
#include "backend_impl.hpp"
#include "limits.hpp"
#include "vl/base/try.hpp"
#include "vl/os/files.hpp"

#include <filesystem>
#include <system_error>

namespace vl::fw::gtk {

namespace {

// The website data folder and its cache: private folders, created with their missing parents.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  // Creates the folder and any missing parents as private folders.
  auto made = os::make_private_dir(dir, os::Parents::Private);
  if (made) return {};
  // Both errors mean something other than a plain directory stands in the path, so they share one
  // message; any other error keeps the system's text.
  if (made.error() == std::errc::not_a_directory || made.error() == std::errc::too_many_symbolic_link_levels) {
    return std::unexpected(std::string("the website data folder is not a directory"));
  }
  return std::unexpected("could not create the website data folder: " + made.error().message());
}

// Runs the scripts queued before the first commit and reports finished loads to the observer,
// using the current address or an empty one when WebKit has none.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* record = static_cast<WebviewRecord*>(data);
  const char* raw = webkit_web_view_get_uri(view);
  std::string url = raw != nullptr ? raw : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED:
    case WEBKIT_LOAD_REDIRECTED: return;
    case WEBKIT_LOAD_COMMITTED:
      if (!record->committed) {
        // The flag is set before the queued scripts run, so an eval made from within one of them
        // runs at once instead of joining a queue that is already being drained.
        record->committed = true;
        auto pending = std::move(record->pending);
        // A moved-from vector is left in a valid but unspecified state; clearing it guarantees
        // that the queue is empty.
        record->pending.clear();
        for (auto& script : pending) record->impl->run_script(*record, std::move(script));
      }
      return;
    case WEBKIT_LOAD_FINISHED:
      if (record->impl->load_observer) record->impl->load_observer(record->label, url);
      return;
  }
}

// window_destroyed may free the record, so nothing here may touch it afterwards.
void on_window_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<WebviewRecord*>(data);
  record->impl->window_destroyed(record);
}

// `data` is the heap-held shared_ptr made by wake; the idle source's destroy function deletes it
// after this one-shot callback returns.
gboolean on_wake(gpointer data) {
  auto& waker = **static_cast<std::shared_ptr<Waker>*>(data);
  // The flag is cleared before draining, so a wake() made during the drain schedules a new source
  // instead of being lost.
  waker.pending.store(false, std::memory_order_release);
  // The target is null once the backend's destructor has run, so a source that is still queued
  // does nothing.
  if (waker.target != nullptr && waker.target->app != nullptr) waker.target->app->drain_main();
  return G_SOURCE_REMOVE;
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership of the callback that run_script allocated, so it is freed on every path.
  std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::string message = error != nullptr ? error->message : "evaluation failed";
    if (error != nullptr) g_error_free(error);
    (*done)(std::unexpected(message));
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  // Gives "null" when jsc_value_to_json returns no text; with an indent of 0 the JSON is compact.
  std::string text = json != nullptr ? json : "null";
  g_free(json);
  g_object_unref(value);
  (*done)(std::move(text));
}

}  // namespace

GBytes* bytes_from_string(std::string text) {
  // The text moves to the heap so that its buffer keeps its address; the GBytes frees it when the
  // last reference goes.
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

GBytes* bytes_from_vector(std::vector<std::uint8_t> data) {
  auto* owned = new std::vector<std::uint8_t>(std::move(data));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
}

// Sets up GTK and one shared WebKit context on the first call only. gtk_ready is set only after
// every step has succeeded, so a failure is retried at the next window.
std::expected<void, std::string> GtkBackend::Impl::ensure_gtk() {
  if (gtk_ready) return {};
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  WebKitWebsiteDataManager* data = nullptr;
  if (options.data_dir.empty()) {
    // With no data folder, storage, cookies and caches stay in memory only.
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    VL_TRY(make_private_dirs(options.data_dir));
    auto cache = options.data_dir / "cache";
    VL_TRY(make_private_dirs(cache));
    data = webkit_website_data_manager_new("base-data-directory", options.data_dir.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
    auto cookies = options.data_dir / "cookies.sqlite";
    // Cookies persist in an SQLite file inside the data folder, next to the cache folder created
    // above.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager, so this local reference can be
  // dropped.
  g_object_unref(data);
  // The scheme is registered on the context before any webview exists, so every page load can
  // reach it.
  register_app_scheme(context, *this);
  gtk_ready = true;
  return {};
}

// A plain script is evaluated with no completion callback. A script with `done` hands a heap copy
// of it to on_script_done, which frees it.
void GtkBackend::Impl::run_script(WebviewRecord& record, PendingScript script) {
  if (!script.done) {
    webkit_web_view_evaluate_javascript(record.view, script.script.data(), static_cast<gssize>(script.script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  auto* done = new ScriptDone(std::move(script.done));
  webkit_web_view_evaluate_javascript(record.view, script.script.data(), static_cast<gssize>(script.script.size()),
                                      nullptr, nullptr, nullptr, on_script_done, done);
}

void GtkBackend::Impl::window_destroyed(WebviewRecord* record) {
  auto it = windows.find(record->label);
  // Returns unless the map still holds this exact record, so a second call for the same record
  // does nothing.
  if (it == windows.end() || it->second.get() != record) return;
  std::unique_ptr<WebviewRecord> owned = std::move(it->second);
  // The record is erased before the application is told, so window_labels no longer lists it;
  // `owned` keeps the record alive until the end of this function.
  windows.erase(it);
  if (!destroying && app != nullptr) app->window_closed(owned->label);
  // Removes handlers that still carry this record as their data from the content manager, then
  // drops the record's owned reference to it.
  g_signal_handlers_disconnect_by_data(owned->content, owned.get());
  g_object_unref(owned->content);
  for (auto& script : owned->pending) {
    // Callers still waiting on queued evaluations get an error instead of an answer.
    if (script.done) script.done(std::unexpected(std::string("the window was closed")));
  }
  // Closing the last window is the framework's default request to exit.
  if (windows.empty() && !destroying && app != nullptr) app->request_exit_without_code();
}

// ---------------------------------------------------------------------------------------------

GtkBackend::GtkBackend(GtkBackendOptions options) : m_impl(std::make_unique<Impl>()) {
  m_impl->options = std::move(options);
  // Gives idle sources a path back to this backend until the destructor clears it.
  m_impl->waker->target = m_impl.get();
}

GtkBackend::~GtkBackend() {
  // Cleared first, so idle sources still queued find no backend.
  m_impl->waker->target = nullptr;
  // While `destroying` is set, window_destroyed neither reports the closing nor asks to exit.
  m_impl->destroying = true;
  std::vector<GtkWidget*> windows;
  // The widgets are collected first because each destroy erases its record from `windows` while
  // the loop would be iterating over it.
  for (const auto& [_, record] : m_impl->windows) windows.push_back(record->window);
  for (GtkWidget* window : windows) gtk_widget_destroy(window);
  if (m_impl->context != nullptr) g_object_unref(m_impl->context);
}

// Callable from any thread. The pending flag merges wakes: only the first wake since the last
// on_wake schedules a source.
void GtkBackend::wake() {
  const auto& waker = m_impl->waker;
  if (waker->pending.exchange(true, std::memory_order_acq_rel)) return;
  // A heap copy of the shared_ptr keeps the Waker alive for the source, even if the backend is
  // destroyed before the source runs.
  auto* hold = new std::shared_ptr<Waker>(waker);
  g_idle_add_full(G_PRIORITY_DEFAULT, on_wake, hold,
                  [](gpointer p) { delete static_cast<std::shared_ptr<Waker>*>(p); });
}

void GtkBackend::run_loop(App& app) {
  m_impl->app = &app;
  // Drains work queued before the loop exists; a quit requested during that drain returns without
  // running the loop.
  app.drain_main();
  if (m_impl->quit_requested) return;
  m_impl->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(m_impl->loop);
  g_main_loop_unref(m_impl->loop);
  // `loop` is null whenever no loop is running, so quit() only stops a live loop.
  m_impl->loop = nullptr;
}

void GtkBackend::quit() {
  // The flag covers a quit that arrives before run_loop has started its loop.
  m_impl->quit_requested = true;
  if (m_impl->loop != nullptr) g_main_loop_quit(m_impl->loop);
}

std::expected<void, std::string> GtkBackend::create_window(App& app, const WindowSettings& config) {
  VL_TRY(m_impl->ensure_gtk());
  m_impl->app = &app;
  if (m_impl->windows.contains(config.label)) {
    return std::unexpected("a window labelled " + config.label + " already exists");
  }
  auto record = std::make_unique<WebviewRecord>();
  record->impl = m_impl.get();
  record->label = config.label;
  record->start_url =
      config.url.find("://") != std::string::npos ? config.url : std::string(APP_ORIGIN) + "/" + config.url;

  if (config.theme == Theme::Dark) {
    // This sets the default GTK settings, so it affects every window and not only this one.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  const int min_width = config.min_width.value_or(0);
  const int min_height = config.min_height.value_or(0);
  // Size hints are set only when some minimum is positive.
  if (min_width > 0 || min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = min_width;
    geometry.min_height = min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  const auto& icon = app.context().default_icon_rgba;
  // The icon is used only when its byte count is exactly DEFAULT_ICON_SIDE squared times 4, which
  // matches the 8-bit RGBA pixbuf with rows of DEFAULT_ICON_SIDE * 4 bytes built below.
  if (icon.size() == static_cast<std::size_t>(DEFAULT_ICON_SIDE * DEFAULT_ICON_SIDE * 4)) {
    GBytes* pixels = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, DEFAULT_ICON_SIDE,
                                                  DEFAULT_ICON_SIDE, DEFAULT_ICON_SIDE * 4);
    g_bytes_unref(pixels);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

  // The content manager must exist first, because the view is constructed with it.
  attach_transport(*record, app.invocation_key());

  record->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_impl->context,
                                              "user-content-manager", record->content, nullptr));
  // WebKitGTK has no zoom shortcuts of its own, so the configured "zoom hotkeys off" needs nothing.
  g_signal_connect(record->view, "load-changed", G_CALLBACK(on_load_changed), record.get());
  // The policy needs record->view, so it is attached after the view exists.
  attach_policy(*record);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(record->view));
  record->window = GTK_WIDGET(window);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), record.get());

  // The reference taken before the move stays valid, because moving the unique_ptr into the map
  // does not move the record.
  WebviewRecord& added = *record;
  m_impl->windows.emplace(config.label, std::move(record));
  // The application learns of the window before it is shown and before its first load starts.
  app.window_opened(config.label);
  gtk_widget_show_all(added.window);
  webkit_web_view_load_uri(added.view, added.start_url.c_str());
  return {};
}

std::expected<void, std::string> GtkBackend::close_window(std::string_view label) {
  WebviewRecord* record = m_impl->find(label);
  if (record == nullptr) return std::unexpected("no window labelled " + std::string(label));
  // The destroy signal runs window_destroyed, which frees the record, so `record` must not be used
  // after this line.
  gtk_widget_destroy(record->window);
  return {};
}

std::vector<std::string> GtkBackend::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, _] : m_impl->windows) out.push_back(label);
  return out;
}

std::vector<std::string> GtkBackend::window_webviews(std::string_view window) const {
  if (m_impl->find(window) == nullptr) return {};
  // Each window holds one webview with the window's own label.
  return {std::string(window)};
}

std::optional<std::string> GtkBackend::webview_window(std::string_view webview) const {
  if (m_impl->find(webview) == nullptr) return std::nullopt;
  return std::string(webview);
}

std::optional<std::string> GtkBackend::webview_url(std::string_view webview) const {
  WebviewRecord* record = m_impl->find(webview);
  if (record == nullptr) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(record->view);
  // Before WebKit reports an address, the configured start address stands in.
  return uri != nullptr ? std::string(uri) : record->start_url;
}

std::expected<void, std::string> GtkBackend::unminimize(std::string_view window) {
  WebviewRecord* record = m_impl->find(window);
  if (record == nullptr) return std::unexpected("no window labelled " + std::string(window));
  gtk_window_deiconify(GTK_WINDOW(record->window));
  return {};
}

std::expected<void, std::string> GtkBackend::show(std::string_view window) {
  WebviewRecord* record = m_impl->find(window);
  if (record == nullptr) return std::unexpected("no window labelled " + std::string(window));
  gtk_widget_show(record->window);
  return {};
}

std::expected<void, std::string> GtkBackend::set_focus(std::string_view window) {
  WebviewRecord* record = m_impl->find(window);
  if (record == nullptr) return std::unexpected("no window labelled " + std::string(window));
  gtk_window_present(GTK_WINDOW(record->window));
  return {};
}

std::expected<void, std::string> GtkBackend::eval(std::string_view webview, std::string script) {
  WebviewRecord* record = m_impl->find(webview);
  if (record == nullptr) return std::unexpected("no webview labelled " + std::string(webview));
  // Until the page has committed its first load there is no document to run in: the script waits
  // and runs at the commit, in the order it was asked for.
  if (!record->committed) {
    record->pending.push_back(PendingScript{std::move(script), {}});
  } else {
    m_impl->run_script(*record, PendingScript{std::move(script), {}});
  }
  return {};
}

// An unknown webview gets its error synchronously. Otherwise `done` runs after evaluation, or with
// an error if the window closes while the script is still queued.
void GtkBackend::evaluate(std::string_view webview, std::string script, ScriptDone done) {
  WebviewRecord* record = m_impl->find(webview);
  if (record == nullptr) {
    done(std::unexpected("no webview labelled " + std::string(webview)));
    return;
  }
  if (!record->committed) {
    record->pending.push_back(PendingScript{std::move(script), std::move(done)});
  } else {
    m_impl->run_script(*record, PendingScript{std::move(script), std::move(done)});
  }
}

void GtkBackend::snapshot(std::string_view webview, std::function<void(std::expected<Snapshot, std::string>)> done) {
  using Done = std::function<void(std::expected<Snapshot, std::string>)>;
  WebviewRecord* record = m_impl->find(webview);
  if (record == nullptr) {
    done(std::unexpected("no webview labelled " + std::string(webview)));
    return;
  }
  // The callback moves to the heap for the asynchronous call; the captureless lambda below takes
  // ownership of it and frees it.
  auto* held = new Done(std::move(done));
  webkit_web_view_get_snapshot(
      record->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          std::string message = error != nullptr ? error->message : "snapshot failed";
          if (error != nullptr) g_error_free(error);
          (*finish)(std::unexpected(message));
          return;
        }
        cairo_surface_flush(surface);
        Snapshot shot;
        shot.width = cairo_image_surface_get_width(surface);
        shot.height = cairo_image_surface_get_height(surface);
        int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data_ptr = cairo_image_surface_get_data(surface);
        // The output rows are packed tightly at width * 4 bytes, while cairo's stride may be
        // wider.
        shot.rgba.resize(static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) * 4);
        // Cairo keeps native-endian premultiplied ARGB words; unpremultiply into RGBA bytes.
        for (int y = 0; y < shot.height; ++y) {
          const auto* row = reinterpret_cast<const std::uint32_t*>(data_ptr + static_cast<std::ptrdiff_t>(y) * stride);
          for (int x = 0; x < shot.width; ++x) {
            std::uint32_t px = row[x];
            // Alpha is the top byte of each word, with red, green and blue in the next three bytes
            // down.
            std::uint32_t a = px >> 24;
            auto channel = [a](std::uint32_t c) -> std::uint8_t {
              // Divides out the premultiplied alpha, rounding to nearest; for example, a = 128 and
              // c = 64 give (16320 + 64) / 128 = 128. A pixel with zero alpha gives 0.
              return static_cast<std::uint8_t>(a == 0 ? 0 : (c * 255 + a / 2) / a);
            };
            std::size_t at =
                (static_cast<std::size_t>(y) * static_cast<std::size_t>(shot.width) + static_cast<std::size_t>(x)) * 4;
            shot.rgba[at] = channel((px >> 16) & 0xff);
            shot.rgba[at + 1] = channel((px >> 8) & 0xff);
            shot.rgba[at + 2] = channel(px & 0xff);
            shot.rgba[at + 3] = static_cast<std::uint8_t>(a);
          }
        }
        cairo_surface_destroy(surface);
        (*finish)(std::move(shot));
      },
      held);
}

void GtkBackend::on_load_finished(std::function<void(const std::string&, const std::string&)> observer) {
  // Only one observer is kept; a later call replaces it, and an empty function turns reporting
  // off.
  m_impl->load_observer = std::move(observer);
}

_WebKitWebView* GtkBackend::webkit_view(std::string_view webview) const {
  WebviewRecord* record = m_impl->find(webview);
  return record != nullptr ? record->view : nullptr;
}

}  // namespace vl::fw::gtk
