#pragma once
// The page fetch core. A page creates a request (checked against the scopes of the grants that
// let its call through), sends it (redirects followed by hand, each hop checked against the same
// scopes before it is requested), then reads the body in pieces; or cancels it at any point.
//
// Network work runs on one driver task on the runtime's blocking pool, which owns every
// transfer; the calls below hand it work and wait for their answer, so they block their thread
// and belong on runtime workers, never on the main thread. The body is buffered up to
// BODY_BUFFER_MAX_BYTES per request: past that the transfer pauses until the page reads.
//
// Request ids are random and bound to the webview that created them: another webview's id, one
// never given, or one already finished is "unknown fetch request id".
#include "vl/fw/http/cookie_jar.hpp"
#include "vl/fw/http/request.hpp"
#include "vl/fw/http/tls.hpp"
#include "vl/fw/ipc/permissions.hpp"
#include "vl/fw/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vl::fw::http {

// Below 2^53, so a page's JavaScript number holds it exactly; never 0.
using RequestId = std::uint64_t;

// A page's client leaves every one of these off.
struct Pinning {
  // The given roots are the only trust: no CA file or folder of the system (nor one named by the
  // environment) is loaded, so only a certificate the caller chose is accepted.
  bool given_roots_only = false;
  // No proxy of any kind. libcurl otherwise takes one from the environment (https_proxy,
  // HTTPS_PROXY, all_proxy), and a proxy sees every request header, a bearer token included.
  bool no_proxy = false;
  // A redirect is the answer, its body included; it is never followed.
  bool no_redirects = false;
  // Only https addresses are requested; an http one fails without a connection.
  bool https_only = false;
  // HTTP/1.1, and no header of the client's own beyond Host: libcurl's default Accept is left
  // out. (The body's Content-Length is sent; libcurl's Expect: 100-continue never is.)
  bool bare_http11 = false;
};

struct ClientOptions {
  // Trusted besides the system's bundle; none: the bundle alone.
  std::shared_ptr<const TrustRoots> roots;
  // The process's page cookie jar; none: no cookie is kept or sent.
  std::shared_ptr<const CookieJar> cookies;
  // A transfer that moves no byte for this long fails (a server that accepts and then says
  // nothing). None: a transfer may wait as long as its reader does (a page's long poll).
  std::optional<std::chrono::seconds> stall_timeout{};
  // For a native client of one known server (the engine sidecar) rather than of a page's web:
  // what that server is, and the only way to reach it, are fixed by the caller.
  Pinning pinning{};
};

class FetchClient {
public:
  // The driver starts with the first request, on `runtime`, which must outlive the client or stop
  // before it.
  FetchClient(Runtime& runtime, ClientOptions options);
  // Cancels every open request and waits for the driver to end.
  ~FetchClient();
  FetchClient(const FetchClient&) = delete;
  FetchClient& operator=(const FetchClient&) = delete;

  // Checks and keeps a request; nothing is sent yet. The address must be allowed by one of
  // `scopes`, the method and headers must pass their checks.
  std::expected<RequestId, FetchError> fetch(std::string_view webview, std::vector<UrlScope> scopes,
                                             FetchRequest request);
  // Sends the request and waits for the final response's head. A failure frees the request.
  std::expected<FetchResponse, FetchError> send(std::string_view webview, RequestId rid);
  // Waits for the next piece of the body (at most BODY_CHUNK_MAX_BYTES). The piece that ends the
  // body says so and frees the request; a failure frees it too.
  std::expected<BodyChunk, FetchError> read_body(std::string_view webview, RequestId rid);
  // Frees the request at any point, stopping its transfer; a `send` or `read_body` waiting on it
  // answers that it was cancelled.
  std::expected<void, FetchError> cancel(std::string_view webview, RequestId rid);

  // Frees every request of a webview that has gone.
  void forget_webview(std::string_view webview);
  // Requests open now (created and not yet freed).
  std::size_t open_requests() const;

  struct Impl;

private:
  std::shared_ptr<Impl> m_impl;
};

}  // namespace vl::fw::http
