/*
 * Checks the engine token: eight threads racing on the first call to init_engine_token all get the
 * same object, whose size is ENGINE_TOKEN_LENGTH and whose characters are URL-safe. A failing
 * nonce source ends the process with one fixed message, while a successful source's text becomes
 * the token unchanged.
 */
#include "token.hpp"
#include "vl/engine/limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vl::engine {
namespace {

// Accepts only A–Z, a–z, 0–9, '-' and '_'. An empty view passes, so only the size check in the
// caller rules out an empty token.
bool url_safe(std::string_view text) {
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  }
  return true;
}

TEST(EngineToken, FortyThreeUrlSafeCharactersMadeOnceForConcurrentFirstCallers) {
  std::vector<const crypto::SecretBytes*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &init_engine_token(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  const crypto::SecretBytes& token = init_engine_token();
  EXPECT_EQ(&token, seen[0]);
  EXPECT_EQ(token.size(), ENGINE_TOKEN_LENGTH);
  EXPECT_TRUE(url_safe(token.view()));
}

TEST(EngineToken, ANonceSourceThatFailsStopsTheProcessWithTheFixedText) {
  // The source's own error text does not reach the message.
  EXPECT_DEATH(engine_token_from(std::unexpected(std::string("could not generate state nonce: no entropy"))),
               "^fatal: OS entropy unavailable for engine token\n$");
  auto token = engine_token_from(std::string("abc-_XYZ"));
  EXPECT_EQ(token.view(), "abc-_XYZ");
}

}  // namespace
}  // namespace vl::engine
