// Navigation and permission policy: where a webview's pages may go, what leaves the application
// for the system's opener instead, and which permission requests are granted.
#include "backend_impl.hpp"
#include "vl/fw/opener.hpp"

namespace vl::fw::gtk {

namespace {

// "scheme://host[:port]" of an address, or "" when it has none.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, host_end));
}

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

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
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

// Windows are opened only through the window commands (see above), never by WebKit itself.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* record = static_cast<WebviewRecord*>(data);
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    if (record->impl->may_use_media(record->label)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }
  return FALSE;
}

}  // namespace

bool is_app_url(std::string_view url) noexcept {
  std::string_view origin = APP_ORIGIN;
  if (!url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

void GtkBackend::Impl::open_external(const std::string& url) const {
  if (!is_openable_url(url)) return;
  if (options.open_external) {
    options.open_external(url);
  } else {
    (void)open_with_system(url);
  }
}

bool GtkBackend::Impl::may_use_media(std::string_view window_label) const {
  // Without the application's rule no window gets the camera or the microphone.
  return options.may_use_media && options.may_use_media(window_label);
}

bool GtkBackend::may_use_media(std::string_view window_label) const { return m_impl->may_use_media(window_label); }

void attach_policy(WebviewRecord& record) {
  WebKitSettings* settings = webkit_web_view_get_settings(record.view);
  // Video calls need the camera and microphone; whether a window may use them is decided per
  // request, by the rule the application supplies.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  if (record.impl->options.mock_media_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  g_signal_connect(record.view, "decide-policy", G_CALLBACK(on_decide_policy), &record);
  g_signal_connect(record.view, "create", G_CALLBACK(on_create), &record);
  g_signal_connect(record.view, "permission-request", G_CALLBACK(on_permission_request), &record);
}

}  // namespace vl::fw::gtk
