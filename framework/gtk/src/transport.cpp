// The page transport: the one way from a page into a command, and back.
//
// The script-message handler exists only in the bridge's own script world, whose relay script runs
// only in the top frame of the application's own pages: page scripts, frames of any origin (the
// application's own included) and foreign pages have no handler to post to, whatever they know.
// The key is still checked, and the webview must still show an application page. Events reach a
// page's listeners through its bridge.
#include "backend_impl.hpp"
#include "bridge_script.hpp"
#include "limits.hpp"
#include "vl/crypto/base64.hpp"
#include "vl/fw/ipc/limits.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

namespace vl::fw::gtk {

namespace {

constexpr std::string_view NOT_FROM_APP = "invocations are accepted only from the application's own pages";

std::string json_text(std::string_view text) { return json::quoted_whole(text); }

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

// A message is one string: the key on the first line, a JSON array [command, bytes] on the
// second, then the body (JSON text, or the bytes as base64 since the channel carries text only).
struct MessageInvocation {
  std::string command;
  std::string key;
  bool bytes = false;
  std::string body;
};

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
      if ((invocation.bytes ? crypto::base64_decoded_size(body) : body.size()) > MAX_INVOKE_BODY_BYTES) {
        out = std::unexpected(std::string(BODY_TOO_LARGE));
      } else if (!invocation.bytes) {
        invocation.body = std::string(body);
        out = std::move(invocation);
      } else if (auto decoded = crypto::decode_base64_text(body, MAX_INVOKE_BODY_BYTES)) {
        invocation.body = std::move(*decoded);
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

}  // namespace

void attach_transport(WebviewRecord& record, std::string_view invocation_key) {
  // One content manager per webview: the relay carries this process's key, and a script message
  // arrives on the manager of the webview that sent it. Both scripts go to the top frame of the
  // application's own pages only; the handler lives in the relay's world only.
  record.content = webkit_user_content_manager_new();
  std::string app_pages = std::string(APP_ORIGIN) + "/*";
  const char* allow[] = {app_pages.c_str(), nullptr};
  std::string world(BRIDGE_WORLD);
  std::string bridge = bridge_script();
  std::string relay = relay_script(invocation_key);
  WebKitUserScript* page_side = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* relay_side =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr);
  webkit_user_content_manager_add_script(record.content, page_side);
  webkit_user_content_manager_add_script(record.content, relay_side);
  webkit_user_script_unref(page_side);
  webkit_user_script_unref(relay_side);
  std::string handler(MESSAGE_HANDLER);
  std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(record.content, signal.c_str(), G_CALLBACK(on_script_message), &record);
  webkit_user_content_manager_register_script_message_handler_with_reply(record.content, handler.c_str(),
                                                                         world.c_str());
}

std::expected<void, std::string> GtkBackend::emit(std::string_view webview, std::string_view event,
                                                  std::string payload) {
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

}  // namespace vl::fw::gtk
