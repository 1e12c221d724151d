#include "harness.hpp"

#include "base64.hpp"
#include "vl/assets/embedded.hpp"
#include "vl/fw/assets/asset_json.hpp"
#include "vl/fw/assets/asset_server.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/os/thread.hpp"
#include "vl/shell/config/config_json.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vl::harness {
namespace {

// Request lines are bounded like page requests: a little over the bridge's own body cap, which
// base64 widens by a third.
constexpr std::size_t MAX_REQUEST_LINE = 192u * 1024u * 1024u;

// Never a line that is not JSON: bytes that are not UTF-8 become U+FFFD.
std::string json_text(std::string_view text) { return json::quoted_whole(text); }

std::string compact(const json::Value& value) {
  auto text = json::encode_json_value(value);
  return text ? *text : std::string("null");
}

const json::Value* member(const json::Value& object, std::string_view key) { return object.find(key); }

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<bool> bool_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->as_bool();
}

std::string code_text(const std::optional<int>& code) { return code ? std::to_string(*code) : std::string("null"); }

}  // namespace

void Harness::attach(fw::App& app, fw::HeadlessBackend& backend) {
  m_app = &app;
  m_backend = &backend;
}

void Harness::write_line(const std::string& line) {
  std::lock_guard lock(m_out_mutex);
  std::fwrite(line.data(), 1, line.size(), m_out);
  std::fputc('\n', m_out);
  std::fflush(m_out);
}

void Harness::reply(const json::Value* id, std::string body_members) {
  std::string line = "{";
  if (id != nullptr) line += "\"id\":" + compact(*id) + ",";
  line += body_members;
  line += "}";
  write_line(line);
}

void Harness::fail(const json::Value* id, std::string_view message) {
  reply(id, "\"ok\":false,\"error\":" + json_text(message));
}

void Harness::on_run_event(const fw::RunEvent& event) {
  switch (event.kind) {
    case fw::RunEvent::Kind::Ready: write_line(R"({"event":"ready"})"); break;
    case fw::RunEvent::Kind::ExitRequested:
      write_line(R"({"event":"exit-requested","code":)" + code_text(event.code) + "}");
      break;
    case fw::RunEvent::Kind::Exit: write_line(R"({"event":"exit","code":)" + code_text(event.code) + "}"); break;
  }
}

void Harness::on_page_event(const std::string& webview, const fw::HeadlessBackend::Event& event) {
  write_line(R"({"event":"page-event","webview":)" + json_text(webview) + ",\"name\":" + json_text(event.name) +
             ",\"payload\":" + (event.payload.empty() ? std::string("null") : event.payload) + "}");
}

void Harness::start_reader(std::FILE* in) {
  std::thread([this, in] {
    os::set_thread_name("vl-harness-in");
    // Read whatever has arrived, in large pieces: a request line can be many megabytes, and a
    // call per byte would cost more than reading it as JSON. Nothing else reads this stream.
    const int fd = ::fileno(in);
    std::string line;
    std::vector<char> chunk(1 << 16);
    for (;;) {
      ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      const char* p = chunk.data();
      const char* end = p + got;
      while (p < end) {
        const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* stop = newline != nullptr ? newline : end;
        // A line past the cap keeps one byte more than the cap, so it is refused as too long.
        std::size_t room = MAX_REQUEST_LINE + 1 > line.size() ? MAX_REQUEST_LINE + 1 - line.size() : 0;
        line.append(p, std::min(room, static_cast<std::size_t>(stop - p)));
        if (newline == nullptr) break;
        if (!line.empty()) m_app->post_main([this, l = std::move(line)] { handle_line(l); });
        line = std::string();
        p = newline + 1;
      }
    }
    if (!line.empty()) m_app->post_main([this, l = std::move(line)] { handle_line(l); });
    m_app->post_main([this] { end_of_input(); });
  }).detach();
}

