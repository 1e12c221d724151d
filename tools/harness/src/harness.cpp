#include "harness.hpp"

#include "vl/assets/embedded.hpp"
#include "vl/crypto/base64.hpp"
#include "vl/crypto/secret.hpp"
#include "vl/fw/assets/asset_json.hpp"
#include "vl/fw/assets/asset_server.hpp"
#include "vl/fw/ipc/limits.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/memory/pool.hpp"
#include "vl/os/fd.hpp"
#include "vl/shell/config/config_json.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <array>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vl::harness {
namespace {

// Request lines are bounded like page requests: the bridge's own body cap, widened by a third as
// base64 widens it, and room for the request around it.
constexpr std::size_t MAX_REQUEST_LINE = (fw::MAX_INVOKE_BODY_BYTES + 2) / 3 * 4 + 1024u * 1024u;
// And nested like them: the request around the arguments, and one level more, so that arguments
// nested past the bridge's bound reach the bridge and are refused there as a page's would be.
constexpr std::size_t MAX_REQUEST_DEPTH = fw::MAX_INVOKE_BODY_DEPTH + 2;
// How deep the members before an id may nest when a line that did not read is searched for its id:
// far past any request's bound, and about 1.5 MiB of the checker's memory at most.
constexpr std::size_t SALVAGE_DEPTH = std::size_t{1} << 16;

// The id of a request line that did not read as a whole (nested too deep, a value out of range, a
// syntax error after the id, a line past the cap): the top-level member "id", when its own text
// reads, something of the line follows it (an id at the very end may have been cut short) and the
// members before it are well formed. None is found in a line that is not an object, whose members
// before the id are broken, or whose id does not read.
//
// `fault` is where reading the whole line stopped, when the reader names the byte: everything
// before it read, so the id's member counts when it ends there at the latest, and an id past it
// (or inside an object that is still open there) does not. A fault that names no byte (a key
// repeated, nesting too deep, a line cut at the cap) leaves the line up to the id's end to be
// read again on its own, only the nesting bound set aside: an id after a member nested too deep
// is still the caller's. Only lines that did not read come here: a line taken is read once.
std::optional<json::Document> salvage_id(std::string_view line, std::optional<std::size_t> fault) {
  auto text = json::member_text(line, "id");
  if (!text) return std::nullopt;
  const auto id_end = static_cast<std::size_t>(text->data() + text->size() - line.data());
  if (id_end >= line.size()) return std::nullopt;
  if (fault) {
    if (id_end > *fault) return std::nullopt;
  } else {
    // Read to its very end, the part can only lack the rest of the object.
    auto part = json::check_json(line.substr(0, id_end), json::ReadOptions{.max_depth = SALVAGE_DEPTH});
    if (part || part.error().kind != json::ReadErrorKind::Syntax || part.error().offset != id_end) {
      return std::nullopt;
    }
  }
  auto id = json::read_json(*text);
  if (!id) return std::nullopt;
  return std::move(*id);
}

// The byte the reader found a line wrong at, when its error names one.
std::optional<std::size_t> fault_byte(const json::ReadError& error) {
  switch (error.kind) {
    case json::ReadErrorKind::Syntax:
    case json::ReadErrorKind::NumberOutOfRange:
    case json::ReadErrorKind::ByteOrderMark: return error.offset;
    case json::ReadErrorKind::TooLarge:
    case json::ReadErrorKind::DuplicateKey:
    case json::ReadErrorKind::TooDeep: break;
  }
  return std::nullopt;
}

// Never a line that is not JSON: texts not known to be UTF-8 go in with U+FFFD for what is not.
void write_text(json::ObjectWriter& w, std::string_view key, std::string_view text) {
  w.raw(key, json::quoted_whole(text));
}

// An event's payload is the JSON text the application emitted; none is null.
std::string_view payload_text(const std::string& payload) {
  return payload.empty() ? std::string_view("null") : std::string_view(payload);
}

// Requests are read in pieces of up to this much (and the input pipe widened to it): a large
// request line then costs a few dozen reads rather than hundreds.
constexpr std::size_t READ_PIECE_BYTES = 1u << 20;

const json::Value* member(const Request& request, std::string_view key) { return request.find(key); }

std::optional<std::string> text_member(const Request& request, std::string_view key) {
  const json::Value* v = member(request, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<bool> bool_member(const Request& request, std::string_view key) {
  const json::Value* v = member(request, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->as_bool();
}

void code_member(json::ObjectWriter& w, const std::optional<int>& code) {
  if (code) {
    w.integer("code", *code);
  } else {
    w.null("code");
  }
}

}  // namespace

const json::Value* Request::find(std::string_view key) const noexcept {
  for (const auto& [name, value] : m_members) {
    if (name == key) return &value;
  }
  return nullptr;
}

void Harness::attach(fw::App& app, fw::HeadlessBackend& backend) {
  m_app = &app;
  m_backend = &backend;
}

void Harness::write_line(std::string_view line) { write_pieces({line, "\n"}); }

void Harness::write_pieces(std::initializer_list<std::string_view> pieces) {
  // Straight from the buffers the pieces live in: a large answer is neither copied into a line of
  // its own nor passed through a stream's buffer.
  std::vector<iovec> parts;
  parts.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (!piece.empty()) parts.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  }
  std::lock_guard lock(m_out_mutex);
  std::size_t at = 0;
  while (at < parts.size()) {
    const ssize_t wrote =
        ::writev(m_out, parts.data() + at, static_cast<int>(std::min<std::size_t>(parts.size() - at, IOV_MAX)));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd writable{m_out, POLLOUT, 0};
        (void)::poll(&writable, 1, -1);
        continue;
      }
      return;  // the reader is gone: nothing is left to tell
    }
    auto left = static_cast<std::size_t>(wrote);
    while (at < parts.size() && left >= parts[at].iov_len) left -= parts[at++].iov_len;
    if (left != 0) {
      parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + left;
      parts[at].iov_len -= left;
    }
  }
}

