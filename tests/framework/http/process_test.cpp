// The fetch core in real processes: the cookie jar lives and dies with its process and never
// touches the disk, and the environment's proxy settings apply.
#include "fetch_fixture.hpp"
#include "vl/test/temp_dir.hpp"

#include "vl/os/fd.hpp"
#include "vl/os/spawn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace vl::fw::http::testing {
namespace {

using vl::test::TempDir;

struct ChildRun {
  int status = -1;
  std::string out;
};

// Runs vl_fetch_child with exactly `env`, in `cwd`.
ChildRun run_child(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::filesystem::path& cwd) {
  os::SpawnRequest request;
  request.program = VL_FETCH_CHILD_PATH;
  request.argv = {"vl_fetch_child"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = env;
  request.stdio = {os::Stdio::Null, os::Stdio::Pipe, os::Stdio::Inherit};
  request.working_dir = cwd;
  auto child = os::spawn(request);
  if (!child) return {};
  ChildRun run;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = os::read_some(child->out.get(), buf);
    if (!n || *n == 0) break;
    run.out.append(reinterpret_cast<const char*>(buf), *n);
  }
  auto status = os::wait_pid(child->pid);
  run.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return run;
}

// Every file under `root`, as paths relative to it.
std::vector<std::string> files_under(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.push_back(e.path().lexically_relative(root).string());
  }
  return out;
}

class FetchProcessTest : public FetchTest {
protected:
  FetchProcessTest() { std::ofstream(m_ca_dir.path() / "ca.pem") << m_ca.ca_pem(); }
  // A home of its own for each child: nothing inherited, every place a library might write
  // pointing into it.
  std::vector<std::string> child_env(std::vector<std::string> extra = {}) const {
    const std::string home = m_home.path().string();
    std::vector<std::string> env = {"HOME=" + home,
                                    "TMPDIR=" + home,
                                    "XDG_DATA_HOME=" + home + "/data",
                                    "XDG_CACHE_HOME=" + home + "/cache",
                                    "XDG_CONFIG_HOME=" + home + "/config",
                                    "XDG_RUNTIME_DIR=" + home + "/run",
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  std::string ca_file() const { return (m_ca_dir.path() / "ca.pem").string(); }

  TempDir m_ca_dir;
  TempDir m_home;
};

TEST_F(FetchProcessTest, CookiesEndWithTheProcessAndNeverReachTheDisk) {
  const std::string secret = "sid=Zq81xPLm0vVb3w";
  auto s = server([&](const HttpRequest& r, Reply& reply) {
    if (r.target == "/login") {
      reply.send(200, {{"Set-Cookie", secret + "; Path=/; Secure; HttpOnly; Max-Age=86400"}, {"X-From", "login"}},
                 "in");
    } else {
      reply.send(200, {{"X-From", "echo"}}, "cookie=" + r.header("Cookie"));
    }
  });
  // One process: the cookie from the first call goes with the second.
  auto first = run_child({ca_file(), s->origin() + "/login", s->origin() + "/echo"}, child_env(), m_home.path());
  EXPECT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out, "200 login in\n200 echo cookie=" + secret + "\n");
  // The next process starts with an empty jar, though the cookie was persistent (Max-Age).
  auto second = run_child({ca_file(), s->origin() + "/echo"}, child_env(), m_home.path());
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out, "200 echo cookie=\n");
  // Nothing was written where the processes lived.
  EXPECT_EQ(files_under(m_home.path()), std::vector<std::string>{});
}

// An HTTP proxy that takes CONNECT requests to loopback ports and tunnels them.
class ConnectProxy {
public:
  ConnectProxy() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 8) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    m_stop = true;
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
  }
  int port() const { return m_port; }
  std::vector<std::string> targets() const {
    std::lock_guard lock(m_mutex);
    return m_targets;
  }

private:
  void serve() {
    for (;;) {
      int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      tunnel(client);
      ::close(client);
      if (m_stop) return;
    }
  }
  // One tunnel at a time is all the test needs.
  void tunnel(int client) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    if (head.rfind("CONNECT ", 0) != 0 || sp2 == std::string::npos) return;
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(m_mutex);
      m_targets.push_back(target);
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(upstream);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (::write(client, ok.data(), ok.size()) != static_cast<ssize_t>(ok.size())) return;
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[16384];
    for (bool open = true; open;) {
      if (::poll(fds, 2, 10'000) <= 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        open = n > 0 && ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) == n;
      }
    }
    ::close(upstream);
  }

  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_targets;
  std::thread m_thread;
};

TEST_F(FetchProcessTest, TheEnvironmentsProxyIsUsed) {
  auto s = server([](const HttpRequest&, Reply& reply) {
    reply.close_connection();
    reply.send(201, {{"X-From", "server"}}, "via proxy");
  });
  ConnectProxy proxy;
  auto run = run_child({ca_file(), s->origin() + "/p"},
                       child_env({"https_proxy=http://127.0.0.1:" + std::to_string(proxy.port())}), m_home.path());
  EXPECT_EQ(run.status, 0) << run.out;
  // The server's own head, not the proxy's answer to CONNECT.
  EXPECT_EQ(run.out, "201 server via proxy\n");
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(s->port())});
}

TEST_F(FetchProcessTest, APinnedClientGoesStraightToItsServerAndTrustsItsRootsAlone) {
  auto s = server([](const HttpRequest&, Reply& reply) {
    reply.close_connection();
    reply.send(201, {{"X-From", "server"}}, "direct");
  });
  ConnectProxy proxy;
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  test::TestCa other("Other Root CA");
  std::ofstream(m_ca_dir.path() / "other.pem") << other.ca_pem();
  const std::string other_file = (m_ca_dir.path() / "other.pem").string();
  struct Case {
    const char* name;
    std::string roots_file;
    std::vector<std::string> env;
    std::string out;  // what the child prints
  };
  const std::vector<Case> cases = {
      {"every proxy variable names a live proxy",
       ca_file(),
       {"https_proxy=" + via, "HTTPS_PROXY=" + via, "all_proxy=" + via, "ALL_PROXY=" + via},
       "201 server direct\n"},
      // The server's CA is named everywhere a library might look for a default bundle; the client
      // was given another root, and that is all it trusts.
      {"the environment names the server's CA",
       other_file,
       {"SSL_CERT_FILE=" + ca_file(), "SSL_CERT_DIR=" + m_ca_dir.path().string(), "CURL_CA_BUNDLE=" + ca_file()},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_child({"--pinned", c.roots_file, s->origin() + "/p"}, child_env(c.env), m_home.path());
    if (c.out.empty()) {
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_NE(run.out.find("fetch request failed: "), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(run.out, c.out);
    }
  }
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{});
  // The refused one never got as far as a request.
  EXPECT_EQ(s->request_count(), 1u);
}

}  // namespace
}  // namespace vl::fw::http::testing