void Harness::handle_line(const std::string& line) {
  if (line.size() > MAX_REQUEST_LINE) return fail(nullptr, "request line too long");
  auto parsed = json::read_json(line);
  if (!parsed) return fail(nullptr, "invalid request: " + parsed.error().message);
  const json::Value& request = *parsed;
  if (!request.is_object()) return fail(nullptr, "invalid request: not an object");
  const json::Value* id = member(request, "id");
  auto op = text_member(request, "op");
  if (!op) return fail(id, "invalid request: no op");

  if (*op == "invoke") return op_invoke(request, id);
  if (*op == "windows") return op_windows(id);
  if (*op == "window-open") return op_window_open(request, id);
  if (*op == "window-set") return op_window_set(request, id);
  if (*op == "evals") return op_records(request, id, true);
  if (*op == "events") return op_records(request, id, false);
  if (*op == "asset") return op_asset(request, id);
  if (*op == "config") return op_config(id);
  if (*op == "sync") {
    m_waiters.push_back({m_next_seq, [this, id = id ? std::optional<json::Document>(json::Document::copy_of(*id)) : std::nullopt] {
                           reply(id ? &*id : nullptr, R"("op":"sync","ok":true)");
                         }});
    return settle();
  }
  if (*op == "exit") {
    const json::Value* code = member(request, "code");
    auto value = code ? json::get_i64(*code) : std::optional<std::int64_t>(0);
    if (!value || *value < 0 || *value > 255) return fail(id, "exit code must be an integer from 0 to 255");
    m_app->exit(static_cast<int>(*value));
    return;
  }
  fail(id, "unknown op " + *op);
}

void Harness::op_invoke(const json::Value& request, const json::Value* id) {
  fw::PageRequest page;
  // A page can send a name that is not UTF-8 (a percent-escaped address decodes to any bytes),
  // which a JSON text cannot carry: "cmdBytes" gives the name as base64 instead of "cmd".
  if (const json::Value* raw_cmd = member(request, "cmdBytes")) {
    auto decoded = raw_cmd->is_string() ? decode_base64(std::string(raw_cmd->as_string())) : std::nullopt;
    if (!decoded) return fail(id, "cmdBytes must be base64 text");
    page.command = std::move(*decoded);
  } else {
    auto cmd = text_member(request, "cmd");
    if (!cmd) return fail(id, "invoke needs a text cmd");
    page.command = *cmd;
  }
  if (const json::Value* bytes = member(request, "bytes")) {
    if (!bytes->is_string()) return fail(id, "bytes must be base64 text");
    auto raw = decode_base64(bytes->as_string());
    if (!raw) return fail(id, "bytes must be base64 text");
    page.body_kind = fw::BodyKind::Bytes;
    page.body = std::move(*raw);
  } else {
    const json::Value* args = member(request, "args");
    page.body = args ? compact(*args) : std::string("{}");
  }
  page.webview_label = text_member(request, "webview").value_or("main");
  std::string url = text_member(request, "url").value_or(std::string(fw::APP_ORIGIN) + "/index.html");
  page.origin = text_member(request, "origin").value_or(fw::APP_ORIGIN);
  std::string key = text_member(request, "key").value_or("valid");
  if (key == "valid") {
    page.key = m_app->invocation_key();
  } else if (key == "wrong") {
    page.key = m_app->invocation_key();
    page.key.back() = page.key.back() == 'A' ? 'B' : 'A';
  } else if (key != "none") {
    return fail(id, "key must be valid, wrong or none");
  }
  // The request comes from whatever page the webview shows now.
  (void)m_backend->navigate(page.webview_label, url);

  std::uint64_t seq = m_next_seq++;
  m_pending.insert(seq);
  std::string id_text = id ? compact(*id) : std::string("null");
  m_app->handle_page_request(std::move(page), [this, seq, id_text](bool ok, std::string json) {
    write_line("{\"id\":" + id_text + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":") + json + "}");
    m_pending.erase(seq);
    settle();
  });
}

void Harness::settle() {
  std::uint64_t oldest = m_pending.empty() ? m_next_seq : *m_pending.begin();
  // Waiters are kept in arrival order, so the ready ones are a prefix.
  while (!m_waiters.empty() && m_waiters.front().before <= oldest) {
    auto run = std::move(m_waiters.front().run);
    m_waiters.erase(m_waiters.begin());
    run();
  }
}

void Harness::end_of_input() {
  m_waiters.push_back({m_next_seq, [this] { m_app->exit(0); }});
  settle();
}

