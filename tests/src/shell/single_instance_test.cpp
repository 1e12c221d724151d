// One instance per user, with real processes: a second launch (vl-harness, or the product
// executable itself) hands over to the running instance and ends with status 0 before its setup,
// and the running one brings its main window forward and does nothing else. A killed instance's
// socket is taken over; a stalled instance whose queue is full is waited for, never started beside;
// a silent peer, an oversized or malformed line and a peer of another user change nothing; a
// restarted image listens again. Each case runs in a runtime folder of its own.
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/os/fd.hpp"
#include "vl/os/local_socket.hpp"
#include "vl/os/spawn.hpp"
#include "vl/test/harness_client.hpp"
#include "vl/test/processes.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view IDENTIFIER = VL_TEST_IDENTIFIER;
using vl::test::OTHER_UID;

fs::path socket_in(const fs::path& runtime) { return runtime / (std::string(IDENTIFIER) + ".sock"); }

std::unique_ptr<HarnessClient> start_harness(std::optional<fs::path> runtime = std::nullopt) {
  HarnessClient::Options options{.program = VL_HARNESS_PATH};
  if (runtime) options.runtime_dir = runtime->string();
  auto client = std::make_unique<HarnessClient>(std::move(options));
  if (!client->wait_ready()) throw std::runtime_error("the harness never became ready: " + client->stderr_text());
  return client;
}

// Sends an op with a fresh id and waits for its answer.
json::Document request(HarnessClient& client, json::Document op) {
  static std::uint64_t next = 1000000;
  const std::uint64_t id = ++next;
  op.set("/id", id);
  client.send(op);
  return client.answer(id);
}

struct MainWindow {
  bool minimized = false;
  bool visible = false;
  bool focused = false;
  std::size_t windows = 0;
};

MainWindow main_window(HarnessClient& client) {
  auto answer = request(client, json::object({{"op", "windows"}}));
  MainWindow state;
  for (const auto& window : answer["windows"].items()) {
    ++state.windows;
    if (window["label"].as_string() != "main") continue;
    state.minimized = window["minimized"].as_bool();
    state.visible = window["visible"].as_bool();
    state.focused = window["focused"].as_bool();
  }
  return state;
}

void put_main_away(HarnessClient& client) {
  auto set = request(
      client,
      json::object(
          {{"op", "window-set"}, {"label", "main"}, {"minimized", true}, {"visible", false}, {"focused", false}}));
  ASSERT_TRUE(set["ok"].as_bool());
  const MainWindow away = main_window(client);
  ASSERT_TRUE(away.minimized && !away.visible && !away.focused);
}

// Waits (at most 20 s) until the main window is restored, shown and focused.
bool main_comes_forward(HarnessClient& client) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const MainWindow now = main_window(client);
    if (!now.minimized && now.visible && now.focused) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// What the page of the main window has seen so far: scripts run in it and events sent to it. The
// engine's base announcements are left out: they follow the engine's own launches and failures, at
// their own pace (a sanitizer build is slow enough to see one more), whatever a second launch does.
std::string page_record(HarnessClient& client) {
  auto evals = request(client, json::object({{"op", "evals"}, {"webview", "main"}}));
  auto events = request(client, json::object({{"op", "events"}, {"webview", "main"}}));
  std::string record;
  for (const auto& script : evals["evals"].items()) {
    const std::string_view text = script.as_string();
    if (text.find("__VL_ENGINE_BASE__") == std::string_view::npos) record.append(text).append("\n");
  }
  return record + std::string(json::encode_json_value(events["events"]).value());
}

struct SecondLaunch {
  int status = -1;
  std::vector<std::string> printed;
  bool set_up = false;  // its application-data folder was prepared, so its setup hook ran
};

// Launches `program` against the instance folder `runtime`, with its input left open (a harness
// that started after all would wait for requests instead of ending), and waits for its end.
SecondLaunch launch_again(const std::string& program, const fs::path& runtime, std::vector<std::string> args,
                          const fs::path& cwd) {
  HarnessClient second(HarnessClient::Options{
      .program = program, .args = std::move(args), .runtime_dir = runtime.string(), .working_dir = cwd});
  SecondLaunch launch;
  auto status = second.wait_exit_for(60s);
  if (!status) {
    ADD_FAILURE() << program << " did not end: it started as a second instance";
    second.signal(SIGKILL);
    status = second.wait_exit_for(10s);
  }
  launch.status = status.value_or(-1);
  while (auto line = second.next_line(100ms)) launch.printed.push_back(*line);
  launch.set_up = exists_no_follow(second.root() / "data" / std::string(IDENTIFIER));
  return launch;
}

void expect_handed_over(const SecondLaunch& launch) {
  EXPECT_TRUE(WIFEXITED(launch.status) && WEXITSTATUS(launch.status) == 0) << "status " << launch.status;
  EXPECT_TRUE(launch.printed.empty()) << "it printed " << launch.printed.front();
  EXPECT_FALSE(launch.set_up) << "its setup hook ran";
}

