/*
 * Talks HTTPS to the engine on a loopback port: EngineClient registers each request with the fetch
 * core under one requester name, and EngineResponse reads or cancels that request's body piece by
 * piece. A process-wide EngineClientCache holds one client per engine generation and port, behind
 * a mutex. proven_engine_client takes the cached client and challenges the engine with an HMAC
 * proof when the client is not yet verified, then marks it verified. call_engine runs each
 * exchange in order (snapshot check, proven client, send, body read) and checks the live endpoint
 * again between steps. The health check and its JSON reader and writer sit on top of call_engine.
 */
#include "client.hpp"

#include "tls_identity.hpp"
#include "vl/base/try.hpp"
#include "vl/crypto/base64.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/engine/limits.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/memory/pool.hpp"

#include <algorithm>
#include <utility>

namespace vl::engine {
namespace {

namespace http = fw::http;
using Clock = std::chrono::steady_clock;

// The fetch core keeps each request under the webview that made it; the engine's are all ours.
constexpr std::string_view REQUESTER = "vl-engine";

// Wraps an error so that a function returning any std::expected with an EngineError error can
// return fail(...), whatever its value type.
std::unexpected<EngineError> fail(EngineError error) { return std::unexpected(error); }

// A duration as whole milliseconds, rounded up so that a budget with time left never becomes 0.
std::chrono::milliseconds whole_ms(Budget budget) { return std::chrono::ceil<std::chrono::milliseconds>(budget); }

// Passed into the ClientOptions of every EngineClient; each of the five flags is switched on here,
// and the trusted roots come separately from the constructor.
http::Pinning engine_pinning() {
  http::Pinning pinning;
  pinning.given_roots_only = true;
  pinning.no_proxy = true;
  pinning.no_redirects = true;
  pinning.https_only = true;
  pinning.bare_http11 = true;
  return pinning;
}

// What a body read whole into its announced room leaves free at its end: enough for the closing
// bytes of an answer made around it, so that closing that answer never moves the body.
constexpr std::size_t ANSWER_TAIL_ROOM = 16;

// The members a challenge answer must have; nothing else is looked at.
struct Readiness {
  bool ok = false;
  // Points into the parsed JSON document, so it is valid only while that document lives;
  // verify_engine_identity keeps the document until after the comparison.
  std::string_view proof;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// EngineResponse

EngineResponse::EngineResponse(std::shared_ptr<http::FetchClient> fetch, http::RequestId rid,
                               http::FetchResponse head) noexcept
    : m_fetch(std::move(fetch)), m_rid(rid), m_head(std::move(head)) {}

// m_open is exchanged to false in the source, so the moved-from object's destructor does not
// cancel the request the new object now owns.
EngineResponse::EngineResponse(EngineResponse&& other) noexcept
    : m_fetch(std::move(other.m_fetch)),
      m_rid(other.m_rid),
      m_head(std::move(other.m_head)),
      m_open(std::exchange(other.m_open, false)) {}

// An answer dropped with its body unread cancels its request in the fetch core through abandon.
EngineResponse::~EngineResponse() { abandon(); }

std::expected<http::BodyChunk, http::FetchError> EngineResponse::next_piece() {
  // The fetch core has freed the request: at the last piece, at a failure, or when abandoned.
  if (!m_open) return std::unexpected(http::FetchError{http::FetchError::Kind::UnknownId, {}});
  // A failure or the last piece means the fetch core has freed the request, so m_open closes and a
  // later abandon sends no cancel.
  auto piece = m_fetch->read_body(REQUESTER, m_rid);
  if (!piece) {
    m_open = false;
    return std::unexpected(std::move(piece.error()));
  }
  if (piece->done) m_open = false;
  return std::move(*piece);
}

void EngineResponse::abandon() noexcept {
  // A moved-from response has m_open false; the null check also covers a response with no fetch
  // client. The cancel result is ignored because the request may already be gone.
  if (!m_open || !m_fetch) return;
  m_open = false;
  (void)m_fetch->cancel(REQUESTER, m_rid);
}

// ---------------------------------------------------------------------------------------------
// EngineClient

EngineClient::EngineClient(fw::Runtime& runtime, std::uint16_t port, std::shared_ptr<const http::TrustRoots> roots)
    : m_port(port),
      m_scope{fw::UrlScope{{engine_base_url(port)}, {}}},
      m_fetch(std::make_shared<http::FetchClient>(
          runtime, http::ClientOptions{.roots = std::move(roots), .cookies = nullptr, .pinning = engine_pinning()})) {}

// Two steps: fetch registers the request under REQUESTER, limited to m_scope (only this port's
// base URL), and send then waits for the head. The timeout is rounded up, so a budget of 1.2 ms
// becomes 2 ms, never 1.
std::expected<EngineResponse, http::FetchError> EngineClient::send(Request request) {
  http::FetchRequest fetch{std::move(request.method), std::move(request.url), std::move(request.headers),
                           std::move(request.body), whole_ms(request.timeout)};
  const http::RequestId rid = VL_TRY(m_fetch->fetch(REQUESTER, m_scope, std::move(fetch)));
  auto head = VL_TRY(m_fetch->send(REQUESTER, rid));
  // The response holds its own share of m_fetch, so it can still read or cancel after the cache
  // drops this client.
  return EngineResponse(m_fetch, rid, std::move(head));
}

std::expected<std::shared_ptr<EngineClient>, EngineError> build_engine_client(fw::Runtime& runtime, std::uint16_t port,
                                                                              std::string_view certificate_pem) {
  // Fails on text that does not parse; the empty check below rejects text that parses to no
  // certificate.
  auto roots = http::TrustRoots::from_pem(certificate_pem);
  // A blank text would be a client that trusts nothing: never a usable engine client.
  if (!roots || roots->empty()) return fail(EngineError::client_not_created);
  return std::make_shared<EngineClient>(runtime, port, std::make_shared<const http::TrustRoots>(std::move(*roots)));
}

// ---------------------------------------------------------------------------------------------
// EngineClientCache

std::expected<EngineClientCache::Cached, EngineError> EngineClientCache::cached_engine_client(
    fw::Runtime& runtime, std::uint64_t generation, std::uint16_t port, std::string_view certificate_pem) {
  // Declared before the guard so that it is destroyed after the guard unlocks m_lock.
  std::shared_ptr<EngineClient> replaced;  // dropped after the lock: its transfers end first
  std::lock_guard guard(m_lock);
  // A hit needs a non-empty entry with the same generation and the same port. An entry for
  // generation 3 on port 5000 asked for generation 3 on port 5001 is rebuilt.
  if (m_state != State::Empty && m_generation == generation && m_port == port) {
    return Cached{m_client, m_state == State::Verified};
  }
  // VL_TRY returns a build failure before any field changes, so the old entry stays as it was.
  auto built = VL_TRY(build_engine_client(runtime, port, certificate_pem));
  replaced = std::exchange(m_client, std::move(built));
  m_generation = generation;
  m_port = port;
  // A new client always starts unverified, even for a generation that was already verified on
  // another port.
  m_state = State::Unverified;
  return Cached{m_client, false};
}

void EngineClientCache::invalidate_engine_client(std::uint64_t generation, std::uint16_t port) {
  // As in cached_engine_client, declared before the guard so the client is released after the
  // unlock.
  std::shared_ptr<EngineClient> dropped;
  std::lock_guard guard(m_lock);
  // Any mismatch leaves the entry alone, so a stale operation of an older generation cannot empty
  // a newer engine's entry.
  if (m_state == State::Empty || m_generation != generation || m_port != port) return;
  dropped = std::move(m_client);
  m_state = State::Empty;
}

void EngineClientCache::mark_engine_client_verified(std::uint64_t generation, std::uint16_t port) {
  std::lock_guard guard(m_lock);
  if (m_state == State::Empty || m_generation != generation || m_port != port) return;
  m_state = State::Verified;
}

EngineClientCache::State EngineClientCache::state_of(std::uint64_t generation, std::uint16_t port) const {
  std::lock_guard guard(m_lock);
  // A mismatch reports Empty; a matching entry that was emptied also reports Empty, through
  // m_state.
  if (m_generation != generation || m_port != port) return State::Empty;
  return m_state;
}

EngineClientCache& engine_client_cache() {
  // A function-local static: initialised once on first use, with initialisation that is
  // thread-safe by the language, and kept until the process ends.
  static EngineClientCache cache;
  return cache;
}

EngineLink engine_link(fw::Runtime& runtime) { return EngineLink{engine_endpoint(), engine_client_cache(), runtime}; }

// ---------------------------------------------------------------------------------------------
// Checks

std::expected<void, EngineError> ensure_endpoint_generation(const EngineEndpoint& endpoint, EndpointSnapshot snapshot,
                                                            std::uint16_t port) {
  // Rejects a zero or mismatched port without reading the live endpoint.
  if (port == 0 || port != snapshot.port) return fail(EngineError::endpoint_changed);
  const EndpointSnapshot live = endpoint.snapshot();
  // Both parts must still match. Snapshot generation 4 on port 5000 against a live generation 5 on
  // port 5000 (a restarted engine on the same port) is endpoint_changed.
  if (live.generation != snapshot.generation || live.port != port) return fail(EngineError::endpoint_changed);
  return {};
}

std::string engine_base_url(std::uint16_t port) { return "https://127.0.0.1:" + std::to_string(port); }

std::expected<std::string, EngineError> read_capped_body(EngineResponse& response, std::size_t cap, BodyErrors errors,
                                                         std::string into) {
  const auto announced = response.announced_length();
  // A body announced past the cap is refused before any byte is read, and its transfer is stopped.
  if (announced && *announced > cap) {
    response.abandon();
    return fail(errors.too_large);
  }
  // Bytes already in `into` (an answer head) do not count toward the cap; only bytes from `start`
  // on do.
  const std::size_t start = into.size();
  if (announced) {
    // A large answer goes into a kept buffer, the one its reader gave back after the last large
    // answer or line, rather than into fresh memory faulted in page by page at every answer.
    const std::size_t room = start + static_cast<std::size_t>(*announced) + ANSWER_TAIL_ROOM;
    // A buffer is taken only when the current one is too small. The existing head is copied into
    // it, and the swap leaves the old buffer in `kept`, which is released at the end of this
    // block.
    if (into.capacity() < room) {
      std::string kept = memory::take_text(room);
      kept.append(into);
      into.swap(kept);
    }
  }
  // A body that is not taken gives its room back where it came from.
  const auto refuse = [&into](EngineError error) {
    memory::keep_text(std::move(into));
    return fail(error);
  };
  for (;;) {
    auto piece = response.next_piece();
    if (!piece) return refuse(errors.unreadable);
    // Written as the room left, cap minus bytes read, so no sum can overflow; that difference
    // never goes below zero because every accepted piece fits. For example, cap 100 with 90 bytes
    // read refuses an 11-byte piece.
    if (piece->bytes.size() > cap - (into.size() - start)) {
      response.abandon();
      return refuse(errors.too_large);
    }
    into += piece->bytes;
    // An unannounced body grows by ordinary appends; the cap still bounds it piece by piece.
    if (piece->done) return into;
  }
}

bool nonce_has_invalid_char(std::string_view nonce) noexcept {
  // Explicit ASCII ranges rather than locale-dependent classification. The nonce goes into the
  // query string unescaped, and these characters need no escaping there. An empty nonce has no
  // invalid character.
  return std::any_of(nonce.begin(), nonce.end(), [](char c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    return !(letter || digit || c == '-' || c == '_');
  });
}

std::string engine_identity_proof(const crypto::SecretBytes& token, std::string_view nonce) {
  // The message is the label followed by the nonce, held in SecretBytes.
  crypto::SecretBytes message(READINESS_LABEL.size() + nonce.size());
  std::copy(READINESS_LABEL.begin(), READINESS_LABEL.end(), message.data());
  std::copy(nonce.begin(), nonce.end(), message.data() + READINESS_LABEL.size());
  crypto::Sha256Digest mac = crypto::hmac_sha256(token.span(), message.span());
  std::string proof = crypto::encode_base64url(mac);
  // Only the raw MAC is wiped here; the returned text is the caller's to wipe, as
  // verify_engine_identity does with `expected`.
  crypto::cleanse(mac.data(), mac.size());
  return proof;
}

namespace {

// {"ok": boolean, "proof": string, ..}: each once (the reader refuses a repeated key), other
// members ignored, nothing but white space after the object.
std::optional<Readiness> parse_readiness(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* ok = value.find("ok");
  const json::Value* proof = value.find("proof");
  // Both members must be present with the right types; a missing member and a wrong type alike
  // give nullopt.
  if (ok == nullptr || !ok->is_boolean() || proof == nullptr || !proof->is_string()) return std::nullopt;
  return Readiness{ok->as_bool(), proof->as_string()};
}

}  // namespace

std::expected<void, EngineError> verify_engine_identity(const EngineEndpoint& endpoint, EndpointSnapshot snapshot,
                                                        Budget budget, EngineClient& client, std::string_view base_url,
                                                        const crypto::SecretBytes& token, std::string_view nonce,
                                                        std::uint16_t port) {
  // Every parameter is checked before any network traffic. An empty token, a nonce outside the
  // byte bounds or with a bad character, or a budget of zero or less is rejected at once.
  if (port == 0 || token.empty() || nonce.size() < NONCE_MIN_BYTES || nonce.size() > NONCE_MAX_BYTES ||
      budget <= Budget::zero() || nonce_has_invalid_char(nonce)) {
    return fail(EngineError::identity_parameters_rejected);
  }
  VL_TRY(ensure_endpoint_generation(endpoint, snapshot, port));

  std::string url(base_url);
  url += "/api/readyz?nonce=";
  url += nonce;
  // No headers are sent, so the bearer token never reaches an engine that has not yet proven
  // itself.
  auto answer = client.send({"GET", std::move(url), {}, std::nullopt, std::min<Budget>(budget, CHALLENGE_TIMEOUT_MAX)});
  // No answer at all is challenge_failed; an answer with a status other than 200 is
  // challenge_rejected.
  if (!answer) return fail(EngineError::identity_challenge_failed);
  if (answer->status() != 200) return fail(EngineError::identity_challenge_rejected);
  const std::string body = VL_TRY(read_capped_body(*answer, SMALL_BODY_MAX_BYTES, IDENTITY_BODY));

  auto document = json::read_json(body);
  if (!document) return fail(EngineError::identity_response_invalid);
  const auto readiness = parse_readiness(*document);
  if (!readiness) return fail(EngineError::identity_response_invalid);
  std::string expected = engine_identity_proof(token, nonce);
  // Lengths are compared first (they are not secret); equal lengths are compared in full.
  const bool matches = crypto::equal_constant_time(readiness->proof, expected);
  // Wiped right after the comparison, before any return.
  crypto::cleanse(expected.data(), expected.size());
  // Both conditions must hold: an engine answering ok false with the right proof still fails.
  if (!readiness->ok || !matches) return fail(EngineError::identity_proof_mismatch);

  // The engine may have been replaced while the challenge was in flight.
  VL_TRY(ensure_endpoint_generation(endpoint, snapshot, port));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Health

std::string write_engine_health(const EngineHealth& health) {
  std::string out;
  // Writes ok first, then ephemerisPresent only when set: {true, nullopt} gives {"ok":true}.
  json::ObjectWriter writer(out);
  writer.boolean("ok", health.ok);
  if (health.ephemeris_present) writer.boolean("ephemerisPresent", *health.ephemeris_present);
  // Two booleans cannot fail to be written.
  (void)writer.finish();
  return out;
}

std::optional<EngineHealth> parse_engine_health(std::string_view body) {
  auto document = json::read_json(body);
  if (!document || !document->is_object()) return std::nullopt;
  const json::Value* ok = document->find("ok");
  if (ok == nullptr || !ok->is_boolean()) return std::nullopt;
  EngineHealth health{ok->as_bool(), std::nullopt};
  // {"ok":true,"ephemerisPresent":null} reads as not given; {"ok":true,"ephemerisPresent":1} makes
  // the whole answer invalid.
  if (const json::Value* present = document->find("ephemerisPresent"); present != nullptr && !present->is_null()) {
    if (!present->is_boolean()) return std::nullopt;
    health.ephemeris_present = present->as_bool();
  }
  return health;
}

std::expected<ProvenEngineClient, EngineError> proven_engine_client(const EngineLink& link, EndpointSnapshot snapshot,
                                                                    Budget budget, const crypto::SecretBytes& token,
                                                                    std::string_view nonce) {
  // Its certificate text is used only when the cache has to build a new client.
  const EngineTlsIdentity& identity = generate_engine_tls_identity();
  const std::uint16_t port = snapshot.port;
  const auto cached =
      VL_TRY(link.clients.cached_engine_client(link.runtime, snapshot.generation, port, identity.certificate_pem));
  // The clock starts after the cache lookup, so only the challenge's time is taken off the budget.
  const auto started = Clock::now();
  if (!cached.verified) {
    if (auto verified = verify_engine_identity(link.endpoint, snapshot, budget, *cached.client, engine_base_url(port),
                                               token, nonce, port);
        !verified) {
      // A failed challenge empties the entry, so the next operation builds a fresh client and
      // challenges again.
      link.clients.invalidate_engine_client(snapshot.generation, port);
      return std::unexpected(verified.error());
    }
    link.clients.mark_engine_client_verified(snapshot.generation, port);
  }
  // For example, a budget of 2 s and a 300 ms challenge leave 1.7 s; a slow challenge can leave
  // zero or less.
  return ProvenEngineClient{cached.client, budget - std::chrono::duration_cast<Budget>(Clock::now() - started)};
}

std::expected<EngineReply, EngineError> call_engine(const EngineLink& link, EndpointSnapshot snapshot, Budget budget,
                                                    const crypto::SecretBytes& token, std::string_view nonce,
                                                    EngineCall call) {
  const std::uint16_t port = snapshot.port;
  VL_TRY(ensure_endpoint_generation(link.endpoint, snapshot, port));
  const auto proven = VL_TRY(proven_engine_client(link, snapshot, budget, token, nonce));
  // Nothing is sent when the challenge used the whole budget.
  if (proven.left <= Budget::zero()) return fail(call.timed_out);
  EngineClient::Request request{std::move(call.method), engine_base_url(port) + call.path, std::move(call.headers),
                                std::move(call.body), proven.left};
  // What takes the cached client with it: the next exchange challenges the engine again.
  const auto drop_client = [&](EngineError error) {
    link.clients.invalidate_engine_client(snapshot.generation, port);
    return fail(error);
  };
  // Checked again just before sending, since the challenge may have taken time.
  VL_TRY(ensure_endpoint_generation(link.endpoint, snapshot, port));
  auto answer = proven.client->send(std::move(request));
  if (!answer) return drop_client(call.failed);
  VL_TRY(ensure_endpoint_generation(link.endpoint, snapshot, port));
  const long status = answer->status();
  // A refused status returns without drop_client, so the verified client stays cached.
  if (call.rejected_unless_200 && status != 200) return fail(*call.rejected_unless_200);
  std::string head;
  if (call.answer_head != nullptr) call.answer_head(status, head);
  // Recorded so that EngineReply::engine_text can skip what answer_head wrote.
  const std::size_t head_size = head.size();
  // The body is appended to the head's buffer, so head and body share one allocation.
  auto body = read_capped_body(*answer, call.answer_cap, call.answer_errors, std::move(head));
  if (!body) return drop_client(body.error());
  VL_TRY(ensure_endpoint_generation(link.endpoint, snapshot, port));
  return EngineReply{status, std::move(*body), head_size};
}

std::expected<EngineHealth, EngineError> check_engine_health(const EngineLink& link, Budget budget,
                                                             const crypto::SecretBytes& token, std::string_view nonce,
                                                             EndpointSnapshot snapshot) {
  // A GET with no headers and no body; the cap and the health-specific errors are passed into
  // call_engine.
  const EngineReply reply = VL_TRY(call_engine(link, snapshot, budget, token, nonce,
                                               EngineCall{.method = "GET",
                                                          .path = "/api/health",
                                                          .answer_cap = SMALL_BODY_MAX_BYTES,
                                                          .timed_out = EngineError::health_timed_out,
                                                          .failed = EngineError::health_failed,
                                                          .answer_errors = HEALTH_BODY,
                                                          .rejected_unless_200 = EngineError::health_rejected}));
  // A 200 answer whose body does not parse as a health answer is health_response_invalid.
  auto health = parse_engine_health(reply.body);
  if (!health) return fail(EngineError::health_response_invalid);
  return *health;
}

}  // namespace vl::engine
