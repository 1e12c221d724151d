#pragma once
// Starts the application as a child process and drives it: vl-harness with one JSON request a
// line in and one JSON answer or event a line out, or the product executable itself, which speaks
// no protocol (its standard input and output are pipes all the same). Every run gets folders of
// its own under one root: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and a private (0700)
// XDG_RUNTIME_DIR that exists before the application starts, so runs never share an instance
// socket (a run would hand over to another and end) and never fall back to a folder of the
// machine's. Only a test of the instance itself names another runtime folder.
#include "vl/json/value.hpp"
#include "vl/os/fd.hpp"
#include "vl/test/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace vl::test {

class HarnessClient {
public:
  struct Options {
    std::string program;  // vl-harness, or the product executable
    // The folder the run's homes are made in; a private temporary folder of the client's own when
    // empty (removed with the client).
    std::filesystem::path root{};
    // Variables to set or replace (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME included).
    // XDG_RUNTIME_DIR is set by `runtime_dir` alone.
    std::map<std::string, std::string> env{};
    std::vector<std::string> args{};  // after the program name
    bool capture_stderr = true;       // else the harness writes to our stderr
    // XDG_RUNTIME_DIR exactly as given: another run's runtime folder (a second launch of the same
    // instance) or any value (the instance's choice of folder). None: the run's own private folder.
    std::optional<std::string> runtime_dir = std::nullopt;
    // The program's working folder; empty keeps ours.
    std::filesystem::path working_dir{};
  };

  explicit HarnessClient(Options options);
  // Ends a harness still running (SIGKILL) and reaps it.
  ~HarnessClient();
  HarnessClient(const HarnessClient&) = delete;
  HarnessClient& operator=(const HarnessClient&) = delete;

  const std::filesystem::path& root() const noexcept { return m_root; }
  // The run's own private runtime folder (made whether or not the run uses it).
  std::filesystem::path runtime_dir() const { return m_root / "runtime"; }
  pid_t pid() const noexcept { return m_pid; }

  void send(const json::Value& request);
  // A request line exactly as given (for member orders a JSON value cannot keep).
  void send_raw(const std::string& request);
  // Exactly these bytes, no newline added: part of a line, or several lines in one write.
  void write_raw(std::string_view bytes);
  void close_stdin();

  // The next line of output, raw or as JSON; nothing when the output ended or the wait timed out.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The same line where it stands in the client's read buffer, which is kept between lines: valid
  // until the next read.
  std::optional<std::string_view> next_line_view(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // When the first byte of the line returned last was read (for a benchmark of the line's own
  // transfer).
  std::chrono::steady_clock::time_point line_began() const noexcept { return m_line_began; }
  std::optional<json::Document> next(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Skips events until the answer with this id arrives.
  json::Document answer(std::uint64_t id);
  // Sends an invocation and waits for its answer.
  json::Document invoke(const std::string& cmd, const json::Value& args, const std::string& webview = "main");
  json::Document invoke(const std::string& cmd, std::initializer_list<json::MemberInit> args = {},
                        const std::string& webview = "main");
  // The same with the arguments as raw JSON text.
  json::Document invoke_raw(const std::string& cmd, const std::string& args_text);
  // The same, the answer line returned as it stands and not read (valid until the next read), for
  // a caller that only needs to know how it went: a benchmark, which would otherwise measure the
  // reading of a large answer here as the application's cost. Nothing when the output ended.
  std::optional<std::string_view> invoke_raw_line(const std::string& cmd, std::string_view args_text);
  // The answer's value, for a caller that cannot go on after a refusal (a benchmark: nothing after
  // it would measure): a refusal is printed to standard error and ends the program.
  json::Document value_of(const std::string& cmd, const std::string& args_text);
  // From the webview labelled `webview`.
  json::Document invoke_raw_from(const std::string& cmd, const std::string& args_text, const std::string& webview);

  bool wait_ready();
  // Closes the input and waits for the process to end; its wait status.
  int wait_exit();
  // Waits at most `limit` for the process to end, its input left as it is: its wait status, or
  // nothing while it still runs.
  std::optional<int> wait_exit_for(std::chrono::milliseconds limit);

  // A transcript for a test that drives the harness as a tool would, sending whenever it likes:
  // the lines read here are kept in order. Waits until a kept line at `from` or later satisfies
  // `match` (reading more as needed); its index, or nothing when the output ended or timed out.
  std::optional<std::size_t> wait_line(const std::function<bool(const std::string&)>& match, std::size_t from = 0,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::optional<std::size_t> wait_exact(const std::string& line, std::size_t from = 0,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads every remaining line into the transcript until the output ends (or the wait times out).
  const std::vector<std::string>& read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const std::vector<std::string>& lines() const noexcept { return m_transcript; }
  // Sends `signal` to the process (while it has not been reaped).
  void signal(int signal);
  // Writes every line (from a thread of its own, so a harness that answers while it reads never
  // blocks on a full pipe), closes the input and reads every line until the output ends.
  // `before_close` runs once every request is written, while the harness still waits for input.
  std::vector<std::string> run_batch(const std::vector<std::string>& requests,
                                     const std::function<void()>& before_close = {});
  // What the harness wrote on stderr so far (when captured).
  std::string stderr_text();

private:
  // One line from these pieces, written without joining them first.
  void write_pieces(std::initializer_list<std::string_view> pieces);
  std::uint64_t send_invocation(const std::string& cmd, std::string_view args_text, const std::string& webview);

  std::unique_ptr<TempDir> m_owned_root;
  std::filesystem::path m_root;
  pid_t m_pid = -1;
  os::Fd m_stdin;
  os::Fd m_stdout;
  os::Fd m_stderr;
  bool m_exited = false;
  int m_status = -1;  // the wait status, once reaped
  std::uint64_t m_next_id = 0;
  // Output read and not yet returned, from m_start on; kept between lines, so that a large answer
  // is read into memory that is already there.
  std::string m_buffer;
  std::size_t m_start = 0;
  std::chrono::steady_clock::time_point m_line_began{};
  std::chrono::steady_clock::time_point m_last_read{};
  std::vector<std::string> m_transcript;
};

}  // namespace vl::test
