// One hand-over to the running instance (a launch's connect and line, the instance's peer check and
// read off the main thread, the second-launch callback run on the main thread of a running
// application, and its confirmation back to the launch) against the floor of a bare local-socket
// connect, write and read of the same line between two threads with the same confirmation written
// back and read, alternated in the same benchmark (ratio_bare_line); BM_BareLocalSocketLine is
// the floor alone. Both end when the sender has the receiving side's word.
#include "vl/bench/alternate.hpp"
#include "vl/fw/headless.hpp"
#include "vl/fw/single_instance.hpp"
#include "windows.hpp"

#include "vl/test/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> ARGS = {"/opt/veloran-kestrava/veloran-kestrava", "--open", "/home/u/Charts/a.json"};
const std::string CWD = "/home/u";

// The receiving side's word that it has handled one line.
class Handled {
public:
  void tell() {
    std::lock_guard lock(m_mutex);
    ++m_count;
    m_changed.notify_one();
  }
  void wait(std::uint64_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_count >= count; });
  }

private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::uint64_t m_count = 0;
};

// The floor: a listening socket with a thread that takes each connection's line, tells it was
// handled, writes the confirmation and closes; each round connects, sends the line and reads the
// confirmation to the end.
class BareLocalSocket {
public:
  BareLocalSocket() : m_line(vl::fw::hand_over_line(ARGS, CWD)) {
    const fs::path path = m_dir.path() / "bare.sock";
    m_address.sun_family = AF_UNIX;
    std::strncpy(m_address.sun_path, path.c_str(), sizeof m_address.sun_path - 1);
    m_ready = ::bind(m_listener, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) == 0 &&
              ::listen(m_listener, 16) == 0;
    if (m_ready) m_server = std::thread([this] { serve(); });
  }
  ~BareLocalSocket() {
    if (m_server.joinable()) {
      const int last = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      (void)::connect(last, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address);
      ::close(last);
      m_server.join();
    }
    ::close(m_listener);
  }
  BareLocalSocket(const BareLocalSocket&) = delete;
  BareLocalSocket& operator=(const BareLocalSocket&) = delete;

  bool ready() const { return m_ready; }

  bool once() {
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool sent = ::connect(client, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) == 0 &&
                      ::send(client, m_line.data(), m_line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m_line.size());
    char answer[8];
    while (sent && ::read(client, answer, sizeof answer) > 0) {
    }
    ::close(client);
    if (sent) m_handled.wait(++m_sent);
    return sent;
  }

private:
  void serve() {
    for (;;) {
      const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      std::string got;
      char chunk[4096];
      ssize_t n = 0;
      while ((n = ::read(peer, chunk, sizeof chunk)) > 0) {
        got.append(chunk, static_cast<std::size_t>(n));
        if (got.find('\n') != std::string::npos) break;
      }
      if (got.empty()) {
        ::close(peer);
        return;  // the last, empty connect ends the server
      }
      benchmark::DoNotOptimize(got);
      m_handled.tell();
      (void)::send(peer, vl::fw::INSTANCE_CONFIRMATION.data(), vl::fw::INSTANCE_CONFIRMATION.size(), MSG_NOSIGNAL);
      ::close(peer);
    }
  }

  vl::test::TempDir m_dir;
  sockaddr_un m_address{};
  int m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool m_ready = false;
  const std::string m_line;
  Handled m_handled;
  std::uint64_t m_sent = 0;
  std::thread m_server;
};

void BM_BareLocalSocketLine(benchmark::State& state) {
  BareLocalSocket bare;
  if (!bare.ready()) {
    state.SkipWithError("listen");
    return;
  }
  for (auto _ : state) {
    if (!bare.once()) {
      state.SkipWithError("connect");
      break;
    }
  }
}
BENCHMARK(BM_BareLocalSocketLine)->UseRealTime();

// A running application with its single-instance listener, its main thread on a thread of its own.
class RunningInstance {
public:
  RunningInstance() {
    ::chmod(m_runtime.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", m_runtime.path().c_str(), 1);
    std::mutex mutex;
    std::condition_variable built;
    bool ready = false;
    m_main = std::thread([&] {
      vl::fw::Context context;
      context.identifier = "app.bench.instance";
      vl::fw::WindowSettings main;
      main.label = "main";
      main.url = "index.html";
      context.windows.push_back(main);
      vl::fw::Builder builder;
      builder.plugin(std::make_unique<vl::fw::SingleInstancePlugin>(
          [this](vl::fw::App& app, const std::vector<std::string>& args, const std::string& cwd) {
            vl::shell::on_second_instance(app, args, cwd);
            m_handled.tell();
          }));
      auto app = std::move(builder).build(std::move(context), std::make_unique<vl::fw::HeadlessBackend>());
      if (!app) throw std::runtime_error(app.error());
      (*app)->run_return([&](vl::fw::App& running, const vl::fw::RunEvent& event) {
        if (event.kind != vl::fw::RunEvent::Kind::Ready) return;
        std::lock_guard lock(mutex);
        m_app = &running;
        ready = true;
        built.notify_one();
      });
    });
    std::unique_lock lock(mutex);
    built.wait(lock, [&] { return ready; });
    auto place = vl::fw::instance_place("app.bench.instance", m_runtime.path().c_str());
    if (!place) throw std::runtime_error("no instance place");
    m_place = *place;
  }
  ~RunningInstance() {
    m_app->exit(0);
    m_main.join();
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  const vl::fw::InstancePlace& place() const { return m_place; }
  Handled& handled() { return m_handled; }

private:
  vl::test::TempDir m_runtime;
  vl::fw::InstancePlace m_place;
  Handled m_handled;
  vl::fw::App* m_app = nullptr;
  std::thread m_main;
};

void BM_HandOverToTheRunningInstance(benchmark::State& state) {
  RunningInstance instance;
  BareLocalSocket bare;
  if (!bare.ready()) {
    state.SkipWithError("listen");
    return;
  }
  vl::bench::Alternation alternation(state, "bare_line", [&] { return bare.once(); });
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const bool handed_over = alternation.subject([&] {
      // What a launch does: its line made from its arguments, then the claim that hands it over.
      const std::string line = vl::fw::hand_over_line(ARGS, CWD);
      if (vl::fw::claim_instance(instance.place(), line).outcome != vl::fw::Claim::Outcome::HandedOver) return false;
      instance.handled().wait(++sent);
      return true;
    });
    if (!handed_over) break;
  }
  alternation.finish();
}
BENCHMARK(BM_HandOverToTheRunningInstance)->UseRealTime();

}  // namespace
