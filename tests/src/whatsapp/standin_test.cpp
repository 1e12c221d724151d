// The stand-in connector as a real process in an owned tree: it speaks the line protocol the host
// expects, and each misbehaviour mode does what the connector tests after this rely on.
#include "clock.hpp"
#include "event_checks.hpp"
#include "frames.hpp"
#include "threads.hpp"
#include "vl/whatsapp/pinned.hpp"
#include "vl/whatsapp/process_tree.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "standin.hpp"
#include "vl/json/reader.hpp"
#include "vl/os/fd.hpp"
#include "vl/test/processes.hpp"
#include "vl/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::whatsapp;
namespace standin = vl::whatsapp::standin;
using namespace std::chrono_literals;
using vl::json::Document;
using vl::whatsapp::standin::LineReader;

// A frame as the host writes it, with a payload of the test's choosing.
std::string frame_line(std::string_view id, std::string_view type, std::string_view payload = "{}") {
  // Builds the envelope with native_frame, replaces its payload with the parsed payload text, and
  // encodes it as one line ending in a line feed.
  Document frame = native_frame(id, type);
  EXPECT_TRUE(frame.set("/payload", vl::json::read_json(payload).value()));
  return encode_ndjson_frame(frame).value();
}

// Each test sets `control` flags before start(). start() spawns the program as an owned process
// tree, and TearDown ends any tree still running. No test may leave a child of the test process
// behind.
class StandIn : public ::testing::Test {
protected:
  // With SIGPIPE ignored, writing to a child that closed its input returns an error instead of
  // killing the test process.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // Exporting `control` into the environment before the spawn lets the child inherit the settings
  // made so far. A test may call start() again in the same fixture; `out` and `seen_ids` are reset
  // for the new process.
  void start(bool drain_stderr = true) {
    control.export_to_environment();
    auto spawned = spawn_owned_tree(bundle.program.string(), standin::arguments(bundle.script, data));
    ASSERT_TRUE(spawned) << spawned.error().message();
    tree = std::move(*spawned);
    // The stderr drain thread empties the pipe so the child cannot block on a full stderr;
    // FloodsWhenTold relies on it.
    if (drain_stderr) {
      ASSERT_TRUE(run_stderr_thread(std::move(tree.stderr_pipe)));
    }
    // Reads events line by line from the child's stdout; emplace replaces a reader left from an
    // earlier start.
    out.emplace(tree.stdout_pipe.get());
    seen_ids.clear();
  }

  void send(const std::string& bytes) { ASSERT_TRUE(vl::os::write_all(tree.stdin_pipe.get(), bytes)); }

  // The next event. Unless told otherwise, it must pass every check the host makes of an event
  // line without its state (envelope, payload record, field limits, the pinned HELLO values), and
  // come as an object with a fresh id.
  Document next_event(bool checked = true) {
    // The next line must come as a complete line, not as a timeout or end of output.
    auto r = out->next();
    EXPECT_EQ(r.status, LineReader::Status::line);
    if (checked) {
      auto event = read_checked_event(r.line);
      EXPECT_TRUE(event) << r.line;
    }
    auto doc = vl::json::read_json(r.line);
    EXPECT_TRUE(doc) << r.line;
    // Returns an empty Document when the line does not parse, so the caller's checks fail instead
    // of reading from an empty optional.
    if (!doc) return {};
    EXPECT_TRUE(doc->is_object());
    EXPECT_TRUE((*doc)["payload"].is_object());
    // insert().second is false when this process already sent the same id.
    EXPECT_TRUE(seen_ids.insert(std::string((*doc)["id"].as_string())).second) << "repeated id";
    return std::move(*doc);
  }
  std::string next_type() { return std::string(next_event()["type"].as_string()); }

