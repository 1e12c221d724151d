// The single instance inside one process, on real folders and sockets: where the socket goes, the
// line a launch sends and what the instance accepts, who becomes the instance when several launch
// at once or a killed one left its socket, and the listener's rules for peers. Whole launches that
// hand over and end are tested with real processes in the shell's tests.
#include "vl/fw/single_instance.hpp"
#include "vl/fw/headless.hpp"
#include "vl/os/local_socket.hpp"

#include "vl/test/processes.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vl::fw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl::test::mode_of;
using vl::test::TempDir;
using vl::test::write_file;

constexpr std::string_view IDENTIFIER = "app.test.instance";
using vl::test::OTHER_UID;

std::string fallback_name() { return std::string(IDENTIFIER) + "-" + std::to_string(::geteuid()); }

// ---------------------------------------------------------------------------------------------
// Where the socket goes

enum class Entry { Nothing, Folder, LinkToPrivateFolder, File, OthersFolder, TooDeep };

// Lays out `entry` at `path`: the path that names it (a folder deep inside for TooDeep), or none
// when this process cannot make it (another user's folder needs root).
std::optional<fs::path> lay_out(const fs::path& path, Entry entry, mode_t mode) {
  switch (entry) {
    case Entry::Nothing: return path;
    case Entry::Folder:
      fs::create_directory(path);
      if (::chmod(path.c_str(), mode) != 0) return std::nullopt;
      return path;
    case Entry::LinkToPrivateFolder: {
      const fs::path target = path.string() + "-target";
      fs::create_directory(target);
      ::chmod(target.c_str(), 0700);
      fs::create_directory_symlink(target, path);
      return path;
    }
    case Entry::File: write_file(path, "x"); return path;
    case Entry::OthersFolder:
      if (::geteuid() != 0) return std::nullopt;
      fs::create_directory(path);
      if (::chmod(path.c_str(), mode) != 0 || ::chown(path.c_str(), OTHER_UID, OTHER_UID) != 0) return std::nullopt;
      return path;
    case Entry::TooDeep: {
      fs::path deep = path;
      while (deep.native().size() < os::LOCAL_SOCKET_PATH_MAX) deep /= "deeper-and-deeper";
      fs::create_directories(deep);
      if (::chmod(deep.c_str(), mode) != 0) return std::nullopt;
      return deep;
    }
  }
  return std::nullopt;
}

TEST(InstancePlace, TheRuntimeFolderOnlyWhenItIsARealFolderOfOursNoOneElseWrites) {
  enum class Where { Runtime, Fallback };
  struct Case {
    const char* name;
    Entry entry;
    mode_t mode;
    Where where;
  } cases[] = {
      {"private", Entry::Folder, 0700, Where::Runtime},
      {"readable by others", Entry::Folder, 0755, Where::Runtime},
      {"missing", Entry::Nothing, 0, Where::Fallback},
      {"group-writable", Entry::Folder, 0770, Where::Fallback},
      {"world-writable", Entry::Folder, 01777, Where::Fallback},
      {"a link to a private folder", Entry::LinkToPrivateFolder, 0, Where::Fallback},
      {"a file", Entry::File, 0, Where::Fallback},
      {"another user's", Entry::OthersFolder, 0700, Where::Fallback},
      {"too deep for a socket address", Entry::TooDeep, 0700, Where::Fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directory(tmp);
    ::chmod(tmp.c_str(), 01777);
    auto laid_out = lay_out(dir.path() / "runtime", c.entry, c.mode);
    if (!laid_out) {
      EXPECT_EQ(c.entry, Entry::OthersFolder) << "could not lay out the case";
      continue;
    }
    const fs::path runtime = *laid_out;
    auto place = instance_place(IDENTIFIER, runtime.c_str(), tmp);
    ASSERT_TRUE(place);
    const fs::path folder = c.where == Where::Runtime ? runtime : tmp / fallback_name();
    EXPECT_EQ(place->socket, folder / "app.test.instance.sock");
    EXPECT_EQ(place->lock, folder / "app.test.instance.lock");
    if (c.where == Where::Fallback) {
      EXPECT_EQ(mode_of(folder), 0700u);
    } else {
      EXPECT_FALSE(vl::test::exists_no_follow(tmp / fallback_name())) << "no fallback made when not needed";
    }
  }

  // Values that are no absolute path never name a folder, even one that exists from here.
  TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directory(tmp);
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative", "./run", "~/run"}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    auto place = instance_place(IDENTIFIER, value, tmp);
    ASSERT_TRUE(place);
    EXPECT_EQ(place->socket.parent_path(), tmp / fallback_name());
  }
}