void Harness::reply(const json::Value* id, const std::function<void(json::ObjectWriter&)>& members) {
  std::string line;
  json::ObjectWriter w(line);
  if (id != nullptr) w.value("id", *id);
  members(w);
  if (!w.finish()) line = R"({"ok":false,"error":"the answer could not be written"})";
  write_line(line);
}

void Harness::fail(const json::Value* id, std::string_view message) {
  reply(id, [&](json::ObjectWriter& w) {
    w.boolean("ok", false);
    write_text(w, "error", message);
  });
}

void Harness::on_run_event(const fw::RunEvent& event) {
  if (event.kind == fw::RunEvent::Kind::ExitRequested) m_exiting = true;
  std::string line;
  json::ObjectWriter w(line);
  switch (event.kind) {
    case fw::RunEvent::Kind::Ready: w.text("event", "ready"); break;
    case fw::RunEvent::Kind::ExitRequested:
      w.text("event", "exit-requested");
      code_member(w, event.code);
      break;
    case fw::RunEvent::Kind::Exit:
      w.text("event", "exit");
      code_member(w, event.code);
      break;
  }
  (void)w.finish();
  write_line(line);
}

void Harness::on_page_event(const std::string& webview, const fw::HeadlessBackend::Event& event) {
  std::string line;
  json::ObjectWriter w(line);
  w.text("event", "page-event");
  write_text(w, "webview", webview);
  write_text(w, "name", event.name);
  w.raw("payload", payload_text(event.payload));
  (void)w.finish();
  write_line(line);
}

void Harness::start_reader(int fd, std::string carried) {
  m_in = fd;
  // Whatever arrives is read in large pieces: a request line can be many megabytes, and a call per
  // byte would cost more than reading it as JSON. Nothing else reads this descriptor. Lines are
  // read straight into one buffer kept for the harness's life.
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(READ_PIECE_BYTES));  // a hint: not a pipe, or refused, is fine
  m_buffer = std::move(carried);
  take_lines(0);
  watch_input();
}

void Harness::watch_input() {
  m_backend->watch_input(m_in, [this](bool readable) { return take_input(readable); });
}

bool Harness::take_input(bool readable) {
  if (readable && !m_exiting && !m_holding && !m_input_ended) read_piece();
  return handle_next();
}

void Harness::read_piece() {
  // Only when the loop saw the descriptor readable: one read then does not block.
  const std::size_t had = m_buffer.size();
  if (m_buffer.capacity() < m_large_room) {
    // The large line's buffer went on with it; the next one is taken only now, when the
    // application has had time to give that one back (or an answer's), rather than a new buffer.
    std::string room = memory::take_text(m_large_room);
    room.assign(m_buffer);
    crypto::cleanse(m_buffer.data(), m_buffer.size());
    m_buffer = std::move(room);
  }
  m_buffer.resize_and_overwrite(had + READ_PIECE_BYTES, [](char*, std::size_t n) noexcept { return n; });
  const ssize_t got = ::read(m_in, m_buffer.data() + had, READ_PIECE_BYTES);
  const int error = errno;
  m_buffer.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got < 0 && (error == EINTR || error == EAGAIN)) return;
  if (got > 0) return take_lines(had);
  // The end of input (or a read that failed) takes its turn after every line before it; a last
  // line without its newline is a line.
  if (!m_buffer.empty()) m_unhandled.emplace_back(m_buffer);
  crypto::cleanse(m_buffer.data(), m_buffer.size());
  m_buffer.clear();
  m_input_ended = true;
}

