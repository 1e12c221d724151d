// A sign-in's callback, from the browser's request to the answered code, through
// run_oauth_loopback (listener bound, state made, browser asked, request read, page sent, code
// taken, listener closed) against a bare loop on a loopback socket doing the least the same
// exchange needs (accept, one read, one write, close), alternated in the same benchmark
// (ratio_bare_exchange); BM_BareLoopbackExchange is the floor alone. The "browser" is a thread of
// this process that is handed each address and calls back at once. The sign-ins listen on a port
// of their own, so that a run never meets a test or a real sign-in on the product's fixed one.
// BM_SignInCallbackBehindSilentConnections is the same sign-in with eight connections opened
// before the callback that never send a byte (speculative connections a browser keeps, or a local
// program's), alternated with the plain sign-in as well: ratio_callback is what the silent ones
// cost the callback.
#include "sign_in.hpp"
#include "vl/bench/alternate.hpp"
#include "vl/test/loopback_port.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string REQUEST_TAIL = " HTTP/1.1\r\nHost: 127.0.0.1:8788\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Closes with a reset once the exchange is over. The listener closes first, so an orderly end
// would leave its side of every connection in TIME_WAIT on the sign-in's port for a minute; tens of
// thousands of rounds of them make each new bind of the port scan them all, which no real
// sign-in meets and which would swamp what is measured here.
void close_abortively(int fd) {
  const linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd);
}

// Connects, sends the request, reads the reply to its end.
void call_back(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) std::abort();
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  close_abortively(fd);
}

// A browser that waits for each address and calls back on `port` with the address's state.
class Browser {
public:
  // `silent`: connections opened before each callback that send nothing; they are closed once the
  // callback has its reply.
  explicit Browser(std::uint16_t port, int silent = 0) : m_port(port), m_silent(silent), m_thread([this] { run(); }) {}
  ~Browser() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  bool open(std::string_view url) {
    {
      std::lock_guard lock(m_mutex);
      m_url = std::string(url);
    }
    m_changed.notify_all();
    return true;
  }

private:
  void run() {
    const std::string prefix = "%2Fcb%2F";
    while (true) {
      std::string url;
      {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stop || m_url; });
        if (m_stop) return;
        url = std::move(*m_url);
        m_url.reset();
      }
      const auto at = url.find(prefix) + prefix.size();
      const std::string state = url.substr(at, url.find('&', at) - at);
      std::vector<int> silent;
      for (int i = 0; i < m_silent; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(m_port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
        silent.push_back(fd);
      }
      call_back(m_port, "GET /cb/" + state + "?code=4%2F0AbCdEf+g" + REQUEST_TAIL);
      for (const int fd : silent) close_abortively(fd);
    }
  }

  std::uint16_t m_port;
  int m_silent;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::optional<std::string> m_url;
  bool m_stop = false;
  std::thread m_thread;
};

// Sign-ins through run_oauth_loopback, with a browser of their own (see Browser for `silent`).
class SignIns {
public:
  explicit SignIns(int silent) : m_port(vl::test::free_loopback_port()), m_browser(m_port, silent) {
    m_options.port = m_port;
    m_options.open_browser = [this](std::string_view url) { return m_browser.open(url); };
  }
  bool once() {
    auto code = vl::host::run_oauth_loopback("https://api.bench.example", m_options);
    benchmark::DoNotOptimize(code);
    return code.has_value();
  }

private:
  std::uint16_t m_port;
  Browser m_browser;
  vl::host::LoopbackOptions m_options;
};

// The floor: a listener bound once, and per round the same browser's request accepted, read once,
// answered with the same reply and closed.
class BareExchange {
public:
  BareExchange() {
    const int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = loopback(0);
    m_ready = ::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              ::listen(m_listener, 128) == 0;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &length);
    m_browser = std::make_unique<Browser>(ntohs(bound.sin_port));
  }
  ~BareExchange() {
    m_browser.reset();
    ::close(m_listener);
  }
  BareExchange(const BareExchange&) = delete;
  BareExchange& operator=(const BareExchange&) = delete;

  bool ready() const { return m_ready; }
  void once() {
    m_browser->open(m_url);
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buffer[4096];
    benchmark::DoNotOptimize(::recv(fd, buffer, sizeof buffer, 0));
    benchmark::DoNotOptimize(::send(fd, m_reply.data(), m_reply.size(), MSG_NOSIGNAL));
    ::close(fd);
  }

private:
  int m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool m_ready = false;
  std::unique_ptr<Browser> m_browser;
  const std::string m_url = "x%2Fcb%2F" + std::string(43, 's') + "&";
  const std::string_view m_reply = vl::host::callback_reply();
};

void sign_in_rounds(benchmark::State& state, int silent) {
  BareExchange bare;
  if (!bare.ready()) {
    state.SkipWithError("bind");
    return;
  }
  std::optional<SignIns> plain;
  std::vector<vl::bench::Floor> floors{vl::bench::Floor::of("bare_exchange", [&] { bare.once(); })};
  if (silent > 0) {
    plain.emplace(0);
    floors.push_back(vl::bench::Floor::of("callback", [&] { return plain->once(); }));
  }
  SignIns sign_ins(silent);
  vl::bench::Alternation alternation(state, std::move(floors));
  for (auto _ : state) {
    if (!alternation.subject([&] { return sign_ins.once(); })) break;
  }
  alternation.finish();
}
void BM_SignInCallback(benchmark::State& state) { sign_in_rounds(state, 0); }
BENCHMARK(BM_SignInCallback)->UseRealTime();

void BM_SignInCallbackBehindSilentConnections(benchmark::State& state) { sign_in_rounds(state, 8); }
BENCHMARK(BM_SignInCallbackBehindSilentConnections)->UseRealTime();

void BM_BareLoopbackExchange(benchmark::State& state) {
  BareExchange bare;
  if (!bare.ready()) {
    state.SkipWithError("bind");
    return;
  }
  for (auto _ : state) bare.once();
}
BENCHMARK(BM_BareLoopbackExchange)->UseRealTime();

}  // namespace