TEST(InstancePlace, TheFallbackFolderIsMadePrivateOrAcceptedOnlyWhenPrivateAndOurs) {
  struct Case {
    const char* name;
    Entry entry;
    mode_t mode;
    bool usable;
  } cases[] = {
      {"absent", Entry::Nothing, 0, true},
      {"ours, 0700", Entry::Folder, 0700, true},
      {"ours, 0755", Entry::Folder, 0755, false},
      {"ours, 0777", Entry::Folder, 0777, false},
      {"a link to a private folder", Entry::LinkToPrivateFolder, 0, false},
      {"a file", Entry::File, 0, false},
      {"another user's, 0700", Entry::OthersFolder, 0700, false},
  };
  for (mode_t umask_value : {0022u, 0277u}) {
    const mode_t before = ::umask(umask_value);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", umask " + std::to_string(umask_value));
      TempDir dir;
      const fs::path folder = dir.path() / fallback_name();
      if (!lay_out(folder, c.entry, c.mode)) {
        EXPECT_EQ(c.entry, Entry::OthersFolder) << "could not lay out the case";
        continue;
      }
      auto place = instance_place(IDENTIFIER, nullptr, dir.path());
      EXPECT_EQ(place.has_value(), c.usable);
      if (c.usable) {
        EXPECT_EQ(place->socket, folder / "app.test.instance.sock");
        EXPECT_EQ(mode_of(folder), 0700u);
      }
    }
    ::umask(before);
  }
  TempDir dir;
  fs::path deep = dir.path();
  while (deep.native().size() < os::LOCAL_SOCKET_PATH_MAX) deep /= "deeper-and-deeper";
  fs::create_directories(deep);
  EXPECT_FALSE(instance_place(IDENTIFIER, nullptr, deep)) << "no socket address fits there";
}

TEST(InstancePlace, AnIdentifierThatCannotNameAFileHasNoPlace) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  for (const char* identifier : {"", ".hidden", "..", "a/b", "../escape", "sp ace", "new\nline", "é.example"}) {
    SCOPED_TRACE(identifier);
    EXPECT_FALSE(valid_instance_identifier(identifier));
    EXPECT_FALSE(instance_place(identifier, dir.path().c_str(), dir.path()));
  }
  EXPECT_FALSE(valid_instance_identifier(std::string(65, 'a')));
  for (const char* identifier : {"app.kestrava.desktop", "a", "A-b_c.9"})
    EXPECT_TRUE(valid_instance_identifier(identifier));
}

// ---------------------------------------------------------------------------------------------
// The line

TEST(HandOverLine, OneCompactLineOfValidTextWhateverTheArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string cwd;
    std::string line;
  } cases[] = {
      {"plain",
       {"/usr/bin/app", "--open", "/tmp/a b.chart"},
       "/home/u",
       R"({"args":["/usr/bin/app","--open","/tmp/a b.chart"],"cwd":"/home/u"})"},
      {"a line feed inside an argument stays inside the line",
       {"app", "two\nlines"},
       "/",
       R"({"args":["app","two\nlines"],"cwd":"/"})"},
      {"quotes and controls", {"app", "say \"hi\"\t\x01"}, "/", R"({"args":["app","say \"hi\"\t\u0001"],"cwd":"/"})"},
      {"bytes that are not UTF-8",
       {"app", "bad\xff", "cut\xe2\x82"},
       "/home/\xc3",
       "{\"args\":[\"app\",\"bad\xef\xbf\xbd\",\"cut\xef\xbf\xbd\"],\"cwd\":\"/home/\xef\xbf\xbd\"}"},
      {"UTF-8 kept",
       {"app", "Vāstu", "\xf0\x9f\x8f\xa0"},
       "/home/ü",
       "{\"args\":[\"app\",\"Vāstu\",\"\xf0\x9f\x8f\xa0\"],\"cwd\":\"/home/ü\"}"},
      {"no arguments, no folder", {}, "", R"({"args":[],"cwd":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = hand_over_line(c.args, c.cwd);
    EXPECT_EQ(line, c.line + "\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto read = read_hand_over(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->args.size(), c.args.size());
  }
}

