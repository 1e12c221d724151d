#pragma once
// A one-thread HTTP server on 127.0.0.1 and an ephemeral port: every GET is answered with the
// page the test gives it, so a page of another origin can be framed by an application page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::test {

class LoopbackServer {
public:
  explicit LoopbackServer(std::function<std::string(const std::string& path)> page) : m_page(std::move(page)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 16) != 0) {
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    m_stop = true;
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    {
      std::lock_guard lock(m_clients_mutex);
      for (int client : m_client_fds) ::shutdown(client, SHUT_RDWR);
    }
    for (auto& t : m_client_threads) t.join();
    if (m_fd >= 0) ::close(m_fd);
  }
  int port() const { return m_port; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
  void serve() {
    while (!m_stop) {
      int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (m_stop) return;
        continue;
      }
      // Each connection is served on its own thread: the webview opens connections ahead of time
      // and may send its request on one of them much later (a loaded machine), so no connection
      // may hold up another, and none is closed before its request came.
      std::lock_guard lock(m_clients_mutex);
      m_client_fds.push_back(client);
      m_client_threads.emplace_back([this, client] { serve_client(client); });
    }
  }

  void serve_client(int client) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    if (request.find("\r\n\r\n") != std::string::npos) {
      std::string path = "/";
      auto sp = request.find(' ');
      if (sp != std::string::npos) {
        auto sp2 = request.find(' ', sp + 1);
        path = request.substr(sp + 1, sp2 - sp - 1);
      }
      std::string body = m_page(path);
      std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      std::size_t sent = 0;
      while (sent < response.size()) {
        ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    std::lock_guard lock(m_clients_mutex);
    std::erase(m_client_fds, client);
    ::close(client);
  }

  std::function<std::string(const std::string&)> m_page;
  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_clients_mutex;
  std::vector<int> m_client_fds;
  std::vector<std::thread> m_client_threads;
};

}  // namespace vl::test
