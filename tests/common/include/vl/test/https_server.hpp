#pragma once
// A loopback HTTPS server for tests: 127.0.0.1 on an ephemeral port, TLS with an identity issued
// by a test CA, HTTP/1.1 with keep-alive, one thread per connection. Every request is logged and
// handed to the test's handler, which answers through a Reply (whole, or head then body pieces,
// so a test can stream a large body, hold an answer back, or drop the connection).
#include "vl/test/test_ca.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vl::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  Headers headers;
  std::string body;
  // The first value of a header (any case), or empty.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class Reply {
public:
  Reply(SSL* ssl, std::atomic<std::uint64_t>& written) : m_ssl(ssl), m_written(written) {}
  // A whole answer with its Content-Length.
  bool send(int status, const Headers& headers, std::string_view body);
  // The head alone; the handler writes the body with `write` and must have given a
  // Content-Length, or call close_connection() after the body.
  bool head(int status, const Headers& headers);
  // False once the peer has gone.
  bool write(std::string_view bytes);
  // The connection closes after this answer.
  void close_connection() { m_close = true; }
  bool closing() const { return m_close; }

private:
  bool raw(std::string_view bytes);
  SSL* m_ssl;
  std::atomic<std::uint64_t>& m_written;
  bool m_close = false;
};

using Handler = std::function<void(const HttpRequest&, Reply&)>;

class HttpsServer {
public:
  // `send_buffer` > 0 sets SO_SNDBUF of every accepted connection (to keep kernel buffering small
  // in tests of the client's own buffering).
  HttpsServer(const ServerIdentity& identity, Handler handler, int send_buffer = 0);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return m_port; }
  // "https://127.0.0.1:<port>"
  std::string origin() const;

  std::size_t connections() const { return m_connections.load(); }
  std::size_t request_count() const;
  std::vector<HttpRequest> requests() const;
  // Bytes written to every connection so far (heads and bodies).
  std::uint64_t bytes_written() const { return m_written.load(); }
  // Connections whose peer has closed them or that ended, so far.
  std::size_t connections_closed() const { return m_closed.load(); }

private:
  void serve();
  void serve_client(int fd);

  Handler m_handler;
  int m_send_buffer;
  SSL_CTX* m_ctx = nullptr;
  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<std::size_t> m_connections{0};
  std::atomic<std::size_t> m_closed{0};
  std::atomic<std::uint64_t> m_written{0};
  mutable std::mutex m_mutex;
  std::vector<HttpRequest> m_log;
  std::vector<int> m_client_fds;
  std::vector<std::thread> m_client_threads;
  std::thread m_thread;
};

}  // namespace vl::test