TEST(HandOverLine, ArgumentsAreKeptFromTheFirstWhileTheLineFitsTheCap) {
  // {"args":["p","<x...>"],"cwd":"/"} plus the line feed: 26 bytes around the long argument.
  const std::size_t frame = hand_over_line(std::vector<std::string>{"p", ""}, "/").size();
  const std::size_t exact = INSTANCE_LINE_MAX - frame;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::size_t kept;
  } cases[] = {
      {"exactly at the cap", {"p", std::string(exact, 'x')}, 2},
      {"one byte over", {"p", std::string(exact + 1, 'x'), "after"}, 1},
      {"escapes count", {"p", std::string(exact / 2 + 1, '"')}, 1},
      {"many short ones", std::vector<std::string>(20000, "--flag"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = hand_over_line(c.args, "/");
    EXPECT_LE(line.size(), INSTANCE_LINE_MAX);
    auto read = read_hand_over(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(read);
    if (c.kept != 0) {
      EXPECT_EQ(read->args.size(), c.kept);
    } else {
      EXPECT_GT(read->args.size(), 1000u);
      EXPECT_LT(read->args.size(), c.args.size());
      EXPECT_GT(line.size(), INSTANCE_LINE_MAX - 10) << "as many as fit";
    }
    for (std::size_t i = 0; i < read->args.size(); ++i) EXPECT_EQ(read->args[i], c.args[i]);
    EXPECT_EQ(read->cwd, "/");
  }
  const std::string huge_cwd = "/" + std::string(INSTANCE_LINE_MAX, 'd');
  const std::string line = hand_over_line(std::vector<std::string>{"p"}, huge_cwd);
  EXPECT_EQ(line, R"({"args":["p"],"cwd":""})"
                  "\n")
      << "a folder that cannot fit is sent empty";
}

TEST(ReadHandOver, OnlyTheObjectOfAListOfTextsAndAText) {
  struct Case {
    const char* line;
    bool accepted;
  } cases[] = {
      {R"({"args":["a","b"],"cwd":"/x"})", true},
      {R"({"cwd":"/x","args":[]})", true},
      {R"({"args":["a"],"cwd":"/x","more":1})", false},
      {R"({"args":["a"]})", false},
      {R"({"cwd":"/x"})", false},
      {R"({"args":"a","cwd":"/x"})", false},
      {R"({"args":["a",1],"cwd":"/x"})", false},
      {R"({"args":[["a"]],"cwd":"/x"})", false},
      {R"({"args":["a"],"cwd":null})", false},
      {R"({"args":null,"cwd":"/x"})", false},
      {R"({"args":["a"],"cwd":2})", false},
      {R"([["a"],"/x"])", false},
      {R"({"args":["a"],"cwd":"/x","cwd":"/y"})", false},
      {R"({"args":["a"],"cwd":"/x"}{})", false},
      {"{\"args\":[\"a\xff\"],\"cwd\":\"/x\"}", false},
      {"", false},
      {"null", false},
      {"hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(read_hand_over(c.line).has_value(), c.accepted);
  }
  auto read = read_hand_over(R"({"args":["x","y z"],"cwd":"/w"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->args, (std::vector<std::string>{"x", "y z"}));
  EXPECT_EQ(read->cwd, "/w");
}

// ---------------------------------------------------------------------------------------------
// Who becomes the instance

InstancePlace private_place(const TempDir& dir) {
  ::chmod(dir.path().c_str(), 0700);
  auto place = instance_place(IDENTIFIER, dir.path().c_str());
  if (!place) throw std::runtime_error("no place in a private folder");
  return *place;
}

// How a raw instance treats the next peer of `listener`: it reads its line and then confirms it,
// or closes it without a word.
enum class PeerReply { Confirm, Drop };

// The next line a peer of `listener` sends (the peer is accepted first), answered as `reply` says.
std::string accept_line(int listener, PeerReply reply = PeerReply::Confirm) {
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, 10000) != 1) return "(nobody came)";
  auto peer = os::accept_local(listener);
  if (!peer) return "(accept failed)";
  std::string line;
  char c = 0;
  for (;;) {
    pollfd in{peer->get(), POLLIN, 0};
    if (::poll(&in, 1, 10000) != 1 || ::read(peer->get(), &c, 1) != 1) return line + "(cut)";
    if (c == '\n') break;
    line += c;
  }
  if (reply == PeerReply::Confirm) (void)os::send_all(peer->get(), INSTANCE_CONFIRMATION);
  return line;
}

// A launch's claim on a thread of its own, as another process would make it: it waits for the
// instance's word while the test plays the instance.
std::future<Claim> claim_later(const InstancePlace& place, std::string line,
                               std::chrono::milliseconds wait = INSTANCE_HAND_OVER_WAIT) {
  return std::async(std::launch::async, [place, line = std::move(line), wait] {
    return claim_instance(place, line, INSTANCE_CONNECT_TIMEOUT, wait);
  });
}

TEST(ClaimInstance, TheFirstListensAndTheNextHandsItsLineOver) {
  TempDir dir;
  const InstancePlace place = private_place(dir);
  const mode_t before = ::umask(0);
  Claim first = claim_instance(place, "first\n");
  ::umask(before);
  ASSERT_EQ(first.outcome, Claim::Outcome::Listening) << first.reason.message();
  ASSERT_TRUE(first.listener);
  EXPECT_EQ(mode_of(place.socket), 0600u);
  EXPECT_EQ(mode_of(place.lock), 0600u);
  EXPECT_NE(::fcntl(first.listener->fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  auto second = claim_later(place, "{\"second\":true}\n");
  EXPECT_EQ(accept_line(first.listener->fd.get()), "{\"second\":true}");
  const Claim claimed = second.get();
  EXPECT_EQ(claimed.outcome, Claim::Outcome::HandedOver);
  EXPECT_FALSE(claimed.listener);
}

TEST(ClaimInstance, ALineTheInstanceNeverConfirmsIsNoHandOver) {
  TempDir dir;
  const InstancePlace place = private_place(dir);
  Claim first = claim_instance(place, "first\n");
  ASSERT_EQ(first.outcome, Claim::Outcome::Listening);
  // An instance that takes the line and closes, every time: the launch tries a bounded number of
  // times and then reports that it has not started, never that it handed over.
  auto launch = claim_later(place, "unconfirmed\n");
  for (int i = 0; i < INSTANCE_HAND_OVER_ATTEMPTS; ++i) {
    EXPECT_EQ(accept_line(first.listener->fd.get(), PeerReply::Drop), "unconfirmed");
  }
  const Claim claimed = launch.get();
  EXPECT_EQ(claimed.outcome, Claim::Outcome::NotStarted);
  EXPECT_FALSE(claimed.listener);

  // An instance that never answers at all: the launch's wait ends at its bound.
  auto waiting = claim_later(place, "unanswered\n", std::chrono::milliseconds(300));
  EXPECT_EQ(waiting.get().outcome, Claim::Outcome::NotStarted);
}

TEST(ClaimInstance, ALaunchThatFindsTheInstanceLeavingTakesItsPlaceOnceItIsFree) {
  TempDir dir;
  const InstancePlace place = private_place(dir);
  Claim leaving = claim_instance(place, "first\n");
  ASSERT_EQ(leaving.outcome, Claim::Outcome::Listening);
  // The instance drops the launch unconfirmed (its exit has begun), then goes, its file with it.
  auto launch = claim_later(place, "during the exit\n");
  EXPECT_EQ(accept_line(leaving.listener->fd.get(), PeerReply::Drop), "during the exit");
  ASSERT_EQ(::unlink(place.socket.c_str()), 0);
  leaving.listener.reset();
  const Claim claimed = launch.get();
  ASSERT_EQ(claimed.outcome, Claim::Outcome::Listening) << claimed.reason.message();
  auto identity = os::identity_of(place.socket);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, claimed.listener->identity);
}

TEST(ClaimInstance, AStaleSocketIsTakenOverAndAnythingElseIsLeftAlone) {
  // A live instance that takes no one (stalled): its queue of waiting peers is full.
  std::optional<os::LocalListener> stalled;
  std::vector<os::Fd> waiting;
  auto fill = [&](const fs::path& socket) {
    stalled = os::listen_local(socket, 0600, 1).value();
    for (;;) {
      auto peer = os::connect_local(socket, 50ms);
      if (!peer) {
        ASSERT_EQ(peer.error().value(), EAGAIN) << peer.error().message();
        return;
      }
      waiting.push_back(std::move(*peer));
    }
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> leave;
    Claim::Outcome outcome;
  } cases[] = {
      {"a socket its killed instance left", [](const fs::path& socket) { (void)os::listen_local(socket, 0600, 1); },
       Claim::Outcome::Listening},
      {"a regular file", [](const fs::path& socket) { write_file(socket, "x"); }, Claim::Outcome::Listening},
      {"a folder", [](const fs::path& socket) { fs::create_directory(socket); }, Claim::Outcome::Unclaimed},
      {"a live socket whose queue is full", fill, Claim::Outcome::NotStarted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const InstancePlace place = private_place(dir);
    c.leave(place.socket);
    auto left = os::identity_of(place.socket);
    ASSERT_TRUE(left);
    const fs::file_type left_type = fs::symlink_status(place.socket).type();
    Claim claim = claim_instance(place, "line\n", 100ms, 1s);
    EXPECT_EQ(claim.outcome, c.outcome) << claim.reason.message();
    auto now = os::identity_of(place.socket);
    ASSERT_TRUE(now);
    if (c.outcome == Claim::Outcome::Listening) {
      EXPECT_EQ(*now, claim.listener->identity);
      // And it is the instance now: the next launch hands over to it.
      auto next = claim_later(place, "next\n");
      EXPECT_EQ(accept_line(claim.listener->fd.get()), "next");
      EXPECT_EQ(next.get().outcome, Claim::Outcome::HandedOver);
    } else {
      EXPECT_FALSE(claim.listener);
      EXPECT_EQ(*now, *left);
      EXPECT_EQ(fs::symlink_status(place.socket).type(), left_type);
    }
  }
}

TEST(ClaimInstance, OfLaunchesAtOnceExactlyOneListensAndTheOthersHandOver) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const InstancePlace place = private_place(dir);
    constexpr int LAUNCHES = 8;
    std::vector<Claim> claims(LAUNCHES);
    std::atomic<int> waiting{LAUNCHES};
    // The one that listens plays the instance for the others, which wait for its word.
    std::promise<int> listening_fd;
    std::vector<std::thread> launches;
    for (int i = 0; i < LAUNCHES; ++i) {
      launches.emplace_back([&, i] {
        // Released together, as launches started at the same moment.
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        Claim& claim = claims[static_cast<std::size_t>(i)];
        claim = claim_instance(place, "launch " + std::to_string(i) + "\n");
        if (claim.outcome == Claim::Outcome::Listening) listening_fd.set_value(claim.listener->fd.get());
      });
    }
    auto instance_fd = listening_fd.get_future();
    ASSERT_EQ(instance_fd.wait_for(20s), std::future_status::ready);
    const int fd = instance_fd.get();
    // Every other launch reached that instance, not a socket that was replaced under it.
    for (int i = 0; i < LAUNCHES - 1; ++i) EXPECT_EQ(accept_line(fd).rfind("launch ", 0), 0u);
    for (auto& launch : launches) launch.join();
    int listening = 0;
    int handed_over = 0;
    const Claim* instance = nullptr;
    for (const Claim& claim : claims) {
      if (claim.outcome == Claim::Outcome::Listening) {
        ++listening;
        instance = &claim;
      }
      if (claim.outcome == Claim::Outcome::HandedOver) ++handed_over;
    }
    ASSERT_EQ(listening, 1);
    ASSERT_EQ(handed_over, LAUNCHES - 1);
    auto identity = os::identity_of(place.socket);
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, instance->listener->identity);
  }
}

// ---------------------------------------------------------------------------------------------
// The listener

// What the listener delivered, as its thread delivers it; each hand-over confirmed at once.
class Deliveries {
public:
  InstanceListener::Deliver sink() {
    return [this](HandOver h, HandOverReceipt receipt) {
      std::lock_guard lock(m_mutex);
      m_got.push_back(std::move(h));
      receipt.confirm();
      m_changed.notify_all();
    };
  }
  // Waits (at most 20 s) until `count` hand-overs have arrived.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 20s, [&] { return m_got.size() >= count; });
  }
  std::vector<HandOver> got() {
    std::lock_guard lock(m_mutex);
    return m_got;
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<HandOver> m_got;
};

struct Running {
  TempDir dir;
  InstancePlace place;
  Deliveries deliveries;
  std::unique_ptr<InstanceListener> listener;

  explicit Running(InstanceLimits limits = {}) : place(private_place(dir)) {
    Claim claim = claim_instance(place, "");
    if (claim.outcome != Claim::Outcome::Listening) throw std::runtime_error("could not listen");
    auto started = InstanceListener::start(place, std::move(*claim.listener), deliveries.sink(), limits);
    if (!started) throw std::runtime_error("could not start the listener");
    listener = std::move(*started);
  }
};

os::Fd connect_to(const InstancePlace& place) {
  auto peer = os::connect_local(place.socket, 5s);
  if (!peer) throw std::runtime_error("could not connect: " + peer.error().message());
  return std::move(*peer);
}

// Whether the listener confirmed the peer's hand-over and then closed.
bool confirmed(int fd) {
  std::string got;
  for (;;) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 20000) != 1) return false;
    char buffer[16];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return got == INSTANCE_CONFIRMATION;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(InstanceListener, DeliversEachHandOverAndDropsEverythingElseUnanswered) {
  Running running;
  const std::string good = hand_over_line(std::vector<std::string>{"app", "--open", "/x"}, "/here");
  const std::size_t frame = hand_over_line(std::vector<std::string>{"app", ""}, "/").size();
  const std::string long_arg(INSTANCE_LINE_MAX - frame, 'x');
  const std::string at_cap = hand_over_line(std::vector<std::string>{"app", long_arg}, "/");
  ASSERT_EQ(at_cap.size(), INSTANCE_LINE_MAX);
  struct Case {
    const char* name;
    std::string bytes;
    bool end_input;  // the peer ends its side after the bytes
    bool delivered;
  } cases[] = {
      {"a hand-over", good, false, true},
      {"a hand-over that fills the cap exactly", at_cap, false, true},
      {"a line one byte over the cap", std::string(INSTANCE_LINE_MAX, ' ') + "\n", false, false},
      {"endless bytes without a line feed", std::string(INSTANCE_LINE_MAX * 3, 'x'), false, false},
      {"not JSON", "hello\n", false, false},
      {"another object",
       R"({"args":["a"],"cwd":"/","x":0})"
       "\n",
       false, false},
      {"no line feed before the end", good.substr(0, good.size() - 1), true, false},
      {"nothing before the end", "", true, false},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os::Fd peer = connect_to(running.place);
    (void)os::send_all(peer.get(), c.bytes);  // the listener may drop it before it has all of it
    if (c.end_input) ::shutdown(peer.get(), SHUT_WR);
    // Confirmed and closed once its line is delivered; closed at once without a word when refused.
    if (c.delivered) {
      EXPECT_TRUE(confirmed(peer.get()));
    } else {
      EXPECT_TRUE(vl::test::peer_dropped(peer.get()));
    }
    if (c.delivered) ++expected;
    ASSERT_TRUE(running.deliveries.wait_for(expected));
    EXPECT_EQ(running.deliveries.got().size(), expected);
  }
  auto got = running.deliveries.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"app", "--open", "/x"}));
  EXPECT_EQ(got[0].cwd, "/here");
  EXPECT_EQ(got[1].args, (std::vector<std::string>{"app", long_arg}));
}

