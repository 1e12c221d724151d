#pragma once
// Talking to the engine: an HTTPS client bound to one engine (one generation and port) that
// trusts the engine's own certificate alone, the one cached client the health checks and the
// request proxy share, the identity challenge an engine passes before anything that matters is
// sent to it, the one request sequence every exchange goes through, and the health check.
//
// Every step checks again that the engine it talks to is still the published one: a snapshot of
// the endpoint is taken when an operation starts, and a changed generation or port (or no engine
// at all) ends the operation with endpoint_changed. No lock is held while a request is in flight.
//
// Every exchange waits on the network, so these run on runtime workers, never on the main thread.
#include "endpoint.hpp"
#include "vl/crypto/secret.hpp"
#include "vl/engine/errors.hpp"
#include "vl/fw/http/fetch.hpp"
#include "vl/fw/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::engine {

// The time an operation may take, from its start to the last byte of its last answer.
using Budget = std::chrono::nanoseconds;

// One answer of the engine: its head, and its body read in pieces. An answer dropped before its
// body was read to the end stops its transfer (its connection is not reused).
class EngineResponse {
public:
  EngineResponse(std::shared_ptr<fw::http::FetchClient> fetch, fw::http::RequestId rid,
                 fw::http::FetchResponse head) noexcept;
  EngineResponse(EngineResponse&& other) noexcept;
  EngineResponse& operator=(EngineResponse&&) = delete;
  ~EngineResponse();

  long status() const noexcept { return m_head.status; }
  // The length the engine announced for the body, if it did.
  std::optional<std::uint64_t> announced_length() const noexcept { return m_head.content_length; }
  // The next piece of the body (empty and `done` at its end); the transport's error once the
  // transfer failed, and the unknown request once the body was read to its end or abandoned.
  std::expected<fw::http::BodyChunk, fw::http::FetchError> next_piece();
  // Stops the transfer now; nothing more is read.
  void abandon() noexcept;

private:
  std::shared_ptr<fw::http::FetchClient> m_fetch;
  fw::http::RequestId m_rid = 0;
  fw::http::FetchResponse m_head;
  bool m_open = true;  // the body is not read to its end and the request not cancelled
};

// An HTTPS client for the engine on one loopback port. Its rules: the engine certificate is the
// only trusted root (no system CA file or folder), the peer and its IP address entry 127.0.0.1
// are verified; no proxy of any kind (libcurl would otherwise take one from the environment and
// hand it the bearer token); redirects are answers, never followed; https only; HTTP/1.1 with no
// header beyond Host and those the request names (no Accept, no Expect: 100-continue, which
// would hold a large body back waiting for a reply); one timeout over each whole exchange; bodies
// in pieces with their announced length. Concurrent requests share its connections; each transfer
// is driven by one thread alone.
class EngineClient {
public:
  // Requests go to https://127.0.0.1:<port> and nowhere else. `roots` must hold the certificate.
  EngineClient(fw::Runtime& runtime, std::uint16_t port, std::shared_ptr<const fw::http::TrustRoots> roots);

  std::uint16_t port() const noexcept { return m_port; }

  struct Request {
    std::string method;  // "GET" or "POST"
    std::string url;     // a full address on the client's port
    fw::http::HeaderList headers{};
    std::optional<std::string> body{};
    Budget timeout{};  // the whole exchange, connection to the last byte of the body
  };
  // Sends `request` and waits for the head of its answer. The error is the transport's (no
  // connection, a refused certificate, the time ran out), for no answer at all.
  std::expected<EngineResponse, fw::http::FetchError> send(Request request);

private:
  std::uint16_t m_port;
  std::vector<fw::UrlScope> m_scope;
  std::shared_ptr<fw::http::FetchClient> m_fetch;
};

// A new client for the engine on `port` that trusts `certificate_pem` alone; client_not_created
// when the text holds no usable certificate. Its transfers run on `runtime`'s blocking pool.
std::expected<std::shared_ptr<EngineClient>, EngineError> build_engine_client(fw::Runtime& runtime, std::uint16_t port,
                                                                              std::string_view certificate_pem);

