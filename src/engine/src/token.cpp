#include "token.hpp"

#include "vl/crypto/token.hpp"
#include "vl/fw/fatal.hpp"

namespace vl::engine {

crypto::SecretBytes engine_token_from(std::expected<std::string, std::string> nonce) {
  // The source's own error text is not kept: it adds nothing a reader of the stop could act on.
  if (!nonce) fw::fatal(ENGINE_TOKEN_FATAL);
  crypto::SecretBytes token = crypto::SecretBytes::from_text(*nonce);
  crypto::cleanse(nonce->data(), nonce->size());
  return token;
}

const crypto::SecretBytes& init_engine_token() {
  static const crypto::SecretBytes token = engine_token_from(crypto::generate_state_nonce());
  return token;
}

}  // namespace vl::engine