TEST(SingleInstance, ASecondLaunchHandsOverEndsBeforeItsSetupAndOnlyBringsTheMainWindowForward) {
  TempDir documents;
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"the harness with an option and a path",
       VL_HARNESS_PATH,
       {"--", "--open", (documents.path() / "a.chart").string()}},
      {"the harness with a bare path", VL_HARNESS_PATH, {(documents.path() / "session.json").string()}},
      {"the product executable with a document", VL_APP_EXE_PATH, {(documents.path() / "chart.vlc").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = start_harness();
    put_main_away(*first);
    const std::string seen_before = page_record(*first);
    const SecondLaunch launch = launch_again(c.program, first->runtime_dir(), c.args, documents.path());
    expect_handed_over(launch);
    ASSERT_TRUE(main_comes_forward(*first));
    // The arguments opened nothing: no new window, nothing run in or sent to the page, no file.
    EXPECT_EQ(main_window(*first).windows, 1u);
    EXPECT_EQ(page_record(*first), seen_before);
    EXPECT_TRUE(fs::is_empty(documents.path()));
    EXPECT_TRUE(exists_no_follow(socket_in(first->runtime_dir())));
    EXPECT_EQ(WEXITSTATUS(first->wait_exit()), 0);
    EXPECT_FALSE(exists_no_follow(socket_in(first->runtime_dir()))) << "the exit removed the socket file";
  }
}

TEST(SingleInstance, AKilledInstancesSocketIsTakenOverByTheNextLaunch) {
  TempDir shared;
  const fs::path runtime = shared.path() / "runtime";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  {
    auto killed = start_harness(runtime);
    killed->signal(SIGKILL);
    ASSERT_TRUE(killed->wait_exit_for(20s));
  }
  ASSERT_TRUE(exists_no_follow(socket_in(runtime))) << "a killed instance leaves its socket file";
  // The next launch finds it refusing and becomes the instance.
  auto next = start_harness(runtime);
  put_main_away(*next);
  expect_handed_over(launch_again(VL_HARNESS_PATH, runtime, {}, shared.path()));
  EXPECT_TRUE(main_comes_forward(*next));
}

// A raw peer of the instance's socket.
os::Fd connect_peer(const fs::path& runtime) {
  auto peer = os::connect_local(socket_in(runtime), 5s);
  if (!peer) throw std::runtime_error("could not connect: " + peer.error().message());
  return std::move(*peer);
}

// Holds a process stopped (SIGSTOP) while it lives and lets it go on (SIGCONT) when it goes, however
// the test ends. Should the test itself be killed, a watchdog forked for the purpose finds its pipe
// closed without a word and kills the stopped process: nothing is left stopped behind.
class Stopped {
public:
  explicit Stopped(pid_t pid) : m_pid(pid) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the watchdog");
    m_watchdog = ::fork();
    if (m_watchdog == 0) {
      // System calls only from here on: the parent has threads. The watchdog keeps its pipe's end
      // and nothing else, so no descriptor of the test stays open for its sake.
      ::close(ends[1]);
      if (ends[0] != 3) ::dup2(ends[0], 3);
      ::close_range(4, ~0u, 0);
      char word = 0;
      ssize_t got;
      do {
        got = ::read(3, &word, 1);
      } while (got < 0 && errno == EINTR);
      if (got != 1) ::kill(pid, SIGKILL);
      ::_exit(0);
    }
    ::close(ends[0]);
    m_release = os::Fd(ends[1]);
    if (m_watchdog < 0) throw std::runtime_error("no watchdog");
    ::kill(pid, SIGSTOP);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!status_field(pid, "State").starts_with('T') && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Stopped() {
    ::kill(m_pid, SIGCONT);
    (void)os::write_all(m_release.get(), std::string_view("x"));
    (void)os::wait_pid(m_watchdog);
  }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

private:
  pid_t m_pid;
  pid_t m_watchdog = -1;
  os::Fd m_release;
};

TEST(SingleInstance, AStalledInstanceWhoseQueueIsFullIsNeverStartedBeside) {
  auto instance = start_harness();
  put_main_away(*instance);
  const fs::path runtime = instance->runtime_dir();
  std::vector<os::Fd> queued;
  {
    const Stopped stopped(instance->pid());
    // Nothing takes the peers that connect now: its queue fills, and a connect that finds no room
    // waits for it in vain.
    for (;;) {
      auto peer = os::connect_local(socket_in(runtime), 100ms);
      if (!peer) {
        ASSERT_EQ(peer.error().value(), EAGAIN) << peer.error().message();
        break;
      }
      queued.push_back(std::move(*peer));
      ASSERT_LT(queued.size(), 1000u) << "the stopped instance keeps taking peers";
    }
    // Launches at once, each finding the socket alive but taking no one: none starts on its own.
    std::vector<std::unique_ptr<HarnessClient>> launches;
    for (int i = 0; i < 3; ++i) {
      launches.push_back(std::make_unique<HarnessClient>(
          HarnessClient::Options{.program = VL_HARNESS_PATH, .runtime_dir = runtime.string()}));
    }
    for (auto& launch : launches) {
      // One that started would say it is ready; one that ends says nothing.
      if (const auto said = launch->next_line(90s)) {
        ADD_FAILURE() << "it started as a second instance: " << *said;
        continue;
      }
      const auto status = launch->wait_exit_for(30s);
      ASSERT_TRUE(status) << "it did not end";
      EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "it ended as if it had handed over";
      EXPECT_NE(launch->stderr_text().find(
                    "error while building Veloran Kestrava: plugin single-instance: could not start: "),
                std::string::npos)
          << launch->stderr_text();
      EXPECT_FALSE(exists_no_follow(launch->root() / "data" / std::string(IDENTIFIER))) << "its setup hook ran";
    }
  }
  // Going on, it takes the peers that waited, and a launch hands over as ever.
  expect_handed_over(launch_again(VL_HARNESS_PATH, runtime, {}, instance->root()));
  EXPECT_TRUE(main_comes_forward(*instance));
}