TEST(InstanceListener, ASilentPeerHoldsUpNoOtherAndIsDroppedAtItsDeadline) {
  // A deadline far beyond the test: a second peer that had to wait for the first would never come.
  Running running(InstanceLimits{.read_timeout = std::chrono::hours(1)});
  os::Fd silent = connect_to(running.place);
  os::Fd slow = connect_to(running.place);
  ASSERT_TRUE(os::send_all(slow.get(), R"({"args":["half)"));
  os::Fd next = connect_to(running.place);
  ASSERT_TRUE(os::send_all(next.get(), hand_over_line(std::vector<std::string>{"next"}, "/")));
  ASSERT_TRUE(running.deliveries.wait_for(1));
  EXPECT_TRUE(confirmed(next.get()));
  EXPECT_EQ(running.deliveries.got()[0].args, std::vector<std::string>{"next"});
  // The slow one may still finish its line.
  ASSERT_TRUE(os::send_all(slow.get(), R"("],"cwd":"/"})"
                                       "\n"));
  ASSERT_TRUE(running.deliveries.wait_for(2));

  Running short_deadline(InstanceLimits{.read_timeout = 200ms});
  os::Fd quiet = connect_to(short_deadline.place);
  EXPECT_TRUE(vl::test::peer_dropped(quiet.get()));
  EXPECT_TRUE(short_deadline.deliveries.got().empty());
}

