#pragma once
// The engine token: one per process, handed to every engine in its environment, keying its
// identity proof and authorising every request sent to it. It never reaches the page, a log or
// an error text.
#include "vl/crypto/secret.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace vl::engine {

// What the process stops with when the random source cannot give a token.
inline constexpr std::string_view ENGINE_TOKEN_FATAL = "OS entropy unavailable for engine token";

// The token (43 base64url characters), created by the first call from the OS random source and
// the same for the rest of the process; concurrent first callers wait for that one creation.
const crypto::SecretBytes& init_engine_token();

// The token from one answer of a nonce source: the text moved into secret bytes (the source's
// string is wiped), or a stop of the process with ENGINE_TOKEN_FATAL when the source failed.
crypto::SecretBytes engine_token_from(std::expected<std::string, std::string> nonce);

}  // namespace vl::engine
