// The engine's error texts: each kind of failure is answered with the very sentence the page has
// always been given, whichever way it reaches the answer.
#include "vl/engine/errors.hpp"
#include "vl/engine/commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <utility>

namespace vl::engine {
namespace {

// The table pairs each EngineError with its fixed sentence. Each row is checked four ways:
// error_text returns the sentence, no two kinds share it, answer_error reports a failure, and that
// answer's json is the same sentence.
TEST(EngineErrors, EachKindKeepsItsSentence) {
  const std::pair<EngineError, std::string_view> expected[] = {
      {EngineError::endpoint_changed, "Engine endpoint generation changed during request"},
      {EngineError::client_not_created, "Engine HTTP client could not be created"},
      {EngineError::identity_parameters_rejected, "Engine identity parameters were rejected"},
      {EngineError::identity_challenge_failed, "Engine identity challenge failed"},
      {EngineError::identity_challenge_rejected, "Engine identity challenge was rejected"},
      {EngineError::identity_response_too_large, "Engine identity response was too large"},
      {EngineError::identity_response_unreadable, "Engine identity response could not be read"},
      {EngineError::identity_response_invalid, "Engine identity response was invalid"},
      {EngineError::identity_proof_mismatch, "Engine identity proof did not match"},
      {EngineError::health_refused, "Engine health request is not allowed"},
      {EngineError::health_timed_out, "Engine health request timed out"},
      {EngineError::health_failed, "Engine health request failed"},
      {EngineError::health_rejected, "Engine health request was rejected"},
      {EngineError::health_response_too_large, "Engine health response was too large"},
      {EngineError::health_response_unreadable, "Engine health response could not be read"},
      {EngineError::health_response_invalid, "Engine health response was invalid"},
      {EngineError::unavailable, "Engine sidecar is unavailable"},
      {EngineError::nonce_unavailable, "Engine identity nonce could not be generated"},
      {EngineError::request_refused, "Engine request is not allowed"},
      {EngineError::request_timeout_invalid, "Engine request timeout is invalid"},
      {EngineError::request_rejected, "Engine request was rejected"},
      {EngineError::request_parameters_rejected, "Engine request parameters were rejected"},
      {EngineError::request_body_not_encoded, "Engine request body could not be encoded"},
      {EngineError::request_body_too_large, "Engine request body is too large"},
      {EngineError::request_timed_out, "Engine request timed out"},
      {EngineError::request_failed, "Engine request failed"},
      {EngineError::response_too_large, "Engine response was too large"},
      {EngineError::response_unreadable, "Engine response could not be read"},
      {EngineError::response_not_json, "Engine returned an invalid JSON response"},
      {EngineError::tls_identity_failed, "Engine TLS identity could not be generated"},
  };
  // Matching the row count to ENGINE_ERROR_TEXTS.size() makes a kind added without a row here
  // fail. ASSERT ends the test at once, so the loop never runs over a table known to be
  // incomplete.
  ASSERT_EQ(std::size(expected), ENGINE_ERROR_TEXTS.size()) << "every kind is listed here";
  std::set<std::string_view> seen;
  for (const auto& [error, text] : expected) {
    EXPECT_EQ(error_text(error), text);
    // set::insert returns false in .second when the text is already present, so if two kinds share
    // a sentence, the second of them fails here.
    EXPECT_TRUE(seen.insert(error_text(error)).second) << "one sentence per kind: " << text;
    // The page gets the sentence as a JSON string.
    const fw::Answer answer = answer_error(error);
    EXPECT_FALSE(answer.ok);
    // The quotes are added by hand, so this holds only for sentences with nothing JSON would
    // escape; none of the listed texts contains a quote or a backslash.
    EXPECT_EQ(answer.json, "\"" + std::string(text) + "\"");
  }
  // The main-only rows answer other windows with the same sentences.
  EXPECT_EQ(HEALTH_REFUSAL, "Engine health request is not allowed");
  // These constants are held to the same texts as the health_refused and request_refused rows
  // above, so a change to one side without the other shows up here.
  EXPECT_EQ(REQUEST_REFUSAL, "Engine request is not allowed");
}

}  // namespace
}  // namespace vl::engine