TEST(InstanceListener, AFullTableDropsThePeerWaitingLongestNeverTheNewcomer) {
  Running running(InstanceLimits{.read_timeout = std::chrono::hours(1), .max_peers = 2});
  std::size_t delivered = 0;
  os::Fd slow = connect_to(running.place);
  ASSERT_TRUE(os::send_all(slow.get(), R"({"args":["slow)"));
  {
    // A whole hand-over after it, delivered and confirmed (the table has room for it): the
    // listener has read what the slow one sent by then.
    os::Fd barrier = connect_to(running.place);
    ASSERT_TRUE(os::send_all(barrier.get(), hand_over_line(std::vector<std::string>{"barrier"}, "/")));
    ASSERT_TRUE(running.deliveries.wait_for(++delivered));
    EXPECT_TRUE(confirmed(barrier.get()));
  }
  os::Fd silent = connect_to(running.place);
  // The table is full: the newcomer takes the place of the silent one, the longest waiting without
  // a byte; the slow one keeps its place.
  os::Fd newcomer = connect_to(running.place);
  EXPECT_TRUE(vl::test::peer_dropped(silent.get()));
  ASSERT_TRUE(os::send_all(newcomer.get(), hand_over_line(std::vector<std::string>{"newcomer"}, "/")));
  ASSERT_TRUE(running.deliveries.wait_for(++delivered));
  EXPECT_TRUE(confirmed(newcomer.get()));
  ASSERT_TRUE(os::send_all(slow.get(), R"("],"cwd":"/"})"
                                       "\n"));
  ASSERT_TRUE(running.deliveries.wait_for(++delivered));
  EXPECT_TRUE(confirmed(slow.get()));

  // A flood of silent peers far beyond the table: a launch after it is still delivered.
  std::vector<os::Fd> flood;
  for (int i = 0; i < 70; ++i) flood.push_back(connect_to(running.place));
  os::Fd launch = connect_to(running.place);
  ASSERT_TRUE(os::send_all(launch.get(), hand_over_line(std::vector<std::string>{"after the flood"}, "/")));
  ASSERT_TRUE(running.deliveries.wait_for(++delivered));
  EXPECT_TRUE(confirmed(launch.get()));
  EXPECT_EQ(running.deliveries.got().back().args, std::vector<std::string>{"after the flood"});
}

