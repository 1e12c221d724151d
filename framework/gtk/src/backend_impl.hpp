#pragma once
// What the parts of the WebKitGTK backend share: the record of each window and its webview, the
// backend's own state, and the calls by which the window's lifecycle (gtk_backend.cpp) hands a
// new webview to the application's scheme (app_scheme.cpp), the page transport (transport.cpp) and
// the navigation and permission policy (policy.cpp).
#include "vl/fw/gtk/gtk_backend.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vl::fw::gtk {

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
  // Hands an address that leaves the application to the system (policy.cpp).
  void open_external(const std::string& url) const;
  // Whether the window's camera and microphone requests are granted (policy.cpp).
  bool may_use_media(std::string_view window_label) const;
  void run_script(WebviewRecord& record, PendingScript script);
  void window_destroyed(WebviewRecord* record);
};

// GBytes that own the text or bytes handed over.
GBytes* bytes_from_string(std::string text);
GBytes* bytes_from_vector(std::vector<std::uint8_t> data);

// app_scheme.cpp: the application's pages, served from APP_SCHEME in `context`.
void register_app_scheme(WebKitWebContext* context, GtkBackend::Impl& impl);

// transport.cpp: a content manager for `record` with the page's bridge, the relay holding
// `invocation_key`, and the one message handler, all confined to the application's top frame.
// `record.content` receives the owned manager.
void attach_transport(WebviewRecord& record, std::string_view invocation_key);

// policy.cpp: where the webview's pages may go, which windows it may open, and which of its
// permission requests (camera and microphone) are granted.
void attach_policy(WebviewRecord& record);

}  // namespace vl::fw::gtk
