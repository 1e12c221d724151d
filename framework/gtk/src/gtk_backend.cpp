#include "vl/fw/gtk/gtk_backend.hpp"

#include "bridge_script.hpp"
#include "vl/crypto/base64.hpp"
#include "vl/fw/gtk/limits.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace vl::fw::gtk {

namespace {

constexpr int ICON_SIDE = 32;
constexpr std::string_view NOT_FROM_APP = "invocations are accepted only from the application's own pages";

std::string json_text(std::string_view text) { return json::quoted_whole(text); }

// "scheme://host[:port]" of an address, or "" when it has none.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, host_end));
}

// Creates every missing folder of `dir` with mode 0700.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("could not create the website data folder: " + std::string(std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string("the website data folder is not a directory"));
  }
  return {};
}

// xdg-open without a shell, with default signal dispositions and an empty mask (ours blocks the
// exit signals), reaped by a thread of its own.
void spawn_opener(const std::string& url) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string program = "xdg-open";
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

GBytes* bytes_from_string(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

GBytes* bytes_from_vector(std::vector<std::uint8_t> data) {
  auto* owned = new std::vector<std::uint8_t>(std::move(data));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
}

// The answer of one invocation. A command that lets its resolver go without answering still ends
// the page's call, with an error, instead of leaving it pending.
class MessageReply {
public:
  MessageReply(WebKitScriptMessageReply* reply, JSCContext* context, App& app)
      : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))), m_app(app) {}
  MessageReply(const MessageReply&) = delete;
  MessageReply& operator=(const MessageReply&) = delete;
  ~MessageReply() {
    if (m_done) {
      release(m_reply, m_context);
      return;
    }
    WebKitScriptMessageReply* reply = m_reply;
    JSCContext* context = m_context;
    auto unanswered = [reply, context] {
      answer(reply, context, false, json_text("the command ended without an answer"));
      release(reply, context);
    };
    if (m_app.on_main_thread()) {
      unanswered();
    } else {
      m_app.post_main(unanswered);
    }
  }
  void finish(bool ok, std::string json) {
    m_done = true;
    answer(m_reply, m_context, ok, std::move(json));
  }
  static void reject_now(WebKitScriptMessageReply* reply, JSCContext* context, std::string json) {
    answer(reply, context, false, std::move(json));
  }

private:
  // One string, "1" (resolved) or "0" (rejected) followed by the answer's JSON text: a string is
  // what the channel carries fastest, much faster than an object.
  static void answer(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, std::string json) {
    json.insert(json.begin(), ok ? '1' : '0');
    GBytes* bytes = bytes_from_string(std::move(json));
    JSCValue* text = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, text);
    g_object_unref(text);
  }
  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  WebKitScriptMessageReply* m_reply;
  JSCContext* m_context;
  App& m_app;
  bool m_done = false;
};

using ScriptDone = std::function<void(std::expected<std::string, std::string>)>;

struct PendingScript {
  std::string script;
  ScriptDone done;  // empty for a plain evaluation
};

// Wakes the main loop from any thread. Shared with every idle source it schedules, so that a
// source still queued when the backend goes away finds no target instead of a dangling one.
struct Waker {
  std::atomic<bool> pending{false};
  GtkBackend::Impl* target = nullptr;  // main thread only
};

}  // namespace

struct WebviewRecord {
  GtkBackend::Impl* impl = nullptr;
  std::string label;  // the window's label, which its one webview carries too
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // owned reference
  std::string start_url;
  bool committed = false;
  std::vector<PendingScript> pending;
};

struct GtkBackend::Impl {
  GtkBackendOptions options;
  App* app = nullptr;
  bool gtk_ready = false;
  bool destroying = false;
  WebKitWebContext* context = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  GMainLoop* loop = nullptr;
  bool quit_requested = false;
  std::map<std::string, std::unique_ptr<WebviewRecord>, std::less<>> windows;
  std::function<void(const std::string&, const std::string&)> load_observer;