TEST(InstanceListener, APeerOfAnotherUserIsDroppedUnheard) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
  Running running;
  // Let the other user reach the socket at all: only the peer check stands in its way then.
  ASSERT_EQ(::chmod(running.dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(running.place.socket.c_str(), 0666), 0);
  const auto dropped = test::dropped_when_sent_as(OTHER_UID, running.place.socket.string(),
                                                  hand_over_line(std::vector<std::string>{"intruder"}, "/"));
  ASSERT_TRUE(dropped) << dropped.error();
  // Our own launch still gets through, and it is the only one delivered.
  os::Fd own = connect_to(running.place);
  ASSERT_TRUE(os::send_all(own.get(), hand_over_line(std::vector<std::string>{"own"}, "/")));
  ASSERT_TRUE(running.deliveries.wait_for(1));
  auto got = running.deliveries.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"own"});
}

TEST(InstanceListener, OnceItStopsAcceptingNoPeerIsReadAndTheSocketStaysUntilTheClose) {
  Running running;
  os::Fd waiting = connect_to(running.place);
  // A hand-over after it, delivered: the waiting peer has been taken by then.
  os::Fd barrier = connect_to(running.place);
  ASSERT_TRUE(os::send_all(barrier.get(), hand_over_line(std::vector<std::string>{"barrier"}, "/")));
  ASSERT_TRUE(running.deliveries.wait_for(1));
  running.listener->stop_accepting();
  EXPECT_TRUE(vl::test::peer_dropped(waiting.get())) << "a peer not yet delivered is closed unanswered";
  // The socket is still bound: a launch connects, and waits unread, until the close lets it go.
  EXPECT_TRUE(vl::test::exists_no_follow(running.place.socket));
  os::Fd late = connect_to(running.place);
  ASSERT_TRUE(os::send_all(late.get(), hand_over_line(std::vector<std::string>{"late"}, "/")));
  pollfd in{late.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&in, 1, 200), 0) << "nothing reads or answers it";
  running.listener->close();
  EXPECT_TRUE(vl::test::peer_dropped(late.get()));
  EXPECT_FALSE(vl::test::exists_no_follow(running.place.socket));
  EXPECT_EQ(running.deliveries.got().size(), 1u);
}

