#pragma once
// The request proxy: a page's request for the engine, forwarded as an HTTPS POST to the published
// engine with the engine token as its bearer token, after the engine has proved its identity, and
// answered with the engine's status and JSON body. Nothing is retried.
#include "client.hpp"
#include "vl/crypto/secret.hpp"
#include "vl/fw/command.hpp"
#include "vl/json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vl::engine {

// The paths a page may post to: "/api/" and one or more segments of ASCII letters, digits, "-",
// "." and "_", separated by single "/"; no segment "." or "..", nothing empty, no query, fragment,
// backslash or percent escape.
bool is_allowed_engine_path(std::string_view endpoint) noexcept;

// The argument that carries the request's body.
inline constexpr std::string_view BODY_ARGUMENT = "body";

// Forwards one request to the engine of `snapshot` through call_engine: POST <endpoint> with
// "content-type: application/json", "authorization: Bearer <token>" and `body` as compact JSON;
// `compact_body`, when given, must be exactly that compact text (the page's own, found by
// json::compact_member_text), and is sent as it stands. The answer is {"status": the engine's
// status, whatever it is, "body": its body as a JSON value written compactly}; an engine's text
// that already is that compact form goes into the answer as it stands.
std::expected<std::string, EngineError> forward_engine_post(const EngineLink& link, EndpointSnapshot snapshot,
                                                            Budget budget, const crypto::SecretBytes& token,
                                                            std::string_view nonce, std::string_view endpoint,
                                                            const json::Value& body,
                                                            std::optional<std::string_view> compact_body = {});

// The whole command against `link`, once its row has let the caller through: the endpoint rule and
// the timeout (absent: the default; 0 or above the maximum: refused) are checked before the
// endpoint is looked at. `arguments` is the call's argument text, which holds `body` as the page
// wrote it (empty: not known, and the body is written anew from its value).
fw::Answer engine_post_with(const EngineLink& link, std::string_view endpoint, const json::Value& body,
                            std::optional<std::uint64_t> timeout_ms, std::string_view arguments = {});

}  // namespace vl::engine