// The one cached engine client: built for one generation and port, unverified until its engine
// has passed the identity challenge. The lock is held only to read, replace, mark or empty the
// entry, never while a request is in flight; replacing or emptying it drops only the cache's own
// handle, so an operation that holds the client keeps using it.
class EngineClientCache {
public:
  struct Cached {
    std::shared_ptr<EngineClient> client;
    bool verified = false;
  };
  enum class State : std::uint8_t { Unverified = 0, Verified = 1, Empty = 2 };

  EngineClientCache() = default;
  EngineClientCache(const EngineClientCache&) = delete;
  EngineClientCache& operator=(const EngineClientCache&) = delete;

  // The entry's client when it is for this generation and port; otherwise a new client (built on
  // `runtime`) replaces the entry, unverified. A failed build leaves the entry as it was.
  std::expected<Cached, EngineError> cached_engine_client(fw::Runtime& runtime, std::uint64_t generation,
                                                          std::uint16_t port, std::string_view certificate_pem);
  // Empties the entry if it is for this generation and port; otherwise does nothing, so a late
  // failure of an older engine's operation never touches a newer engine's entry.
  void invalidate_engine_client(std::uint64_t generation, std::uint16_t port);
  // Marks the entry verified if it is for this generation and port; otherwise does nothing.
  void mark_engine_client_verified(std::uint64_t generation, std::uint16_t port);

  // The entry's state for this generation and port (Empty when the entry is for another).
  State state_of(std::uint64_t generation, std::uint16_t port) const;

private:
  mutable std::mutex m_lock;
  // Guarded by m_lock:
  std::shared_ptr<EngineClient> m_client;
  std::uint64_t m_generation = 0;
  std::uint16_t m_port = 0;
  State m_state = State::Empty;
};

// The process's cache.
EngineClientCache& engine_client_cache();

// What an exchange with the engine works on. The application's: the process's endpoint and
// client cache, and its runtime.
struct EngineLink {
  EngineEndpoint& endpoint;
  EngineClientCache& clients;
  fw::Runtime& runtime;
};
EngineLink engine_link(fw::Runtime& runtime);

// Success when `port` is the snapshot's port, is not 0, and the live endpoint still has the
// snapshot's generation and that port; endpoint_changed otherwise.
std::expected<void, EngineError> ensure_endpoint_generation(const EngineEndpoint& endpoint, EndpointSnapshot snapshot,
                                                            std::uint16_t port);

// "https://127.0.0.1:<port>"
std::string engine_base_url(std::uint16_t port);

// What a body that cannot be taken is reported as, for each kind of answer.
struct BodyErrors {
  EngineError too_large;   // past its cap
  EngineError unreadable;  // the transfer failed before its end
};
inline constexpr BodyErrors IDENTITY_BODY{EngineError::identity_response_too_large,
                                          EngineError::identity_response_unreadable};
inline constexpr BodyErrors HEALTH_BODY{EngineError::health_response_too_large,
                                        EngineError::health_response_unreadable};
inline constexpr BodyErrors RESPONSE_BODY{EngineError::response_too_large, EngineError::response_unreadable};

// The whole body, at most `cap` bytes, appended to `into` (which may already hold the start of an
// answer made around the body): an announced length above the cap fails before anything is read,
// and a piece that would take the body past it fails there. An announced body is read into room
// made once for all of it, with a few bytes to spare for the end of such an answer: a large one in
// a kept buffer (memory::take_text), which whoever is done with the answer gives back
// (memory::keep_text), as a body that fails here is given back.
std::expected<std::string, EngineError> read_capped_body(EngineResponse& response, std::size_t cap, BodyErrors errors,
                                                         std::string into = {});

// True when a byte of `nonce` is not an ASCII letter, digit, "-" or "_".
bool nonce_has_invalid_char(std::string_view nonce) noexcept;

// The proof that the engine holds `token`: unpadded base64url of HMAC-SHA256 keyed by the token
// over READINESS_LABEL followed by the nonce.
std::string engine_identity_proof(const crypto::SecretBytes& token, std::string_view nonce);

