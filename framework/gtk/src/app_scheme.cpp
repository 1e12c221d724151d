// The application's scheme: its pages and their files, answered by the product's resource provider.
#include "backend_impl.hpp"
#include "limits.hpp"

namespace vl::fw::gtk {

namespace {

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

}  // namespace

void register_app_scheme(WebKitWebContext* context, GtkBackend::Impl& impl) {
  // Invocations have no scheme of their own: a scheme request names the webview but not the frame,
  // so it could not keep frames out (see transport.cpp).
  std::string app_scheme(APP_SCHEME);
  webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), on_app_scheme, &impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
}

}  // namespace vl::fw::gtk
