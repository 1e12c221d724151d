#include "proxy.hpp"

#include "token.hpp"
#include "vl/base/try.hpp"
#include "vl/crypto/token.hpp"
#include "vl/engine/commands.hpp"
#include "vl/engine/limits.hpp"
#include "vl/json/compact_text.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/memory/pool.hpp"

#include <algorithm>
#include <utility>

namespace vl::engine {
namespace {

constexpr std::string_view API_PREFIX = "/api/";

std::unexpected<EngineError> fail(EngineError error) { return std::unexpected(error); }

bool path_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

// The answer's members before the engine's body, exactly as the answer's writer puts them:
// {"status":<status>,"body":
void status_head(long status, std::string& out) {
  out += R"({"status":)";
  json::append_json_integer(out, static_cast<std::uint64_t>(status));
  out += R"(,"body":)";
}

// The authorization header's value. The fetch core wipes its copies of header values when the
// request is done.
std::string bearer(const crypto::SecretBytes& token) {
  std::string value = "Bearer ";
  value += token.view();
  return value;
}

}  // namespace

bool is_allowed_engine_path(std::string_view endpoint) noexcept {
  if (endpoint.size() < API_PREFIX.size() + 1 || !endpoint.starts_with(API_PREFIX)) return false;
  // "?", "#", "\\" and "%" are outside the allowed bytes too.
  if (!std::all_of(endpoint.begin(), endpoint.end(), path_byte)) return false;
  std::string_view rest = endpoint.substr(API_PREFIX.size());
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::expected<std::string, EngineError> forward_engine_post(const EngineLink& link, EndpointSnapshot snapshot,
                                                            Budget budget, const crypto::SecretBytes& token,
                                                            std::string_view nonce, std::string_view endpoint,
                                                            const json::Value& body,
                                                            std::optional<std::string_view> compact_body) {
  const std::uint16_t port = snapshot.port;
  if (token.empty() || port == 0 || !is_allowed_engine_path(endpoint)) return fail(EngineError::request_rejected);
  if (nonce.size() < NONCE_MIN_BYTES || nonce.size() > NONCE_MAX_BYTES || budget <= Budget::zero() ||
      nonce_has_invalid_char(nonce)) {
    return fail(EngineError::request_parameters_rejected);
  }
  VL_TRY(ensure_endpoint_generation(link.endpoint, snapshot, port));

  std::string encoded;
  if (compact_body) {
    // The page wrote the body compactly already: those are the bytes writing it would give.
    if (compact_body->size() > PROXY_BODY_MAX_BYTES) return fail(EngineError::request_body_too_large);
    // A large body goes into a kept buffer, which the fetch core gives back once it is sent.
    encoded = memory::take_text(compact_body->size());
    encoded.assign(*compact_body);
  } else {
    // Sized before it is written, so a body past the limit is never built.
    const auto size = json::compact_json_size(body);
    if (!size) return fail(EngineError::request_body_not_encoded);
    if (*size > PROXY_BODY_MAX_BYTES) return fail(EngineError::request_body_too_large);
    encoded.reserve(*size);
    if (!json::write_compact_json(body, encoded)) return fail(EngineError::request_body_not_encoded);
  }

  EngineReply reply =
      VL_TRY(call_engine(link, snapshot, budget, token, nonce,
                         EngineCall{.method = "POST",
                                    .path = std::string(endpoint),
                                    .headers = {{"content-type", "application/json"}, {"authorization", bearer(token)}},
                                    .body = std::move(encoded),
                                    .answer_cap = PROXY_BODY_MAX_BYTES,
                                    .timed_out = EngineError::request_timed_out,
                                    .failed = EngineError::request_failed,
                                    .answer_errors = RESPONSE_BODY,
                                    .answer_head = status_head}));
  // An engine's text that is already the compact form of its value is the answer's body as it
  // stands: one pass over it, and the answer closed around it where it was read.
  if (json::is_compact_json(reply.engine_text())) {
    reply.body.push_back('}');
    return std::move(reply.body);
  }
  auto value = json::read_json(reply.engine_text());
  // The answer is written from the value; the text is given back first, and a large answer is
  // written into the buffer it leaves.
  const std::size_t text_size = reply.engine_text().size();
  memory::keep_text(std::move(reply.body));
  if (!value) return fail(EngineError::response_not_json);

  std::string out = memory::take_text(text_size + 32);
  if (!json::ObjectWriter(out)
           .unsigned_integer("status", static_cast<std::uint64_t>(reply.status))
           .value("body", *value)
           .finish()) {
    return fail(EngineError::response_not_json);
  }
  return out;
}

fw::Answer engine_post_with(const EngineLink& link, std::string_view endpoint, const json::Value& body,
                            std::optional<std::uint64_t> timeout_ms, std::string_view arguments) {
  if (!is_allowed_engine_path(endpoint)) return answer_error(EngineError::request_refused);
  const std::uint64_t timeout = timeout_ms.value_or(PROXY_TIMEOUT_DEFAULT_MS);
  if (timeout == 0 || timeout > PROXY_TIMEOUT_MAX_MS) return answer_error(EngineError::request_timeout_invalid);
  const EndpointSnapshot snapshot = link.endpoint.snapshot();
  if (snapshot.port == 0) return answer_error(EngineError::unavailable);
  auto nonce = crypto::generate_state_nonce();
  if (!nonce) return answer_error(EngineError::nonce_unavailable);
  const Budget budget = std::chrono::milliseconds(timeout);
  // The body as the page wrote it, when that is already its compact form.
  const std::optional<std::string_view> compact_body =
      arguments.empty() ? std::nullopt : json::compact_member_text(arguments, BODY_ARGUMENT);
  auto answer = forward_engine_post(link, snapshot, budget, init_engine_token(), *nonce, endpoint, body, compact_body);
  if (!answer) return answer_error(answer.error());
  return fw::answer_value(std::move(*answer));
}

}  // namespace vl::engine