  // Polls every 5 ms and returns the leader's raw wait status once it has exited. A timeout or an
  // error from try_wait_tree gives nullopt. An empty inner value means the leader is still
  // running.
  std::optional<int> wait_gone(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto status = try_wait_tree(tree);
      if (!status) return std::nullopt;
      if (*status) return *status;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

  void TearDown() override {
    // Terminates only a tree that was spawned (pid above 1) and not already reaped as gone.
    if (tree.leader_pid > 1 && !tree.group_gone) (void)terminate_tree(tree);
    EXPECT_TRUE(vl::test::children_of_self().empty());
  }

  vl::test::TempDir scratch;
  // The control folder and the installed bundle both live under `scratch`, so each test starts
  // with fresh settings and logs.
  standin::Control control{scratch.path() / "control"};
  // Laid out as in a bundle: the program where sidecars are looked for, the script in resources.
  standin::Install bundle = standin::install(scratch.path() / "bundle");
  // The app data root passed to the program; the erase test puts its session folder under it.
  fs::path data = scratch.path() / "data";
  OwnedProcessTree tree;
  std::optional<LineReader> out;
  std::set<std::string> seen_ids;
};

TEST_F(StandIn, SpeaksTheProtocolAndStopsOnShutdown) {
  start();
  // The HELLO carries the values the host pins (next_event checks them against the same table).
  Document hello = next_event();
  EXPECT_EQ(hello["type"], "HELLO");
  EXPECT_EQ(hello["payload"]["connectorVersion"], PINNED_CONNECTOR.connector_version);

  // It logs how it was started.
  auto starts = control.log_of("start");
  ASSERT_EQ(starts.size(), 1u);
  // pid and pgid both equal the leader's pid: the owned tree puts the leader at the head of its
  // own process group.
  EXPECT_EQ(starts[0]["pid"], static_cast<std::uint64_t>(tree.leader_pid));
  EXPECT_EQ(starts[0]["pgid"], static_cast<std::uint64_t>(tree.leader_pid));
  const auto args = standin::arguments(bundle.script, data);
  // argv holds one element ahead of the passed arguments, so the comparison starts at index 1.
  ASSERT_EQ(starts[0]["argv"].size(), args.size() + 1);
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(starts[0]["argv"][i + 1].as_string(), args[i]);
  EXPECT_EQ(starts[0]["cwd"].as_string(), fs::current_path().string());

  // START must answer with the states connecting and initial_sync, then SYNC_PROGRESS, then ready.
  // LIST_THREADS must give two threads, and a limit of 3 must give three messages. CANCEL_BATCH
  // must give a CONNECTOR_ERROR with code VL-WA-LOCAL-PROTOCOL.
  std::vector<std::string> frames = {
      frame_line("native_1_1", "START"),
      frame_line("native_1_2", "REFRESH"),
      frame_line("page-1", "LIST_THREADS"),
      frame_line("page-2", "GET_MESSAGES", R"({"limit":3,"threadId":"t9"})"),
      frame_line("page-3", "SEND_MESSAGE", R"({"body":"hi","threadId":"t9"})"),
      frame_line("page-4", "CANCEL_BATCH"),
  };
  send(frames[0]);
  for (const char* state : {"connecting", "initial_sync"}) {
    auto e = next_event();
    EXPECT_EQ(e["type"], "STATE_CHANGED");
    EXPECT_EQ(e["payload"]["state"], state);
  }
  EXPECT_EQ(next_type(), "SYNC_PROGRESS");
  EXPECT_EQ(next_event()["payload"]["state"], "ready");

  send(frames[1]);
  EXPECT_EQ(next_type(), "SYNC_PROGRESS");
  send(frames[2]);
  EXPECT_EQ(next_type(), "THREAD_UPSERTED");
  EXPECT_EQ(next_type(), "THREAD_UPSERTED");
  send(frames[3]);
  for (int i = 0; i < 3; ++i) {
    auto e = next_event();
    EXPECT_EQ(e["type"], "MESSAGE_UPSERTED");
    EXPECT_EQ(e["payload"]["threadId"], "t9");
  }
  send(frames[4]);
  auto status = next_event();
  EXPECT_EQ(status["type"], "SEND_STATUS");
  // The send status points back at the id of the SEND_MESSAGE frame, page-3, and is followed by
  // the outbound message itself.
  EXPECT_EQ(status["payload"]["clientRequestId"], "page-3");
  EXPECT_EQ(status["payload"]["status"], "sent");
  auto sent = next_event();
  EXPECT_EQ(sent["payload"]["direction"], "outbound");
  EXPECT_EQ(sent["payload"]["body"], "hi");
  send(frames[5]);
  auto error = next_event();
  EXPECT_EQ(error["type"], "CONNECTOR_ERROR");
  EXPECT_EQ(error["payload"]["code"], "VL-WA-LOCAL-PROTOCOL");

  send(frame_line("native_1_3", "SHUTDOWN"));
  // After SHUTDOWN, stdout must end within ten seconds and the process must exit with status 0.
  EXPECT_TRUE(out->ends_within(10s));
  auto exit_status = wait_gone();
  ASSERT_TRUE(exit_status);
  EXPECT_EQ(*exit_status, 0);

  // Every line it read, in order.
  frames.push_back(frame_line("native_1_3", "SHUTDOWN"));
  auto logged = control.log_of("frame");
  ASSERT_EQ(logged.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(std::string(logged[i]["line"].as_string()) + "\n", frames[i]);
}

TEST_F(StandIn, PairingSendsAQrWithinTheWindow) {
  // With a 5000 ms lifetime, expiresAt must lie in [before + 5000, after + 5000]. For example,
  // reads of 1000 and 1020 allow 6000 to 6020.
  control.set("qr-ttl-ms", "5000");
  start();
  ASSERT_EQ(next_type(), "HELLO");
  const std::uint64_t before = now_epoch_millis();
  send(frame_line("native_1_1", "BEGIN_PAIRING"));
  EXPECT_EQ(next_event()["payload"]["state"], "pairing");
  auto qr = next_event();
  const std::uint64_t after = now_epoch_millis();
  EXPECT_EQ(qr["type"], "QR_CHANGED");
  EXPECT_FALSE(qr["payload"]["qr"].as_string().empty());
  EXPECT_GE(qr["payload"]["expiresAt"].as_u64(), before + 5000);
  EXPECT_LE(qr["payload"]["expiresAt"].as_u64(), after + 5000);
}

TEST_F(StandIn, EraseRemovesTheSessionUnlessToldToKeepIt) {
  // Runs both passes in one fixture. The session folder is recreated each time, and keep-session
  // is cleared at the end of each pass so the flag holds only for its own pass.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep-session" : "erase");
    fs::create_directories(data / "whatsapp-auth" / "session-veloran" / "inner");
    if (keep) control.set("keep-session");
    start();
    ASSERT_EQ(next_type(), "HELLO");
    // Both frames in one write, as the erase sends them.
    send(frame_line("native_1_1", "DISCONNECT_AND_ERASE") + frame_line("native_1_2", "SHUTDOWN"));
    auto status = wait_gone();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // The session folder is gone only when it was not kept, and the folder above it is always left
    // in place.
    EXPECT_EQ(fs::exists(data / "whatsapp-auth" / "session-veloran"), keep);
    EXPECT_TRUE(fs::exists(data / "whatsapp-auth"));
    auto erase = control.log_of("erase");
    ASSERT_FALSE(erase.empty());
    // The last erase log entry records whether the folder was removed, which must be the opposite
    // of keep.
    EXPECT_EQ(erase.back()["removed"], !keep);
    control.clear("keep-session");
  }
}

TEST_F(StandIn, WrongPins) {
  // The HELLO still parses and names itself HELLO. Its connector version of 0.1.1 must make the
  // event check fail with the protocol code.
  control.set("wrong-pins");
  start();
  auto line = out->next();
  ASSERT_EQ(line.status, LineReader::Status::line);
  auto hello = vl::json::read_json(line.line);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["type"], "HELLO");
  EXPECT_EQ((*hello)["payload"]["connectorVersion"], "0.1.1");
  auto checked = read_checked_event(line.line);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), WhatsAppErrorCode::protocol);
}

