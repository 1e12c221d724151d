#include "vl/test/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace vl::test {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares names ignoring ASCII case, as header names are matched.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Also drops a trailing carriage return, so values split on a bare "\n" would still come out
// clean.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test HTTPS server: %s failed\n", what);
  std::abort();
}

}  // namespace

// Returns the first matching header. A missing header and an empty one both give an empty string;
// has_header tells them apart.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return {};
}

bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& h : headers) {
    if (same_name(h.first, name)) return true;
  }
  return false;
}

bool Reply::raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // Chunks are capped at 1 MiB so that the length fits in SSL_write's int parameter.
    int n = SSL_write(m_ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    // Stops at the first failed write. Bytes written before that are already counted in m_written.
    if (n <= 0) return false;
    m_written += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Reply::head(int status, const Headers& headers) {
  // The status line always carries the fixed reason phrase "X"; only the code varies.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  if (m_close) out += "Connection: close\r\n";
  out += "\r\n";
  return raw(out);
}

bool Reply::send(int status, const Headers& headers, std::string_view body) {
  Headers all = headers;
  all.emplace_back("Content-Length", std::to_string(body.size()));
  // Content-Length follows the caller's headers. Thanks to &&, the body is not sent if the head
  // fails.
  return head(status, all) && raw(body);
}

// Sends bytes with no framing, for handlers that write their own head and body.
bool Reply::write(std::string_view bytes) { return raw(bytes); }

HttpsServer::HttpsServer(const ServerIdentity& identity, Handler handler, int send_buffer)
    : m_handler(std::move(handler)), m_send_buffer(send_buffer) {
  // A peer that goes away mid-answer must end the write, not the test process.
  std::signal(SIGPIPE, SIG_IGN);
  m_ctx = SSL_CTX_new(TLS_server_method());
  if (m_ctx == nullptr) die("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
  BIO* cert_bio = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  // A certificate or key that fails to parse, or that the context refuses, aborts the process.
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(m_ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(m_ctx, key) != 1) {
    die("server identity");
  }
  X509_free(cert);
  EVP_PKEY_free(key);

  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves port 0, so the kernel picks a free port; getsockname reads it back.
  if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 64) != 0) {
    die("listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  // The thread starts only after m_port and the context are ready, because serve uses them at
  // once.
  m_thread = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  m_stop = true;
  ::shutdown(m_fd, SHUT_RDWR);
  // The accept thread is joined before the client lists are read, so no descriptor or thread can
  // be added while they are walked.
  m_thread.join();
  {
    std::lock_guard lock(m_mutex);
    // This wakes each client thread blocked in SSL_read so that the joins below can finish.
    for (int fd : m_client_fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : m_client_threads) t.join();
  for (int fd : m_client_fds) ::close(fd);
  ::close(m_fd);
  SSL_CTX_free(m_ctx);
}

std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }

std::size_t HttpsServer::request_count() const {
  std::lock_guard lock(m_mutex);
  return m_log.size();
}

std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard lock(m_mutex);
  return m_log;
}

void HttpsServer::serve() {
  while (!m_stop) {
    int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (m_stop) return;
      continue;
    }
    if (m_stop) {
      ::close(fd);
      return;
    }
    // A positive m_send_buffer sets the kernel send buffer of each accepted socket.
    if (m_send_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &m_send_buffer, sizeof m_send_buffer);
    ++m_connections;
    std::lock_guard lock(m_mutex);
    m_client_fds.push_back(fd);
    m_client_threads.emplace_back([this, fd] { serve_client(fd); });
  }
}

void HttpsServer::serve_client(int fd) {
  SSL* ssl = SSL_new(m_ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string pending;
    char buf[16384];
    for (;;) {
      std::size_t end;
      // Bytes after the blank line may already belong to the body or to the next pipelined
      // request; they stay in pending.
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) goto done;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      HttpRequest request;
      std::string_view head(pending.data(), end);
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      // The target lies between the first and the last space, so "GET /a b HTTP/1.1" gives "/a b".
      // A request line without two separate spaces ends the connection.
      if (sp1 == std::string_view::npos || sp2 <= sp1) break;
      request.method = std::string(request_line.substr(0, sp1));
      request.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
        auto colon = line.find(':');
        // Header lines without a colon are skipped.
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
      }
      pending.erase(0, end + 4);
      std::size_t length = 0;
      if (std::string cl = request.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
      // Only Content-Length frames a body. Without it the body is empty and any further bytes are
      // read as the next request.
      while (pending.size() < length) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) goto done;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      request.body = pending.substr(0, length);
      pending.erase(0, length);
      {
        std::lock_guard lock(m_mutex);
        // The request is logged before the handler runs, so requests() already shows it while the
        // handler is still working.
        m_log.push_back(request);
      }
      Reply reply(ssl, m_written);
      if (same_name(request.header("Connection"), "close")) reply.close_connection();
      m_handler(request, reply);
      // The connection stays open for further requests unless the client sent Connection: close or
      // the handler asked to close.
      if (reply.closing()) break;
    }
  }
done:
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::shutdown(fd, SHUT_RDWR);
  ++m_closed;
  // The descriptor itself is closed when the server goes, so a number is never reused while
  // the destructor may still shut it down.
}

}  // namespace vl::test