  std::expected<void, std::string> ensure_gtk();
  WebviewRecord* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  void open_external(const std::string& url) const {
    if (!is_openable_url(url)) return;
    if (options.open_external) {
      options.open_external(url);
    } else {
      spawn_opener(url);
    }
  }
  void run_script(WebviewRecord& record, PendingScript script);
  void window_destroyed(WebviewRecord* record);
};

namespace {

// ---------------------------------------------------------------------------------------------
// The application's scheme: pages and their files.

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkBackend::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  PageResource resource;
  if (uri != nullptr && is_app_url(uri) && impl->options.resources) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    resource = impl->options.resources(path != nullptr && *path != '\0' ? path : "/");
  }
  gsize size = resource.body.size();
  GBytes* bytes = bytes_from_vector(std::move(resource.body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(resource.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : resource.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---------------------------------------------------------------------------------------------
// The one way into a command. The handler exists only in the bridge's own script world, whose
// script runs only in the top frame of the application's own pages: page scripts, frames of any
// origin (the application's own included) and foreign pages have no handler to post to, whatever
// they know. The key is still checked, and the webview must still show an application page.

// A message is one string: the key on the first line, a JSON array [command, bytes] on the
// second, then the body (JSON text, or the bytes as base64 since the channel carries text only).
struct MessageInvocation {
  std::string command;
  std::string key;
  bool bytes = false;
  std::string body;
};

// What canonical base64 of this length decodes to, padding taken off.
std::size_t base64_decoded_size(std::string_view text) {
  std::size_t size = text.size() / 4 * 3;
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  return size >= padding ? size - padding : 0;
}

std::expected<MessageInvocation, std::string> parse_message(JSCValue* message) {
  constexpr std::string_view MALFORMED = "malformed invocation message";
  if (!jsc_value_is_string(message)) return std::unexpected(std::string(MALFORMED));
  GBytes* raw = jsc_value_to_string_as_bytes(message);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(raw, &size));
  std::string_view text(data != nullptr ? data : "", data != nullptr ? size : 0);
  std::expected<MessageInvocation, std::string> out = std::unexpected(std::string(MALFORMED));
  auto key_end = text.find('\n');
  auto header_end = key_end == std::string_view::npos ? key_end : text.find('\n', key_end + 1);
  if (header_end != std::string_view::npos) {
    auto header = json::read_json(text.substr(key_end + 1, header_end - key_end - 1));
    std::string_view body = text.substr(header_end + 1);
    if (header && header->is_array() && header->size() == 2 && (*header)[0].is_string() && (*header)[1].is_boolean()) {
      MessageInvocation invocation;
      invocation.command = std::string((*header)[0].as_string());
      invocation.key = std::string(text.substr(0, key_end));
      invocation.bytes = (*header)[1].as_bool();
      if ((invocation.bytes ? base64_decoded_size(body) : body.size()) > MAX_INVOKE_BODY) {
        out = std::unexpected(std::string(BODY_TOO_LARGE));
      } else if (!invocation.bytes) {
        invocation.body = std::string(body);
        out = std::move(invocation);
      } else if (auto decoded = crypto::decode_base64(body, MAX_INVOKE_BODY)) {
        invocation.body.assign(decoded->begin(), decoded->end());
        out = std::move(invocation);
      }
    }
  }
  g_bytes_unref(raw);
  return out;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* record = static_cast<WebviewRecord*>(data);
  GtkBackend::Impl* impl = record->impl;
  JSCContext* context = jsc_value_get_context(message);
  const char* uri = webkit_web_view_get_uri(record->view);
  if (impl->app == nullptr || uri == nullptr || !is_app_url(uri)) {
    MessageReply::reject_now(reply, context, json_text(NOT_FROM_APP));
    return TRUE;
  }
  auto invocation = parse_message(message);
  if (!invocation) {
    MessageReply::reject_now(reply, context, json_text(invocation.error()));
    return TRUE;
  }

  PageRequest page_request;
  page_request.command = std::move(invocation->command);
  page_request.body_kind = invocation->bytes ? BodyKind::Bytes : BodyKind::Json;
  page_request.body = std::move(invocation->body);
  page_request.key = std::move(invocation->key);
  // Only the application's own top frame can have posted this (see above).
  page_request.origin = APP_ORIGIN;
  page_request.webview_label = record->label;
  auto pending = std::make_shared<MessageReply>(reply, context, *impl->app);
  impl->app->handle_page_request(std::move(page_request),
                                 [pending](bool ok, std::string json) { pending->finish(ok, std::move(json)); });
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Navigation, windows and permissions.

bool is_inert_url(std::string_view url) {
  return url == "about:blank" || url == "about:srcdoc" || url.starts_with("data:") || url.starts_with("blob:");
}

// The top frame shows the application's pages, or, in a window opened on another site, that
// site's pages.
bool top_frame_may_show(const WebviewRecord& record, std::string_view url) {
  if (is_app_url(url)) return true;
  std::string start_origin = origin_of(record.start_url);
  return !start_origin.empty() && origin_of(url) == start_origin;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* record = static_cast<WebviewRecord*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Only a response says which frame navigates: the top frame's page never leaves the
    // application; the address goes to the system instead.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* raw = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    std::string url = raw != nullptr ? raw : "";
    if (top_frame_may_show(*record, url)) return FALSE;
    webkit_policy_decision_ignore(decision);
    record->impl->open_external(url);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = raw != nullptr ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Windows are opened only through the window commands; a link meant for a new window leaves
    // the application instead.
    webkit_policy_decision_ignore(decision);
    if (!is_app_url(url)) record->impl->open_external(url);
    return TRUE;
  }
  // Frames of any kind load web and application pages (the page's policy decides which); where
  // the top frame may go is decided at its response, since a decision here does not say which
  // frame navigates. Other schemes never load in a webview.
  if (is_app_url(url) || is_inert_url(url) || url.starts_with("http://") || url.starts_with("https://")) return FALSE;
  webkit_policy_decision_ignore(decision);
  record->impl->open_external(url);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* record = static_cast<WebviewRecord*>(data);
  const char* raw = webkit_web_view_get_uri(view);
  std::string url = raw != nullptr ? raw : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED:
    case WEBKIT_LOAD_REDIRECTED:
      return;
    case WEBKIT_LOAD_COMMITTED:
      if (!record->committed) {
        record->committed = true;
        auto pending = std::move(record->pending);
        record->pending.clear();
        for (auto& script : pending) record->impl->run_script(*record, std::move(script));
      }
      return;
    case WEBKIT_LOAD_FINISHED:
      if (record->impl->load_observer) record->impl->load_observer(record->label, url);
      return;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* record = static_cast<WebviewRecord*>(data);
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    if (may_use_media(record->label)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<WebviewRecord*>(data);
  record->impl->window_destroyed(record);
}

gboolean on_wake(gpointer data) {
  auto& waker = **static_cast<std::shared_ptr<Waker>*>(data);
  waker.pending.store(false, std::memory_order_release);
  if (waker.target != nullptr && waker.target->app != nullptr) waker.target->app->drain_main();
  return G_SOURCE_REMOVE;
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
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
  std::string text = json != nullptr ? json : "null";
  g_free(json);
  g_object_unref(value);
  (*done)(std::move(text));
}

}  // namespace

std::expected<void, std::string> GtkBackend::Impl::ensure_gtk() {
  if (gtk_ready) return {};
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  WebKitWebsiteDataManager* data = nullptr;
  if (options.data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    auto made = make_private_dirs(options.data_dir);
    if (!made) return std::unexpected(made.error());
    auto cache = options.data_dir / "cache";
    made = make_private_dirs(cache);
    if (!made) return std::unexpected(made.error());
    data = webkit_website_data_manager_new("base-data-directory", options.data_dir.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
    auto cookies = options.data_dir / "cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Pages come from the application's scheme. Invocations have no scheme of their own: a scheme
  // request names the webview but not the frame, so it could not keep frames out (see
  // on_script_message).
  std::string app_scheme(APP_SCHEME);
  webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), on_app_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
  gtk_ready = true;
  return {};
}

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
  if (it == windows.end() || it->second.get() != record) return;
  std::unique_ptr<WebviewRecord> owned = std::move(it->second);
  windows.erase(it);
  if (!destroying && app != nullptr) app->window_closed(owned->label);
  g_signal_handlers_disconnect_by_data(owned->content, owned.get());
  g_object_unref(owned->content);
  for (auto& script : owned->pending) {
    if (script.done) script.done(std::unexpected(std::string("the window was closed")));
  }
  // Closing the last window is the framework's default request to exit.
  if (windows.empty() && !destroying && app != nullptr) app->request_exit_without_code();
}

// ---------------------------------------------------------------------------------------------

GtkBackend::GtkBackend(GtkBackendOptions options) : m_impl(std::make_unique<Impl>()) {
  m_impl->options = std::move(options);
  m_impl->waker->target = m_impl.get();
}

GtkBackend::~GtkBackend() {
  m_impl->waker->target = nullptr;
  m_impl->destroying = true;
  std::vector<GtkWidget*> windows;
  for (const auto& [_, record] : m_impl->windows) windows.push_back(record->window);
  for (GtkWidget* window : windows) gtk_widget_destroy(window);
  if (m_impl->context != nullptr) g_object_unref(m_impl->context);
}

void GtkBackend::wake() {
  const auto& waker = m_impl->waker;
  if (waker->pending.exchange(true, std::memory_order_acq_rel)) return;
  auto* hold = new std::shared_ptr<Waker>(waker);
  g_idle_add_full(G_PRIORITY_DEFAULT, on_wake, hold, [](gpointer p) { delete static_cast<std::shared_ptr<Waker>*>(p); });
}

void GtkBackend::run_loop(App& app) {
  m_impl->app = &app;
  app.drain_main();
  if (m_impl->quit_requested) return;
  m_impl->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(m_impl->loop);
  g_main_loop_unref(m_impl->loop);
  m_impl->loop = nullptr;
}

void GtkBackend::quit() {
  m_impl->quit_requested = true;
  if (m_impl->loop != nullptr) g_main_loop_quit(m_impl->loop);
}

std::expected<void, std::string> GtkBackend::create_window(App& app, const WindowConfig& config) {
  auto ready = m_impl->ensure_gtk();
  if (!ready) return std::unexpected(ready.error());
  m_impl->app = &app;
  if (m_impl->windows.contains(config.label)) {
    return std::unexpected("a window labelled " + config.label + " already exists");
  }
  auto record = std::make_unique<WebviewRecord>();
  record->impl = m_impl.get();
  record->label = config.label;
  record->start_url = config.url.find("://") != std::string::npos ? config.url : std::string(APP_ORIGIN) + "/" + config.url;

  if (config.dark_theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  const auto& icon = app.context().default_icon_rgba;
  if (icon.size() == static_cast<std::size_t>(ICON_SIDE * ICON_SIDE * 4)) {
    GBytes* pixels = g_bytes_new(icon.data(), icon.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, ICON_SIDE, ICON_SIDE, ICON_SIDE * 4);
    g_bytes_unref(pixels);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }

  // One content manager per webview: the relay carries this process's key, and a script message
  // arrives on the manager of the webview that sent it. Both scripts go to the top frame of the
  // application's own pages only; the handler lives in the relay's world only.
  record->content = webkit_user_content_manager_new();
  std::string app_pages = std::string(APP_ORIGIN) + "/*";
  const char* allow[] = {app_pages.c_str(), nullptr};
  std::string world(BRIDGE_WORLD);
  std::string bridge = bridge_script();
  std::string relay = relay_script(app.invocation_key());
  WebKitUserScript* page_side = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* relay_side =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr);
  webkit_user_content_manager_add_script(record->content, page_side);
  webkit_user_content_manager_add_script(record->content, relay_side);
  webkit_user_script_unref(page_side);
  webkit_user_script_unref(relay_side);
  std::string handler(MESSAGE_HANDLER);
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(record->content, signal.c_str(), G_CALLBACK(on_script_message), record.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(record->content, handler.c_str(),
                                                                         world.c_str());

  record->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_impl->context,
                                              "user-content-manager", record->content, nullptr));
  // WebKitGTK has no zoom shortcuts of its own, so the configured "zoom hotkeys off" needs nothing.
  WebKitSettings* settings = webkit_web_view_get_settings(record->view);
  // Video calls need the camera and microphone; whether a window may use them is decided per request.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  if (m_impl->options.mock_media_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  g_signal_connect(record->view, "decide-policy", G_CALLBACK(on_decide_policy), record.get());
  g_signal_connect(record->view, "load-changed", G_CALLBACK(on_load_changed), record.get());
  g_signal_connect(record->view, "create", G_CALLBACK(on_create), record.get());
  g_signal_connect(record->view, "permission-request", G_CALLBACK(on_permission_request), record.get());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(record->view));
  record->window = GTK_WIDGET(window);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), record.get());

  WebviewRecord& added = *record;
  m_impl->windows.emplace(config.label, std::move(record));
  app.window_opened(config.label);
  gtk_widget_show_all(added.window);
  webkit_web_view_load_uri(added.view, added.start_url.c_str());
  return {};
}

