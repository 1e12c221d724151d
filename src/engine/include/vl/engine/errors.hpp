#pragma once
// Every way an exchange with the engine, or a page command for it, can fail, and the one table of
// the texts the page is answered with. The texts are part of the answers: callers rely on their
// bytes, so none of them may change.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl::engine {

// In the order of ENGINE_ERROR_TEXTS.
enum class EngineError : std::uint8_t {
  endpoint_changed,
  client_not_created,
  identity_parameters_rejected,
  identity_challenge_failed,
  identity_challenge_rejected,
  identity_response_too_large,
  identity_response_unreadable,
  identity_response_invalid,
  identity_proof_mismatch,
  health_refused,
  health_timed_out,
  health_failed,
  health_rejected,
  health_response_too_large,
  health_response_unreadable,
  health_response_invalid,
  unavailable,
  nonce_unavailable,
  request_refused,
  request_timeout_invalid,
  request_rejected,
  request_parameters_rejected,
  request_body_not_encoded,
  request_body_too_large,
  request_timed_out,
  request_failed,
  response_too_large,
  response_unreadable,
  response_not_json,
  tls_identity_failed,
};

inline constexpr std::array<std::string_view, 30> ENGINE_ERROR_TEXTS = {
    "Engine endpoint generation changed during request",
    "Engine HTTP client could not be created",
    "Engine identity parameters were rejected",
    "Engine identity challenge failed",
    "Engine identity challenge was rejected",
    "Engine identity response was too large",
    "Engine identity response could not be read",
    "Engine identity response was invalid",
    "Engine identity proof did not match",
    "Engine health request is not allowed",
    "Engine health request timed out",
    "Engine health request failed",
    "Engine health request was rejected",
    "Engine health response was too large",
    "Engine health response could not be read",
    "Engine health response was invalid",
    "Engine sidecar is unavailable",
    "Engine identity nonce could not be generated",
    "Engine request is not allowed",
    "Engine request timeout is invalid",
    "Engine request was rejected",
    "Engine request parameters were rejected",
    "Engine request body could not be encoded",
    "Engine request body is too large",
    "Engine request timed out",
    "Engine request failed",
    "Engine response was too large",
    "Engine response could not be read",
    "Engine returned an invalid JSON response",
    "Engine TLS identity could not be generated",
};
static_assert(ENGINE_ERROR_TEXTS.size() == static_cast<std::size_t>(EngineError::tls_identity_failed) + 1);

constexpr std::string_view error_text(EngineError error) noexcept {
  return ENGINE_ERROR_TEXTS[static_cast<std::size_t>(error)];
}

}  // namespace vl::engine