void Harness::take_lines(std::size_t from) {
  std::string& line = m_buffer;
  for (;;) {
    const void* newline = std::memchr(line.data() + from, '\n', line.size() - from);
    if (newline == nullptr) {
      // A line past the cap keeps one byte more than the cap, so it is refused as too long; the
      // rest of it is dropped as it arrives.
      if (line.size() > MAX_REQUEST_LINE + 1) {
        crypto::cleanse(line.data() + MAX_REQUEST_LINE + 1, line.size() - MAX_REQUEST_LINE - 1);
        line.resize(MAX_REQUEST_LINE + 1);
      }
      return;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(newline) - line.data());
    const std::size_t length = std::min(end, MAX_REQUEST_LINE + 1);
    if (length >= memory::KEPT_MIN_BYTES) {
      // A large line is handed on in the buffer it was read into: it is neither copied nor wiped
      // here. What followed it goes on in a buffer of its own size and is wiped where it was; the
      // next read takes a buffer with room for another line as large (see read_piece).
      std::string next(line, end + 1);
      m_large_room = std::max(m_large_room, length + READ_PIECE_BYTES);
      crypto::cleanse(line.data() + length, line.size() - length);
      line.resize(length);
      m_unhandled.push_back(std::move(line));
      line = std::move(next);
      from = 0;
      continue;
    }
    // Handed on at its own size; the buffer stays with the harness.
    if (end != 0) m_unhandled.emplace_back(line.data(), length);
    // The next line's first bytes move to the front, and nothing of the line handed on stays
    // behind in the kept buffer (a request can carry a passphrase).
    const std::size_t size = line.size();
    const std::size_t rest = size - end - 1;
    std::memmove(line.data(), line.data() + end + 1, rest);
    crypto::cleanse(line.data() + rest, size - rest);
    line.resize(rest);
    from = 0;
  }
}

void Harness::hold_lines(bool hold) {
  m_holding = hold;
  // Held, the descriptor is not watched (what arrives stays in it for whichever image answers);
  // released, every line that waited gets its turn again, in order.
  if (hold) {
    m_backend->watch_input(-1, nullptr);
  } else if (!m_exiting) {
    watch_input();
  }
}

bool Harness::handle_next() {
  // Once the exit has begun, lines are no longer handled here: a restarted image answers them.
  if (m_exiting || m_holding) {
    m_backend->watch_input(-1, nullptr);
    return false;
  }
  if (m_unhandled.empty()) {
    if (!m_input_ended) return false;
    m_backend->watch_input(-1, nullptr);
    if (!m_end_handled) {
      m_end_handled = true;
      end_of_input();
    }
    return false;
  }
  std::string line = std::move(m_unhandled.front());
  m_unhandled.pop_front();
  handle_line(std::move(line));
  // The next line waits for the work this one posted, as a line read anew would.
  return !m_unhandled.empty() || (m_input_ended && !m_end_handled);
}

void Harness::prepare_relaunch(std::vector<std::string>& env) {
  m_backend->watch_input(-1, nullptr);
  // Lines read and not handled, then the part of a line read so far; what is still unread stays
  // in the descriptor the new image reads next.
  std::string carry;
  for (const auto& line : m_unhandled) carry += line + "\n";
  carry += m_buffer;
  // Inherited across the exec (no close-on-exec) and named in the new image's environment.
  int fd = ::memfd_create("vl-harness-carry", 0);
  if (fd >= 0 && os::write_all(fd, carry) && ::lseek(fd, 0, SEEK_SET) == 0) {
    env.push_back(std::string(CARRY_VARIABLE) + "=" + std::to_string(fd));
  }
  // The protocol goes back on descriptor 1, where the new image looks for it.
  std::lock_guard lock(m_out_mutex);
  ::dup2(m_out, 1);
}

