// The page-facing shapes of the fetch commands.
#include "fetch_json.hpp"
#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

namespace vl::fw::http {
namespace {

// Each case is read as JSON first, so every failing case fails inside fetch_request_from_json and
// its exact reason text is compared. Headers and body may be missing, body may be null, and
// headers must be a list of pairs of two texts. A body one character short of its padded form is
// refused.
TEST(FetchJson, RequestArgumentIsReadStrictly) {
  struct Case {
    std::string json;
    std::optional<std::string> reason;  // none: read
  };
  const std::vector<Case> cases = {
      {R"({"method":"POST","url":"https://a/","headers":[["A","1"],["A","2"]],"body":"aGk="})", std::nullopt},
      {R"({"method":"GET","url":"https://a/","headers":[],"body":null})", std::nullopt},
      {R"({"method":"GET","url":"https://a/"})", std::nullopt},
      {R"([])", "expected an object"},
      {R"({"url":"https://a/"})", "`method` must be a text"},
      {R"({"method":1,"url":"https://a/"})", "`method` must be a text"},
      {R"({"method":"GET"})", "`url` must be a text"},
      {R"({"method":"GET","url":"https://a/","headers":{"A":"1"}})", "`headers` must be a list of [name, value] pairs"},
      {R"({"method":"GET","url":"https://a/","headers":[["A"]]})", "`headers` must be a list of [name, value] pairs"},
      {R"({"method":"GET","url":"https://a/","headers":[["A","1","2"]]})",
       "`headers` must be a list of [name, value] pairs"},
      {R"({"method":"GET","url":"https://a/","headers":[["A",1]]})", "`headers` must be a list of [name, value] pairs"},
      {R"({"method":"GET","url":"https://a/","body":"aGk"})", "`body` must be base64 text or null"},
      {R"({"method":"GET","url":"https://a/","body":[104,105]})", "`body` must be base64 text or null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto doc = json::read_json(c.json);
    ASSERT_TRUE(doc.has_value());
    auto request = fetch_request_from_json(*doc);
    if (c.reason) {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error(), *c.reason);
    } else {
      ASSERT_TRUE(request.has_value()) << request.error();
    }
  }
  // Header order and case are kept, so names differing only in case both stay, and the body text
  // is decoded to bytes, a leading zero byte included.
  auto full = fetch_request_from_json(
      *json::read_json(R"({"method":"POST","url":"https://a/","headers":[["A","1"],["a","2"]],"body":"AGhp"})"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->method, "POST");
  EXPECT_EQ(full->headers, (HeaderList{{"A", "1"}, {"a", "2"}}));
  EXPECT_EQ(full->body, std::string("\0hi", 3));
}

TEST(FetchJson, AnswersKeepTheirOrderAndAreValidJson) {
  // 9007199254740991 is 2^53 − 1, the largest integer a JSON number carries exactly as a double,
  // and it is written as a bare number.
  EXPECT_EQ(rid_json(9007199254740991u), R"({"rid":9007199254740991})");
  // The invalid 0xff byte in a header value comes out as U+FFFD (bytes EF BF BD) and the quotes
  // are escaped, while the header order B, A, A is kept.
  FetchResponse response{200, "https://a/x?y=1", {{"B", "2"}, {"A", "bad \xff byte"}, {"A", "\"q\""}}};
  EXPECT_EQ(response_json(response),
            "{\"status\":200,\"url\":\"https://a/x?y=1\",\"headers\":[[\"B\",\"2\"],[\"A\",\"bad \xef\xbf\xbd "
            "byte\"],[\"A\",\"\\\"q\\\"\"]]}");
  EXPECT_EQ(chunk_json(BodyChunk{std::string("\0hi", 3), false}), R"({"chunk":"AGhp","done":false})");
  EXPECT_EQ(chunk_json(BodyChunk{"", true}), R"({"chunk":"","done":true})");
  // Each answer is read back, showing it parses as JSON.
  for (const auto& text : {response_json(response), chunk_json(BodyChunk{"x", true})}) {
    EXPECT_TRUE(json::read_json(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vl::fw::http