std::expected<void, std::string> GtkBackend::close_window(std::string_view label) {
  WebviewRecord* record = m_impl->find(label);
  if (record == nullptr) return std::unexpected("no window labelled " + std::string(label));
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

std::expected<void, std::string> GtkBackend::emit(std::string_view webview, std::string_view event, std::string payload) {
  WebviewRecord* record = m_impl->find(webview);
  if (record == nullptr) return std::unexpected("no webview labelled " + std::string(webview));
  // Only the application's own pages hear events: a foreign page could define the receiving
  // function itself.
  auto url = webview_url(webview);
  if (!url || !is_app_url(*url)) return std::unexpected(std::string("the webview does not show an application page"));
  std::string name;
  if (!json::append_json_string(name, event)) return std::unexpected(std::string("the event name is not UTF-8"));
  // The payload becomes part of a script: it must be one JSON value and nothing else.
  if (!json::read_json(payload)) return std::unexpected(std::string("the event payload is not JSON"));
  return eval(webview, event_script(event, payload));
}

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
        shot.rgba.resize(static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height) * 4);
        // Cairo keeps native-endian premultiplied ARGB words; unpremultiply into RGBA bytes.
        for (int y = 0; y < shot.height; ++y) {
          const auto* row = reinterpret_cast<const std::uint32_t*>(data_ptr + static_cast<std::ptrdiff_t>(y) * stride);
          for (int x = 0; x < shot.width; ++x) {
            std::uint32_t px = row[x];
            std::uint32_t a = px >> 24;
            auto channel = [a](std::uint32_t c) -> std::uint8_t {
              return static_cast<std::uint8_t>(a == 0 ? 0 : (c * 255 + a / 2) / a);
            };
            std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(shot.width) + static_cast<std::size_t>(x)) * 4;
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
  m_impl->load_observer = std::move(observer);
}

_WebKitWebView* GtkBackend::webkit_view(std::string_view webview) const {
  WebviewRecord* record = m_impl->find(webview);
  return record != nullptr ? record->view : nullptr;
}

}  // namespace vl::fw::gtk
