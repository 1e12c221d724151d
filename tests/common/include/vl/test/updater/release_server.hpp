#pragma once
// Loopback HTTPS update servers for the updater's network tests: a test CA, servers whose
// certificates it issued, and a release (manifest and archive) served under fixed paths, with
// every request logged. Keys and certificates are made at test time; nothing is read from disk.
#include "vl/test/https_server.hpp"
#include "vl/test/test_ca.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vl::fw::updater::testing {

// A manifest offering `version` for linux-x86_64 at `url` with `signature` (base64), and for one
// other platform, with the optional texts when given.
std::string manifest_json(std::string_view version, std::string_view url, std::string_view signature,
                          std::optional<std::string> notes = "What changed.",
                          std::optional<std::string> pub_date = "2025-06-01T12:00:00Z");

// What one path answers.
struct Route {
  int status = 200;
  std::string body;
  // A Content-Length given here is sent as it is (the connection then closes after the body).
  test::Headers headers{};
  // Sent without Content-Length, the end marked by closing the connection.
  bool close_delimited = false;
  // Says nothing until the server is released (a server that accepted and went silent).
  bool silent = false;
  // Writes the body a byte at a time with this pause between bytes (0: at once).
  int trickle_ms = 0;
};

class ReleaseServer {
public:
  explicit ReleaseServer(const test::TestCa& ca);
  // Releases silent routes, then stops the server.
  ~ReleaseServer();

  // "https://127.0.0.1:<port>"
  std::string origin() const { return m_server->origin(); }
  int port() const { return m_server->port(); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }

  void route(const std::string& path, Route route);
  // The requests for `path` so far.
  std::size_t hits(const std::string& path) const;
  std::vector<test::HttpRequest> requests() const { return m_server->requests(); }
  std::uint64_t bytes_written() const { return m_server->bytes_written(); }

private:
  void handle(const test::HttpRequest& request, test::Reply& reply);

  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_released = false;
  std::map<std::string, Route> m_routes;
  std::unique_ptr<test::HttpsServer> m_server;
};

}  // namespace vl::fw::updater::testing