TEST(InstanceListener, ClosingRemovesTheSocketFileOnlyWhileItIsStillItsOwn) {
  {
    Running running;
    os::Fd waiting = connect_to(running.place);  // a peer still open does not hold the close up
    running.listener->close();
    EXPECT_FALSE(vl::test::exists_no_follow(running.place.socket));
    EXPECT_TRUE(vl::test::peer_dropped(waiting.get()));
    EXPECT_EQ(claim_instance(running.place, "x\n").outcome, Claim::Outcome::Listening);
  }
  {
    Running running;
    // Another launch took the place over meanwhile (it found the socket refusing, say).
    ASSERT_EQ(::unlink(running.place.socket.c_str()), 0);
    auto taken = os::listen_local(running.place.socket, 0600, 1);
    ASSERT_TRUE(taken);
    running.listener->close();
    auto identity = os::identity_of(running.place.socket);
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, taken->identity);
  }
}

// ---------------------------------------------------------------------------------------------
// The plugin in an application

Context context_with(std::string identifier) {
  Context context;
  context.identifier = std::move(identifier);
  WindowSettings main;
  main.label = "main";
  main.url = "index.html";
  context.windows.push_back(main);
  return context;
}

TEST(SingleInstancePlugin, ListensFromTheBuildAndRunsTheCallbackOnTheMainThreadUntilTheExit) {
  TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1), 0);
  const fs::path socket = runtime.path() / "app.test.instance.sock";

  struct Call {
    std::vector<std::string> args;
    std::string cwd;
    bool on_main;
  };
  std::vector<Call> calls;
  Builder builder;
  auto plugin = std::make_unique<SingleInstancePlugin>(
      [&calls](App& app, const std::vector<std::string>& args, const std::string& cwd) {
        calls.push_back({args, cwd, app.on_main_thread()});
        app.exit(0);
      });
  auto* raw = plugin.get();
  builder.plugin(std::move(plugin));
  auto built = std::move(builder).build(context_with(std::string(IDENTIFIER)), std::make_unique<HeadlessBackend>());
  ASSERT_TRUE(built);
  EXPECT_TRUE(raw->listening());
  EXPECT_EQ(mode_of(socket), 0600u) << "listening before the loop runs";

  std::thread later;
  (*built)->run_return([&](App&, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    // A later launch, from another thread as another process would.
    later = std::thread([] {
      EXPECT_EQ(claim_instance(*instance_place(IDENTIFIER, std::getenv("XDG_RUNTIME_DIR")),
                               hand_over_line(std::vector<std::string>{"again", "/doc"}, "/work"))
                    .outcome,
                Claim::Outcome::HandedOver);
    });
  });
  later.join();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"again", "/doc"}));
  EXPECT_EQ(calls[0].cwd, "/work");
  EXPECT_TRUE(calls[0].on_main);
  EXPECT_FALSE(raw->listening());
  EXPECT_FALSE(vl::test::exists_no_follow(socket)) << "the exit removed the socket file";
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstancePlugin, ALaunchAfterTheExitBeganIsNeverTakenOverAndTakesThePlaceOnceFree) {
  TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1), 0);
  std::atomic<int> calls{0};
  Builder builder;
  builder.plugin(std::make_unique<SingleInstancePlugin>(
      [&calls](App&, const std::vector<std::string>&, const std::string&) { ++calls; }));
  auto built = std::move(builder).build(context_with(std::string(IDENTIFIER)), std::make_unique<HeadlessBackend>());
  ASSERT_TRUE(built);
  std::future<Claim> later;
  (*built)->run_return([&](App& app, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    // The exit is queued first; whatever the launch's line becomes reaches the main thread after
    // the exit has begun.
    app.exit(0);
    later = claim_later(*instance_place(IDENTIFIER, std::getenv("XDG_RUNTIME_DIR")),
                        hand_over_line(std::vector<std::string>{"during", "the exit"}, "/"));
  });
  const Claim claimed = later.get();
  EXPECT_EQ(claimed.outcome, Claim::Outcome::Listening) << "the launch is the instance now";
  EXPECT_EQ(calls.load(), 0) << "nothing was taken over by the leaving instance";
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstancePlugin, WithoutAPlaceTheApplicationStartsAlone) {
  TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  // A folder where the socket should be: no socket can be had, and nothing is taken away.
  fs::create_directory(runtime.path() / "app.test.instance.sock");
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1), 0);
  Builder builder;
  auto plugin =
      std::make_unique<SingleInstancePlugin>([](App&, const std::vector<std::string>&, const std::string&) {});
  auto* raw = plugin.get();
  builder.plugin(std::move(plugin));
  auto built = std::move(builder).build(context_with(std::string(IDENTIFIER)), std::make_unique<HeadlessBackend>());
  ASSERT_TRUE(built);
  EXPECT_FALSE(raw->listening());
  EXPECT_TRUE(fs::is_directory(runtime.path() / "app.test.instance.sock"));
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstancePlugin, AnIdentifierThatCannotNameTheSocketFailsTheBuild) {
  Builder builder;
  builder.plugin(
      std::make_unique<SingleInstancePlugin>([](App&, const std::vector<std::string>&, const std::string&) {}));
  auto built = std::move(builder).build(context_with("../elsewhere"), std::make_unique<HeadlessBackend>());
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().find("single-instance"), std::string::npos) << built.error();
}

}  // namespace
}  // namespace vl::fw
