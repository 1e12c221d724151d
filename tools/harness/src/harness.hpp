#pragma once
// The line protocol of vl-harness over a running application: requests are read by the main loop
// itself, as the real window's loop takes a page's messages, and handled one by one in arrival
// order; every answer and event is one JSON object on one line of standard output.
#include "vl/fw/app.hpp"
#include "vl/fw/headless.hpp"
#include "vl/json/value.hpp"
#include "vl/json/writer.hpp"
#include "vl/os/fd.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl::harness {

// A request line's members, each read as a value of its own, but for the arguments: their text
// goes on to the application as it stands, read there once.
class Request {
public:
  const json::Value* find(std::string_view key) const noexcept;
  // The arguments' text inside the line, when the request has them.
  std::optional<std::string_view> args;

private:
  friend class Harness;
  std::vector<std::pair<std::string, json::Document>> m_members;
};

class Harness {
public:
  // `out`: the descriptor the protocol's lines are written to.
  explicit Harness(int out) : m_out(out) {}

  // Wiring, before the application runs.
  void attach(fw::App& app, fw::HeadlessBackend& backend);
  void on_run_event(const fw::RunEvent& event);
  void on_page_event(const std::string& webview, const fw::HeadlessBackend::Event& event);

  // Main thread: one request line; then, at the end of input, the orderly exit.
  void handle_line(std::string line);
  void end_of_input();

  // Has the main loop read `fd` line by line, after the bytes a restart carried over, and handle
  // each line in order. Before the application runs.
  void start_reader(int fd, std::string carried);

  // Restart: stops reading, hands every byte read and not yet handled to the new image (a memory
  // file named in its environment) and puts the protocol back on descriptor 1.
  void prepare_relaunch(std::vector<std::string>& env);
  // In a restarted image, before any thread starts: the bytes the previous image carried over.
  static std::string take_carried();
  static constexpr const char* CARRY_VARIABLE = "VL_HARNESS_CARRY_FD";

private:
  void watch_input();
  // The loop's turn for input: reads what is there when `readable`, then handles one waiting line
  // (or the end of input); whether another waits.
  bool take_input(bool readable);
  void read_piece();
  // Queues every complete line in the kept buffer (whose bytes from `from` on are new), keeping
  // the rest.
  void take_lines(std::size_t from);
  bool handle_next();
  void hold_lines(bool hold);
  void write_line(std::string_view line);
  // One line made of these pieces (its newline included), written whole before any other.
  void write_pieces(std::initializer_list<std::string_view> pieces);
  // One answer line: the request's id first when it has one, then `members`.
  void reply(const json::Value* id, const std::function<void(json::ObjectWriter&)>& members);
  void fail(const json::Value* id, std::string_view message);

  // `line` holds the request's text; the arguments in it become the invocation's body.
  void op_invoke(const Request& request, std::string& line, const json::Value* id);
  void op_windows(const json::Value* id);
  void op_window_open(const Request& request, const json::Value* id);
  void op_window_set(const Request& request, const json::Value* id);
  void op_config(const json::Value* id);
  void op_asset(const Request& request, const json::Value* id);
  void op_records(const Request& request, const json::Value* id, bool evals);

  // Invocations not yet answered, by arrival number; waiters run once every invocation that
  // arrived before them has been answered.
  void settle();
  struct Waiter {
    std::uint64_t before;
    std::function<void()> run;
  };

  int m_out;
  std::mutex m_out_mutex;
  fw::App* m_app = nullptr;
  fw::HeadlessBackend* m_backend = nullptr;
  std::uint64_t m_next_seq = 0;
  std::set<std::uint64_t> m_pending;
  std::vector<Waiter> m_waiters;

  // Main thread: the input, lines read and not yet handled, and whether the exit has begun.
  int m_in = -1;
  std::string m_buffer;  // the line being read, kept between reads
  // The room the next read takes, once a large line has gone on in the buffer it was read into.
  std::size_t m_large_room = 0;
  std::deque<std::string> m_unhandled;
  bool m_exiting = false;
  bool m_holding = false;
  bool m_input_ended = false;  // every line is queued; the end of input waits its turn
  bool m_end_handled = false;
};

}  // namespace vl::harness