TEST_F(StandIn, LateHello) {
  control.set("hello-delay-ms", "1500");
  start();
  // Waiting for the start log first makes the 200 ms window begin once the process is running,
  // well inside its 1500 ms delay.
  EXPECT_TRUE(control.wait_for_log("start"));
  EXPECT_EQ(out->next(200ms).status, LineReader::Status::timeout);
  EXPECT_EQ(next_type(), "HELLO");
}

// Raw bytes reach the host as they are: a line that is not UTF-8, CR LF, and a line longer than any
// frame may be.
TEST_F(StandIn, RawOutputInsteadOfHello) {
  // The text starts with non-UTF-8 bytes and CR LF, followed by a line of 1'048'577 bytes.
  std::string raw = "\xff\xfe not text\r\n";
  raw += std::string(1'048'577, 'a') + "\n";
  control.set("no-hello");
  control.set("raw-output", raw);
  start();
  std::string got;
  // Reads stdout directly rather than through LineReader so the bytes arrive exactly as written.
  char chunk[65536];
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < raw.size() && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::read(tree.stdout_pipe.get(), chunk, sizeof chunk);
    // End of output or a read error ends the loop early, and the comparison below then fails.
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  // Compared as a bool so a failure prints only the byte count, not a megabyte of text.
  EXPECT_TRUE(got == raw) << "got " << got.size() << " bytes";
  // The child marks in the control folder that it wrote the raw output.
  EXPECT_TRUE(control.read_file("raw-output.done")) << "written once";
}