// The identity challenge: GET /api/readyz?nonce=<nonce> with no header of ours, waiting at most
// the budget or CHALLENGE_TIMEOUT_MAX, whichever is less; the answer must be status 200 with a
// body of at most SMALL_BODY_MAX_BYTES holding {"ok": true, "proof": <the proof for the nonce>}
// (other members ignored). The proof is compared in constant time for equal lengths.
std::expected<void, EngineError> verify_engine_identity(const EngineEndpoint& endpoint, EndpointSnapshot snapshot,
                                                        Budget budget, EngineClient& client, std::string_view base_url,
                                                        const crypto::SecretBytes& token, std::string_view nonce,
                                                        std::uint16_t port);

// The cached client of the engine published at `snapshot`, made on first use; a client that has
// not yet proven the engine's identity is challenged first, and dropped when the challenge fails.
// `left` is what the budget has left after the challenge (zero or less: nothing may be sent).
struct ProvenEngineClient {
  std::shared_ptr<EngineClient> client;
  Budget left;
};
std::expected<ProvenEngineClient, EngineError> proven_engine_client(const EngineLink& link, EndpointSnapshot snapshot,
                                                                    Budget budget, const crypto::SecretBytes& token,
                                                                    std::string_view nonce);

// One request to the engine and how each way it can fail is reported.
struct EngineCall {
  std::string method;  // "GET" or "POST"
  std::string path;    // below the engine's base: "/api/..."
  fw::http::HeaderList headers{};
  std::optional<std::string> body{};
  std::size_t answer_cap = 0;  // the answer's body, at most
  EngineError timed_out;       // the challenge left nothing of the budget for the request
  EngineError failed;          // no answer at all
  BodyErrors answer_errors;
  // When set, an answer other than 200 is refused with it before its body is read.
  std::optional<EngineError> rejected_unless_200{};
  // When set, writes the start of the caller's own answer, once the status is known, into the
  // buffer the body is then read into: an answer made of a head and the engine's body as it stands
  // needs no second copy of a large body.
  void (*answer_head)(long status, std::string& out) = nullptr;
};

// An answer of the engine: its status and its whole body, after what answer_head wrote.
struct EngineReply {
  long status = 0;
  std::string body;
  std::size_t head_size = 0;  // the bytes of `body` that answer_head wrote

  std::string_view engine_text() const noexcept { return std::string_view(body).substr(head_size); }
};

// The one request sequence of every exchange with the engine published at `snapshot`: the
// endpoint still the published one; the proven client (proven_engine_client, which has the engine
// take the challenge when it has not); the request, with what the budget has left; the endpoint
// checked again after the head and after the body. An exchange that got no answer, or whose body
// could not be read, drops the cached client, so that the next one challenges the engine again; a
// refused status keeps it.
std::expected<EngineReply, EngineError> call_engine(const EngineLink& link, EndpointSnapshot snapshot, Budget budget,
                                                    const crypto::SecretBytes& token, std::string_view nonce,
                                                    EngineCall call);

// The engine's health answer: `ok`, and `ephemerisPresent` when the engine gave one (null counts
// as not given).
struct EngineHealth {
  bool ok = false;
  std::optional<bool> ephemeris_present;
};

// {"ok": ..} followed by "ephemerisPresent" only when it was given.
std::string write_engine_health(const EngineHealth& health);

// Reads a health answer body: an object with `ok` (a boolean) and optionally `ephemerisPresent`
// (a boolean or null); other members are ignored; nothing else may follow the object.
std::optional<EngineHealth> parse_engine_health(std::string_view body);

// The health check of the engine of `snapshot`: GET /api/health through call_engine, which must
// answer 200 with a body of at most SMALL_BODY_MAX_BYTES that reads as a health answer.
std::expected<EngineHealth, EngineError> check_engine_health(const EngineLink& link, Budget budget,
                                                             const crypto::SecretBytes& token, std::string_view nonce,
                                                             EndpointSnapshot snapshot);

}  // namespace vl::engine
