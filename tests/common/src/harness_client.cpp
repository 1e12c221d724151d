/*
 * Drives a harness program over its standard input and output, one JSON text per line. The
 * constructor gives the child a private root (home, data, config, cache and a 0700 runtime folder)
 * through XDG variables and keeps the pipe ends. Requests leave through writev, so a line's pieces
 * go out without being joined first. Every read goes through one kept buffer in next_line_view;
 * next, answer, invoke, wait_line and run_batch all build on it. Lines that wait_line reads are
 * kept in a transcript, while next and answer throw away the lines they pass over. Once the child
 * is reaped, its status is cached, so later waits and the destructor do not wait on it again.
 */
#include "vl/test/harness_client.hpp"

#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/os/spawn.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vl::test {

namespace {

// An answer line holds what the application answered inside the harness's own object; its deepest
// (an artifact of the deepest payload the bridge takes, 131 levels in all) is far from this.
constexpr std::size_t ANSWER_MAX_DEPTH = 256;

// Output is read in pieces of up to this much (and the pipe widened to it).
constexpr std::size_t READ_PIECE_BYTES = 1u << 20;

}  // namespace

// With no root given, a TempDir owned by the client holds everything and is removed along with it.
HarnessClient::HarnessClient(Options options) {
  if (options.root.empty()) {
    m_owned_root = std::make_unique<TempDir>("vl-harness");
    m_root = m_owned_root->path();
  } else {
    m_root = options.root;
  }
  const std::filesystem::path runtime = m_root / "runtime";
  std::filesystem::create_directories(m_root);
  // An existing runtime folder is accepted, and the chmod then forces 0700 whatever mode it had.
  if (::mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make the runtime folder");
  if (::chmod(runtime.c_str(), 0700) != 0) throw std::runtime_error("cannot make the runtime folder private");

  std::map<std::string, std::string> env = {{"HOME", (m_root / "home").string()},
                                            {"XDG_DATA_HOME", (m_root / "data").string()},
                                            {"XDG_CONFIG_HOME", (m_root / "config").string()},
                                            {"XDG_CACHE_HOME", (m_root / "cache").string()}};
  // Entries from options.env are applied after the defaults, so they override HOME and the XDG
  // folders.
  for (auto& [name, value] : options.env) env[name] = std::move(value);
  // Set after the overrides, so only options.runtime_dir can change this variable, not
  // options.env.
  env["XDG_RUNTIME_DIR"] = options.runtime_dir.value_or(runtime.string());
  // Only HOME is created here; the data, config and cache folders are left for the program to
  // make.
  std::filesystem::create_directories(env["HOME"]);

  os::SpawnRequest request;
  request.program = options.program;
  request.argv = {options.program};
  request.argv.insert(request.argv.end(), options.args.begin(), options.args.end());
  request.env = os::inherited_environment(std::vector<std::pair<std::string, std::string>>(env.begin(), env.end()));
  // Without capture_stderr, m_stderr stays empty and stderr_text answers "".
  request.stdio = {os::Stdio::Pipe, os::Stdio::Pipe, options.capture_stderr ? os::Stdio::Pipe : os::Stdio::Inherit};
  request.working_dir = options.working_dir;
  auto child = os::spawn(request);
  if (!child) throw std::runtime_error("could not start the harness: " + child.error().message());
  m_pid = child->pid;
  m_stdin = std::move(child->in);
  m_stdout = std::move(child->out);
  m_stderr = std::move(child->err);
  // Fewer, larger transfers for large lines both ways; a refusal leaves the pipes as they were.
  for (const os::Fd* pipe : {&m_stdin, &m_stdout}) {
    if (*pipe) (void)::fcntl(pipe->get(), F_SETPIPE_SZ, static_cast<int>(READ_PIECE_BYTES));
  }
}

// Standard input is closed first so the child sees end of input; a child not yet reaped is then
// killed and reaped.
HarnessClient::~HarnessClient() {
  close_stdin();
  if (m_pid > 0 && !m_exited) {
    ::kill(m_pid, SIGKILL);
    (void)os::wait_pid(m_pid);
  }
}

// value() throws when the request cannot be encoded.
void HarnessClient::send(const json::Value& request) { send_raw(json::encode_json_value(request).value()); }

void HarnessClient::send_raw(const std::string& request) { write_pieces({request, "\n"}); }

void HarnessClient::write_raw(std::string_view bytes) {
  if (!os::write_all(m_stdin.get(), bytes)) throw std::runtime_error("harness input closed");
}

void HarnessClient::write_pieces(std::initializer_list<std::string_view> pieces) {
  std::vector<iovec> parts;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) parts.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  }
  // writev may write only part of the pieces. For example, with pieces of 10 and 1 bytes and a
  // first write of 7, the first piece is cut to its last 3 bytes. A second write of 4 then uses up
  // both pieces, so `at` reaches 2 and the loop ends.
  std::size_t at = 0;
  while (at < parts.size()) {
    const ssize_t wrote = ::writev(m_stdin.get(), parts.data() + at, static_cast<int>(parts.size() - at));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throw std::runtime_error("harness input closed");
    auto left = static_cast<std::size_t>(wrote);
    while (at < parts.size() && left >= parts[at].iov_len) left -= parts[at++].iov_len;
    if (left != 0) {
      parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + left;
      parts[at].iov_len -= left;
    }
  }
}