TEST_F(StandIn, ExitStatusAfterShutdown) {
  control.set("exit-code", "1");
  start();
  ASSERT_EQ(next_type(), "HELLO");
  send(frame_line("native_1_1", "SHUTDOWN"));
  auto status = wait_gone();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  // Once the leader has exited with status 1 on its own, terminate_tree must report leader_failed.
  auto killed = terminate_tree(tree);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().failure, TreeFailure::leader_failed);
}

TEST_F(StandIn, SlowExit) {
  control.set("exit-delay-ms", "700");
  start();
  ASSERT_EQ(next_type(), "HELLO");
  send(frame_line("native_1_1", "SHUTDOWN"));
  // The exit is delayed 700 ms, so the process must still be running 200 ms after SHUTDOWN.
  EXPECT_FALSE(wait_gone(200ms)) << "still running within its delay";
  auto status = wait_gone();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST_F(StandIn, IgnoresShutdownEndOfInputAndSigterm) {
  control.set("ignore-shutdown");
  start();
  ASSERT_EQ(next_type(), "HELLO");
  send(frame_line("native_1_1", "SHUTDOWN"));
  // Assigning an empty handle closes the test's end of stdin, which gives the child end of input.
  tree.stdin_pipe = {};
  ASSERT_TRUE(control.wait_for_log("stdin-end"));
  ASSERT_EQ(::kill(tree.leader_pid, SIGTERM), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for three "ignored" entries: one for SHUTDOWN, one for end of input and one for SIGTERM.
  while (control.log_of("ignored").size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(control.log_of("ignored").size(), 3u);
  EXPECT_FALSE(wait_gone(200ms));
  // terminate_tree must still end the tree and report true. No "exit" log appears, because the
  // child never ran its own exit.
  auto killed = terminate_tree(tree);
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_TRUE(*killed);
  EXPECT_TRUE(control.log_of("exit").empty());
}

TEST_F(StandIn, ExitsAloneWhenTold) {
  start();
  ASSERT_EQ(next_type(), "HELLO");
  // Set after HELLO while the child runs, with no frame sent, so the child must notice the setting
  // by itself and exit with status 3.
  control.set("exit-alone", "3");
  auto status = wait_gone();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

// The grandchild holds the output after the leader exits, as a lingering browser would.
TEST_F(StandIn, GrandchildHoldsTheOutput) {
  control.set("grandchild");
  start();
  ASSERT_EQ(next_type(), "HELLO");
  auto pid_text = control.read_file("grandchild.pid");
  ASSERT_TRUE(pid_text);
  const pid_t grandchild = static_cast<pid_t>(std::stol(*pid_text));
  // The grandchild's pid, read from the control folder, must be in the tree's process group so
  // that terminating the group reaches it.
  EXPECT_EQ(::getpgid(grandchild), tree.process_group_id);

  send(frame_line("native_1_1", "SHUTDOWN"));
  ASSERT_TRUE(control.wait_for_log("exit"));
  // The leader has logged its exit, but stdout stays open while the grandchild holds it, and the
  // tree does not count as gone.
  EXPECT_FALSE(out->ends_within(300ms));
  EXPECT_FALSE(wait_gone(100ms));
  auto killed = terminate_tree(tree);
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_TRUE(*killed);
  // The leader's status was recorded as 0, so it had exited on its own before termination, and the
  // grandchild is dead afterwards.
  ASSERT_TRUE(tree.leader_status);
  EXPECT_EQ(*tree.leader_status, 0) << "the leader had exited by itself";
  EXPECT_FALSE(vl::test::process_alive(grandchild));
  // With the grandchild killed, stdout must now reach its end.
  EXPECT_TRUE(out->ends_within(5s));
}

TEST_F(StandIn, NeverReadsItsInput) {
  control.set("no-read");
  start();
  ASSERT_EQ(next_type(), "HELLO");
  // Non-blocking writes stop with EAGAIN once the pipe fills, instead of blocking the test
  // forever.
  ASSERT_EQ(::fcntl(tree.stdin_pipe.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string frame = frame_line("native_1_1", "REFRESH");
  std::size_t written = 0;
  for (;;) {
    ssize_t n = ::write(tree.stdin_pipe.get(), frame.data(), frame.size());
    if (n < 0) {
      EXPECT_EQ(errno, EAGAIN);
      break;
    }
    written += static_cast<std::size_t>(n);
    // Past 16 MiB accepted, the pipe is evidently being read, so the test stops.
    ASSERT_LT(written, std::size_t{16} << 20) << "someone reads the pipe";
  }
  // The child logged no frame at all.
  EXPECT_TRUE(control.log_of("frame").empty());
}

TEST_F(StandIn, StopsReadingWhenTold) {
  start();
  ASSERT_EQ(next_type(), "HELLO");
  send(frame_line("native_1_1", "REFRESH"));
  EXPECT_EQ(next_type(), "SYNC_PROGRESS");
  // Set between two frames: the first REFRESH was answered, and the second must get no event
  // within 300 ms and no frame log entry.
  control.set("stop-reading");
  send(frame_line("native_1_2", "REFRESH"));
  EXPECT_TRUE(control.wait_for_log("stopped-reading"));
  EXPECT_EQ(out->next(300ms).status, LineReader::Status::timeout);
  EXPECT_EQ(control.log_of("frame").size(), 1u);
}

TEST_F(StandIn, FloodsWhenTold) {
  // 4 << 20 is 4'194'304 bytes of stderr written before HELLO, with 50 SYNC_PROGRESS events after
  // it.
  control.set("flood-stderr", std::to_string(4 << 20));
  control.set("flood-events", "50");
  start();  // the drain takes the 4 MiB, or HELLO never comes
  ASSERT_EQ(next_type(), "HELLO");
  for (int i = 0; i < 50; ++i) ASSERT_EQ(next_type(), "SYNC_PROGRESS") << i;
}

TEST_F(StandIn, RefusesAMissingArgument) {
  control.export_to_environment();
  // The argument list lacks --browser-executable, which standin::arguments would supply.
  auto spawned = spawn_owned_tree(bundle.program.string(), {bundle.script.string(), "--app-data-root", data.string()});
  ASSERT_TRUE(spawned);
  tree = std::move(*spawned);
  // Reads stderr directly because no drain thread is started here.
  LineReader err(tree.stderr_pipe.get());
  auto line = err.next();
  ASSERT_EQ(line.status, LineReader::Status::line);
  EXPECT_NE(line.line.find("missing --browser-executable"), std::string::npos) << line.line;
  auto status = wait_gone();
  ASSERT_TRUE(status);
  // A missing argument must end the process with exit status 64.
  EXPECT_EQ(WEXITSTATUS(*status), 64);
}

}  // namespace