std::string Harness::take_carried() {
  const char* named = std::getenv(CARRY_VARIABLE);
  if (named == nullptr) return {};
  std::string carried;
  char* end = nullptr;
  long fd = std::strtol(named, &end, 10);
  if (end != named && *end == '\0' && fd > 2 && fd < INT32_MAX) {
    os::Fd owned(static_cast<int>(fd));
    std::vector<std::uint8_t> chunk(1 << 16);
    for (;;) {
      auto got = os::read_some(owned.get(), chunk);
      if (!got || *got == 0) break;
      carried.append(reinterpret_cast<const char*>(chunk.data()), *got);
    }
  }
  ::unsetenv(CARRY_VARIABLE);
  return carried;
}

void Harness::handle_line(std::string line) {
  if (line.size() > MAX_REQUEST_LINE) {
    // The line was kept only up to the cap: its id still counts when it stands before the cut.
    auto id = salvage_id(line, std::nullopt);
    return fail(id ? &*id : nullptr, "request line too long");
  }
  // The whole line is checked as the reader would read it, but only its small members are read
  // into values: the arguments, however large, are passed on as they stand.
  const json::ReadOptions options{.max_depth = MAX_REQUEST_DEPTH};
  auto checked = json::check_json(line, options);
  if (!checked) {
    auto id = salvage_id(line, fault_byte(checked.error()));
    return fail(id ? &*id : nullptr, "invalid request: " + checked.error().message);
  }
  if (!checked->is_object) return fail(nullptr, "invalid request: not an object");
  Request request;
  for (json::MemberText& part : checked->members) {
    if (part.key == "args") {
      request.args = part.value;
      continue;
    }
    auto value = json::read_json(part.value, options);
    if (!value) return fail(nullptr, "invalid request: " + value.error().message);
    request.m_members.emplace_back(std::move(part.key), std::move(*value));
  }
  const json::Value* id = member(request, "id");
  auto op = text_member(request, "op");
  if (!op) return fail(id, "invalid request: no op");

  if (*op == "invoke") return op_invoke(request, line, id);
  if (*op == "windows") return op_windows(id);
  if (*op == "window-open") return op_window_open(request, id);
  if (*op == "window-set") return op_window_set(request, id);
  if (*op == "evals") return op_records(request, id, true);
  if (*op == "events") return op_records(request, id, false);
  if (*op == "asset") return op_asset(request, id);
  if (*op == "config") return op_config(id);
  if (*op == "sync") {
    m_waiters.push_back(
        {m_next_seq, [this, id = id ? std::optional<json::Document>(json::Document::copy_of(*id)) : std::nullopt] {
           reply(id ? &*id : nullptr, [](json::ObjectWriter& w) { w.text("op", "sync").boolean("ok", true); });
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

void Harness::op_invoke(const Request& request, std::string& line, const json::Value* id) {
  fw::PageRequest page;
  // A page can send a name that is not UTF-8 (a percent-escaped address decodes to any bytes),
  // which a JSON text cannot carry: "cmdBytes" gives the name as base64 instead of "cmd".
  if (const json::Value* raw_cmd = member(request, "cmdBytes")) {
    auto decoded = raw_cmd->is_string() ? crypto::decode_base64_text(raw_cmd->as_string()) : std::nullopt;
    if (!decoded) return fail(id, "cmdBytes must be base64 text");
    page.command = std::move(*decoded);
  } else {
    auto cmd = text_member(request, "cmd");
    if (!cmd) return fail(id, "invoke needs a text cmd");
    page.command = *cmd;
  }
  if (const json::Value* bytes = member(request, "bytes")) {
    if (!bytes->is_string()) return fail(id, "bytes must be base64 text");
    auto raw = crypto::decode_base64_text(bytes->as_string());
    if (!raw) return fail(id, "bytes must be base64 text");
    page.body_kind = fw::BodyKind::Bytes;
    page.body = std::move(*raw);
  } else if (request.args) {
    // The arguments go on as the request wrote them: a large argument is neither read into a
    // value of the harness's own nor written anew nor copied into fresh memory (the application
    // reads the body once). The line's own buffer becomes the body.
    const auto offset = static_cast<std::size_t>(request.args->data() - line.data());
    const std::size_t size = request.args->size();
    std::memmove(line.data(), line.data() + offset, size);
    crypto::cleanse(line.data() + size, line.size() - size);  // the body is wiped only over its size
    line.resize(size);
    page.body = std::move(line);
  } else {
    page.body = "{}";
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
  // The answer's id is the request's, or null; its value or error is the exact text answered.
  json::Document id_value = id ? json::Document::copy_of(*id) : json::Document();
  // Lines after a restart request belong to the restarted image: they wait until the request is
  // answered, and are handled here only if it was refused.
  const bool restart = page.command == "plugin:process|restart";
  if (restart) hold_lines(true);
  m_app->handle_page_request(std::move(page),
                             [this, seq, id_value = std::move(id_value), restart](bool ok, std::string json) {
                               // {"id":ID,"ok":B,"value":V} (or "error"), the answer's text written from its own
                               // buffer.
                               std::string head = R"({"id":)";
                               if (json::write_compact_json(id_value, head)) {
                                 head += ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)";
                                 write_pieces({head, json, "}\n"});
                                 // Written: a large answer's buffer is wiped and kept for the next large line or
                                 // answer.
                                 memory::keep_text(std::move(json));
                               } else {
                                 write_line(R"({"ok":false,"error":"the answer could not be written"})");
                               }
                               m_pending.erase(seq);
                               if (restart && !ok) hold_lines(false);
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
  if (m_exiting) return;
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
  reply(id, [&](json::ObjectWriter& w) { w.members_of(*text); });
}

void Harness::op_asset(const Request& request, const json::Value* id) {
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
  reply(id, [&](json::ObjectWriter& w) { w.members_of(*text); });
}

void Harness::op_windows(const json::Value* id) {
  // Windows in label order, each with its webviews.
  auto windows = [this](std::string& out) {
    out.push_back('[');
    bool first = true;
    for (const auto& label : m_backend->window_labels()) {
      auto window = m_backend->window(label);
      if (!window) continue;
      if (!first) out.push_back(',');
      first = false;
      json::ObjectWriter w(out);
      write_text(w, "label", window->label);
      write_text(w, "title", window->title);
      w.boolean("minimized", window->minimized).boolean("visible", window->visible).boolean("focused", window->focused);
      w.nested("webviews", [this, &window](std::string& list) {
        list.push_back('[');
        bool first_webview = true;
        for (const auto& webview_label : window->webviews) {
          auto webview = m_backend->webview(webview_label);
          if (!webview) continue;
          if (!first_webview) list.push_back(',');
          first_webview = false;
          json::ObjectWriter item(list);
          write_text(item, "label", webview->label);
          write_text(item, "url", webview->url);
          if (!item.finish()) return false;
        }
        list.push_back(']');
        return true;
      });
      if (!w.finish()) return false;
    }
    out.push_back(']');
    return true;
  };
  reply(id, [&](json::ObjectWriter& w) { w.boolean("ok", true).nested("windows", windows); });
}

void Harness::op_window_open(const Request& request, const json::Value* id) {
  auto label = text_member(request, "label");
  auto url = text_member(request, "url");
  if (!label || !url) return fail(id, "window-open needs a text label and url");
  auto opened = m_backend->open_window(*label, *url);
  if (!opened) return fail(id, opened.error());
  reply(id, [](json::ObjectWriter& w) { w.boolean("ok", true); });
}

void Harness::op_window_set(const Request& request, const json::Value* id) {
  auto label = text_member(request, "label");
  if (!label) return fail(id, "window-set needs a text label");
  auto set = m_backend->set_window_flags(*label, bool_member(request, "minimized"), bool_member(request, "visible"),
                                         bool_member(request, "focused"));
  if (!set) return fail(id, set.error());
  reply(id, [](json::ObjectWriter& w) { w.boolean("ok", true); });
}

void Harness::op_records(const Request& request, const json::Value* id, bool evals) {
  auto label = text_member(request, "webview");
  if (!label) return fail(id, "a text webview label is needed");
  auto webview = m_backend->webview(*label);
  if (!webview) return fail(id, "no webview labelled " + *label);
  // The scripts evaluated, or the events emitted, in their order.
  auto records = [&webview, evals](std::string& out) {
    out.push_back('[');
    const std::size_t count = evals ? webview->evals.size() : webview->events.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) out.push_back(',');
      if (evals) {
        out.append(json::quoted_whole(webview->evals[i]));
        continue;
      }
      json::ObjectWriter w(out);
      write_text(w, "name", webview->events[i].name);
      w.raw("payload", payload_text(webview->events[i].payload));
      if (!w.finish()) return false;
    }
    out.push_back(']');
    return true;
  };
  reply(id, [&](json::ObjectWriter& w) {
    w.boolean("ok", true);
    write_text(w, "webview", *label);
    w.nested(evals ? "evals" : "events", records);
  });
}

}  // namespace vl::harness