void HarnessClient::close_stdin() { (void)m_stdin.close(); }

std::optional<std::string> HarnessClient::next_line(std::chrono::milliseconds timeout) {
  auto line = next_line_view(timeout);
  if (!line) return std::nullopt;
  return std::string(*line);
}

// The view answered stays valid only until the next read, because this call moves the buffer's
// remaining bytes to the front.
std::optional<std::string_view> HarnessClient::next_line_view(std::chrono::milliseconds timeout) {
  // The line returned last is given up: what follows it moves to the front of the buffer.
  if (m_start != 0) {
    const std::size_t rest = m_buffer.size() - m_start;
    std::memmove(m_buffer.data(), m_buffer.data() + m_start, rest);
    m_buffer.resize(rest);
    m_start = 0;
    // Leftover bytes arrived with the last read, so that read's time is also when the next line
    // began.
    if (rest != 0) m_line_began = m_last_read;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only what arrived since the last look is searched, so a long line costs its length once.
  std::size_t searched = 0;
  for (;;) {
    const auto newline = m_buffer.find('\n', searched);
    searched = m_buffer.size();
    if (newline != std::string::npos) {
      m_start = newline + 1;
      return std::string_view(m_buffer.data(), newline);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{m_stdout.get(), POLLIN, 0};
    // A timeout, EINTR or a poll error goes back to the deadline check, which ends the wait.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    // Read straight into the kept buffer.
    const std::size_t had = m_buffer.size();
    // Grows the buffer without zero-filling it; the resize after the read cuts it back to the
    // bytes actually read.
    m_buffer.resize_and_overwrite(had + READ_PIECE_BYTES, [](char*, std::size_t n) noexcept { return n; });
    auto n = os::read_some(m_stdout.get(),
                           std::span(reinterpret_cast<std::uint8_t*>(m_buffer.data() + had), READ_PIECE_BYTES));
    m_buffer.resize(had + (n ? *n : 0));
    // On end of output or a read error, an unfinished last line stays in the buffer, where
    // run_batch picks it up.
    if (!n || *n == 0) return std::nullopt;
    m_last_read = std::chrono::steady_clock::now();
    if (had == 0) m_line_began = m_last_read;
  }
}

std::optional<json::Document> HarnessClient::next(std::chrono::milliseconds timeout) {
  auto line = next_line(timeout);
  if (!line) return std::nullopt;
  // Nesting is capped at ANSWER_MAX_DEPTH; a line that does not parse throws, and the line is
  // quoted in the message.
  auto parsed = json::read_json(*line, json::ReadOptions{.max_depth = ANSWER_MAX_DEPTH});
  if (!parsed) throw std::runtime_error("harness printed a line that is not JSON: " + *line);
  return std::move(*parsed);
}

json::Document HarnessClient::answer(std::uint64_t id) {
  for (;;) {
    auto line = next();
    if (!line) throw std::runtime_error("harness ended before answering " + std::to_string(id) + ": " + stderr_text());
    // Events and answers to other ids are thrown away while waiting for this one.
    if (json::get_u64((*line)["id"]) == id) return std::move(*line);
  }
}

json::Document HarnessClient::invoke(const std::string& cmd, const json::Value& args, const std::string& webview) {
  const std::uint64_t id = ++m_next_id;
  json::Document request = json::object({{"op", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}});
  // The webview member is left out for "main".
  if (webview != "main") request.set("/webview", webview);
  send(request);
  return answer(id);
}

json::Document HarnessClient::invoke(const std::string& cmd, std::initializer_list<json::MemberInit> args,
                                     const std::string& webview) {
  return invoke(cmd, json::object(args), webview);
}

json::Document HarnessClient::invoke_raw(const std::string& cmd, const std::string& args_text) {
  return invoke_raw_from(cmd, args_text, "main");
}

json::Document HarnessClient::invoke_raw_from(const std::string& cmd, const std::string& args_text,
                                              const std::string& webview) {
  return answer(send_invocation(cmd, args_text, webview));
}

std::uint64_t HarnessClient::send_invocation(const std::string& cmd, std::string_view args_text,
                                             const std::string& webview) {
  const std::uint64_t id = ++m_next_id;
  // Built by hand, so args_text goes out exactly as given, even when it is not valid JSON. A
  // webview member is always included.
  std::string head = R"({"op":"invoke","id":)" + std::to_string(id) + R"(,"cmd":)";
  if (!json::append_json_string(head, cmd)) throw std::runtime_error("command name is not UTF-8");
  head += R"(,"webview":)";
  if (!json::append_json_string(head, webview)) throw std::runtime_error("webview label is not UTF-8");
  head += R"(,"args":)";
  write_pieces({head, args_text, "}\n"});
  return id;
}

std::optional<std::string_view> HarnessClient::invoke_raw_line(const std::string& cmd, std::string_view args_text) {
  // The comma after the id keeps id 1 from matching a line that starts with id 10.
  const std::string prefix = R"({"id":)" + std::to_string(send_invocation(cmd, args_text, "main")) + ",";
  for (;;) {
    auto line = next_line_view();
    // Answers a view that is valid until the next read, or nullopt at timeout or end of output. It
    // relies on answer lines starting with their id member.
    if (!line || line->starts_with(prefix)) return line;
  }
}

json::Document HarnessClient::value_of(const std::string& cmd, const std::string& args_text) {
  json::Document answer = invoke_raw(cmd, args_text);
  // A refused command aborts the whole test process after the answer is printed to stderr.
  if (!(answer["ok"] == true)) {
    const auto text = json::encode_json_value(answer);
    std::fprintf(stderr, "%s refused: %s\n", cmd.c_str(), text ? text->c_str() : "(unwritable answer)");
    std::abort();
  }
  // share ties the returned value to the answer document it came from.
  return answer.share(answer["value"]);
}

bool HarnessClient::wait_ready() {
  for (;;) {
    auto line = next();
    if (!line) return false;
    // Lines read before the ready event are discarded, and end of output or a timeout answers
    // false.
    if ((*line)["event"].as_string() == "ready") return true;
  }
}

int HarnessClient::wait_exit() {
  // Closing input first lets a harness that reads until end of input finish; a failed wait records
  // -1.
  close_stdin();
  if (m_exited) return m_status;
  auto status = os::wait_pid(m_pid);
  m_exited = true;
  m_status = status ? *status : -1;
  return m_status;
}

std::optional<int> HarnessClient::wait_exit_for(std::chrono::milliseconds limit) {
  if (m_exited) return m_status;
  // A descriptor of the process becomes readable when it ends, so the wait costs no polling.
  const os::Fd process(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
  if (!process) throw std::runtime_error("cannot watch the harness process: " + os::last_error().message());
  pollfd pfd{process.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  auto status = os::wait_pid(m_pid);
  if (!status) throw std::runtime_error("cannot reap the harness: " + status.error().message());
  m_exited = true;
  m_status = *status;
  return m_status;
}

std::optional<std::size_t> HarnessClient::wait_line(const std::function<bool(const std::string&)>& match,
                                                    std::size_t from, std::chrono::milliseconds timeout) {
  // Lines already in the transcript are searched first, starting at `from`.
  for (std::size_t i = from; i < m_transcript.size(); ++i) {
    if (match(m_transcript[i])) return i;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = next_line(left);
    if (!line) return std::nullopt;
    m_transcript.push_back(std::move(*line));
    // New lines are always kept, but those whose index is below `from` are never tested.
    if (m_transcript.size() > from && match(m_transcript.back())) return m_transcript.size() - 1;
  }
}

std::optional<std::size_t> HarnessClient::wait_exact(const std::string& line, std::size_t from,
                                                     std::chrono::milliseconds timeout) {
  return wait_line([&line](const std::string& l) { return l == line; }, from, timeout);
}

const std::vector<std::string>& HarnessClient::read_to_end(std::chrono::milliseconds timeout) {
  (void)wait_line([](const std::string&) { return false; }, m_transcript.size(), timeout);
  return m_transcript;
}

void HarnessClient::signal(int signal) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent after
  // that.
  if (m_pid > 0 && !m_exited) ::kill(m_pid, signal);
}

std::vector<std::string> HarnessClient::run_batch(const std::vector<std::string>& requests,
                                                  const std::function<void()>& before_close) {
  // The input end moves into the thread and closes when the thread returns; the child sees end of
  // input after before_close has run.
  std::thread writer([fd = std::move(m_stdin), &requests, &before_close]() mutable {
    for (const auto& line : requests) {
      if (!os::write_all(fd.get(), line + "\n")) return;
    }
    if (before_close) before_close();
  });
  std::vector<std::string> lines;
  while (auto line = next_line(std::chrono::minutes(10))) lines.push_back(std::move(*line));
  // An unterminated last line is still returned, and the buffer is emptied for later reads.
  if (m_buffer.size() > m_start) lines.push_back(m_buffer.substr(m_start));
  m_buffer.clear();
  m_start = 0;
  writer.join();
  return lines;
}

std::string HarnessClient::stderr_text() {
  std::string text;
  if (!m_stderr) return text;
  const int flags = ::fcntl(m_stderr.get(), F_GETFL);
  ::fcntl(m_stderr.get(), F_SETFL, flags | O_NONBLOCK);
  std::uint8_t chunk[4096];
  for (;;) {
    auto n = os::read_some(m_stderr.get(), chunk);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(chunk), *n);
  }
  return text;
}

}  // namespace vl::test
