/*
 * Scripted HTTPS release server for updater tests: routes map an exact request target to a canned
 * reply. handle, run by the HTTPS server for each request, looks the route up under m_mutex and
 * sends it, with options for a close-delimited body, an announced length above the real body,
 * byte-by-byte trickling, or silence. The destructor sets m_released, which frees silent and
 * trickling handlers, before the server goes.
 */
#include "vl/test/updater/release_server.hpp"

#include <chrono>
#include <thread>

namespace vl::fw::updater::testing {

namespace {

// Escapes only quotes and backslashes; control characters pass through unchanged.
std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string manifest_json(std::string_view version, std::string_view url, std::string_view signature,
                          std::optional<std::string> notes, std::optional<std::string> pub_date) {
  std::string out = "{\"version\":" + json_text(version);
  if (notes) out += ",\"notes\":" + json_text(*notes);
  if (pub_date) out += ",\"pub_date\":" + json_text(*pub_date);
  // A fixed entry for another platform, so the client has to pick linux-x86_64 out of several.
  out += ",\"platforms\":{\"darwin-aarch64\":{\"url\":\"https://elsewhere.example/a.dmg\",\"signature\":\"eA==\"},";
  out += "\"linux-x86_64\":{\"url\":" + json_text(url) + ",\"signature\":" + json_text(signature) + "}}}";
  return out;
}

ReleaseServer::ReleaseServer(const test::TestCa& ca)
    : m_server(std::make_unique<test::HttpsServer>(
          ca.issue(), [this](const test::HttpRequest& request, test::Reply& reply) { handle(request, reply); })) {}

ReleaseServer::~ReleaseServer() {
  {
    std::lock_guard lock(m_mutex);
    m_released = true;
  }
  m_cv.notify_all();
  // Handlers are woken first, so none stays parked on m_cv while the server is destroyed.
  m_server.reset();
}

void ReleaseServer::route(const std::string& path, Route route) {
  std::lock_guard lock(m_mutex);
  m_routes[path] = std::move(route);
}

std::size_t ReleaseServer::hits(const std::string& path) const {
  std::size_t n = 0;
  // Counts every recorded request with that exact target, including those answered 404.
  for (const auto& r : m_server->requests()) {
    if (r.target == path) ++n;
  }
  return n;
}

void ReleaseServer::handle(const test::HttpRequest& request, test::Reply& reply) {
  Route route;
  {
    std::unique_lock lock(m_mutex);
    auto it = m_routes.find(request.target);
    if (it == m_routes.end()) {
      lock.unlock();
      reply.send(404, {}, "no such path");
      return;
    }
    // Copied so the reply is sent without holding the lock.
    route = it->second;
    if (route.silent) {
      // A silent route never answers: it waits until the destructor runs, then drops the
      // connection.
      m_cv.wait(lock, [&] { return m_released; });
      reply.close_connection();
      return;
    }
  }
  if (route.close_delimited) {
    // With no Content-Length, closing the connection is what marks the body's end.
    reply.close_connection();
    if (!reply.head(route.status, route.headers)) return;
  } else {
    test::Headers headers = route.headers;
    // A route may announce a length of its own (one over a cap, say) and send less.
    bool announced = false;
    for (const auto& h : headers) announced = announced || h.first == "Content-Length";
    if (announced) reply.close_connection();
    if (!announced) headers.emplace_back("Content-Length", std::to_string(route.body.size()));
    if (!reply.head(route.status, headers)) return;
  }
  if (route.trickle_ms == 0) {
    reply.write(route.body);
    return;
  }
  for (char c : route.body) {
    {
      std::unique_lock lock(m_mutex);
      // Each byte waits trickle_ms first; a release during the wait ends the reply mid-body.
      if (m_cv.wait_for(lock, std::chrono::milliseconds(route.trickle_ms), [&] { return m_released; })) return;
    }
    if (!reply.write(std::string_view(&c, 1))) return;
  }
}

}  // namespace vl::fw::updater::testing