TEST(SingleInstance, ASilentPeerAnOversizedLineAndAMalformedOneChangeNothing) {
  auto instance = start_harness();
  put_main_away(*instance);
  os::Fd silent = connect_peer(instance->runtime_dir());
  // The main thread keeps answering while the peer says nothing.
  auto arch = instance->invoke("host_arch");
  EXPECT_TRUE(arch["ok"].as_bool()) << json::encode_json_value(arch).value();

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a line over the cap", R"({"args":[")" + std::string(70 * 1024, 'x') +
                                  R"("],"cwd":"/"})"
                                  "\n"},
      {"a malformed line", R"({"args":"--open","cwd":"/"})"
                           "\n"},
      {"not JSON at all", "raise the window\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os::Fd peer = connect_peer(instance->runtime_dir());
    (void)os::send_all(peer.get(), c.bytes);
    ASSERT_TRUE(vl::test::peer_dropped(peer.get()));
    // Had it been taken, the window would have come forward before this answer.
    const MainWindow state = main_window(*instance);
    EXPECT_TRUE(state.minimized && !state.visible && !state.focused);
  }
  // A real launch still hands over while the silent peer is connected.
  expect_handed_over(launch_again(VL_HARNESS_PATH, instance->runtime_dir(), {}, instance->root()));
  EXPECT_TRUE(main_comes_forward(*instance));
  EXPECT_TRUE(vl::test::peer_dropped(silent.get())) << "the silent peer is dropped at its deadline";
}

TEST(SingleInstance, AFloodOfSilentPeersDoesNotSwallowALaunch) {
  auto instance = start_harness();
  put_main_away(*instance);
  // More silent peers of the user's own than the instance keeps: each newcomer takes the place of
  // the one waiting longest, so the launch that follows is read, not dropped.
  std::vector<os::Fd> flood;
  for (int i = 0; i < 70; ++i) flood.push_back(connect_peer(instance->runtime_dir()));
  const SecondLaunch launch = launch_again(VL_HARNESS_PATH, instance->runtime_dir(), {}, instance->root());
  expect_handed_over(launch);
  // It ended with status 0 only because the instance confirmed it: the window came forward.
  EXPECT_TRUE(main_comes_forward(*instance));
  // Every silent one is dropped unanswered: at once to make room, or at its read deadline.
  for (const os::Fd& peer : flood) EXPECT_TRUE(vl::test::peer_dropped(peer.get()));
}

TEST(SingleInstance, APeerOfAnotherUserIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
  auto instance = start_harness();
  put_main_away(*instance);
  // Open the folders and the socket to everyone: the peer check alone stands in the way then.
  ASSERT_EQ(::chmod(instance->root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(instance->runtime_dir().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_in(instance->runtime_dir()).c_str(), 0666), 0);
  const auto dropped = test::dropped_when_sent_as(OTHER_UID, socket_in(instance->runtime_dir()).string(),
                                                  R"({"args":["veloran-kestrava"],"cwd":"/"})"
                                                  "\n");
  ASSERT_TRUE(dropped) << dropped.error();
  const MainWindow state = main_window(*instance);
  EXPECT_TRUE(state.minimized && !state.visible && !state.focused) << "another user raised the window";
}

TEST(SingleInstance, TheRestartedImageListensAgain) {
  auto instance = start_harness();
  auto restart = instance->invoke("plugin:process|restart");
  ASSERT_TRUE(restart["ok"].as_bool()) << json::encode_json_value(restart).value();
  ASSERT_TRUE(instance->wait_ready()) << "no ready from the restarted image";
  ASSERT_TRUE(exists_no_follow(socket_in(instance->runtime_dir())));
  put_main_away(*instance);
  expect_handed_over(launch_again(VL_HARNESS_PATH, instance->runtime_dir(), {}, instance->root()));
  EXPECT_TRUE(main_comes_forward(*instance));
  EXPECT_EQ(WEXITSTATUS(instance->wait_exit()), 0);
  EXPECT_FALSE(exists_no_follow(socket_in(instance->runtime_dir())));
}

}  // namespace
}  // namespace vl::test