void Harness::op_config(const json::Value* id) {
  auto config = shell::build_compiled_config();
  if (!config) return fail(id, config.error());
  auto package = shell::build_package_info();
  if (!package) return fail(id, package.error());
  auto text = shell::config_json(*config, *package);
  if (!text) return fail(id, text.error().message);
  // The configuration object itself is the answer (an echoed id is its only addition).
  if (id == nullptr) return write_line(*text);
  write_line("{\"id\":" + compact(*id) + (text->size() > 2 ? "," : "") + text->substr(1));
}

void Harness::op_asset(const json::Value& request, const json::Value* id) {
  auto path = text_member(request, "path");
  if (!path) return fail(id, "asset needs a text path");
  auto config = shell::build_compiled_config();
  if (!config) return fail(id, config.error());
  // The application's own table when the context carries one, else the embedded table itself.
  const auto& assets = m_app->context().assets;
  fw::AssetTable embedded(assets::embedded_asset_data());
  fw::AssetServer server(assets ? *assets : embedded, shell::content_security_policy(config->security));
  auto text = fw::asset_response_json(server.serve(fw::AssetRequest{*path}));
  if (!text) return fail(id, text.error().message);
  if (id == nullptr) return write_line(*text);
  write_line("{\"id\":" + compact(*id) + (text->size() > 2 ? "," : "") + text->substr(1));
}

void Harness::op_windows(const json::Value* id) {
  std::string out = R"("ok":true,"windows":[)";
  bool first = true;
  for (const auto& label : m_backend->window_labels()) {
    auto window = m_backend->window(label);
    if (!window) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"label\":" + json_text(window->label) + ",\"title\":" + json_text(window->title);
    out += std::string(",\"minimized\":") + (window->minimized ? "true" : "false");
    out += std::string(",\"visible\":") + (window->visible ? "true" : "false");
    out += std::string(",\"focused\":") + (window->focused ? "true" : "false");
    out += ",\"webviews\":[";
    bool first_webview = true;
    for (const auto& w : window->webviews) {
      auto webview = m_backend->webview(w);
      if (!webview) continue;
      if (!first_webview) out += ',';
      first_webview = false;
      out += "{\"label\":" + json_text(webview->label) + ",\"url\":" + json_text(webview->url) + "}";
    }
    out += "]}";
  }
  out += "]";
  reply(id, std::move(out));
}

void Harness::op_window_open(const json::Value& request, const json::Value* id) {
  auto label = text_member(request, "label");
  auto url = text_member(request, "url");
  if (!label || !url) return fail(id, "window-open needs a text label and url");
  auto opened = m_backend->open_window(*label, *url);
  if (!opened) return fail(id, opened.error());
  reply(id, R"("ok":true)");
}

void Harness::op_window_set(const json::Value& request, const json::Value* id) {
  auto label = text_member(request, "label");
  if (!label) return fail(id, "window-set needs a text label");
  auto set = m_backend->set_window_flags(*label, bool_member(request, "minimized"), bool_member(request, "visible"),
                                         bool_member(request, "focused"));
  if (!set) return fail(id, set.error());
  reply(id, R"("ok":true)");
}

void Harness::op_records(const json::Value& request, const json::Value* id, bool evals) {
  auto label = text_member(request, "webview");
  if (!label) return fail(id, "a text webview label is needed");
  auto webview = m_backend->webview(*label);
  if (!webview) return fail(id, "no webview labelled " + *label);
  std::string out = "\"ok\":true,\"webview\":" + json_text(*label);
  if (evals) {
    out += ",\"evals\":[";
    for (std::size_t i = 0; i < webview->evals.size(); ++i) {
      if (i) out += ',';
      out += json_text(webview->evals[i]);
    }
  } else {
    out += ",\"events\":[";
    for (std::size_t i = 0; i < webview->events.size(); ++i) {
      if (i) out += ',';
      const auto& e = webview->events[i];
      out += "{\"name\":" + json_text(e.name) + ",\"payload\":" + (e.payload.empty() ? std::string("null") : e.payload) + "}";
    }
  }
  out += "]";
  reply(id, std::move(out));
}

}  // namespace vl::harness
