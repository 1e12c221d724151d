// The frames the host writes to the connector: compact JSON, keys in ascending byte order, one line
// feed, at most 1 MiB before it.
#include "vl/whatsapp/frames.hpp"

#include "vl/json/reader.hpp"
#include "vl/whatsapp/limits.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace vl::whatsapp;
namespace json = vl::json;

TEST(NdjsonFrame, NativeFrameBytes) {
  auto start = encode_ndjson_frame(native_frame("native_1_1", START_COMMAND));
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, "{\"id\":\"native_1_1\",\"payload\":{},\"type\":\"START\",\"v\":1}\n");
  EXPECT_EQ(start->size(), 54u);  // 53 bytes and the line feed

  // Whatever order and spacing a value was read with, the frame is compact with ascending keys
  // all the way down, and its text is kept exactly (no escaping beyond JSON's own).
  auto read = json::read_json(
      R"( { "type" : "SEND_MESSAGE", "v":1, "id":"page-1",
            "payload":{"threadId":"t","body":"h\u00e9\n\"x\"","b":[1,{"d":null,"c":2.5}],"A":-3} } )");
  ASSERT_TRUE(read);
  auto frame = encode_ndjson_frame(*read);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame,
            "{\"id\":\"page-1\",\"payload\":{\"A\":-3,\"b\":[1,{\"c\":2.5,\"d\":null}],\"body\":\"h\xc3\xa9\\n\\\"x\\\"\","
            "\"threadId\":\"t\"},\"type\":\"SEND_MESSAGE\",\"v\":1}\n");
}

TEST(NdjsonFrame, SizeBoundAndUnwritableValues) {
  // {"a":"..."} has 8 bytes around its text.
  const auto with_text_of = [](std::size_t n) { return json::object({{"a", std::string(n, 'x')}}); };

  auto largest = encode_ndjson_frame(with_text_of(MAX_FRAME_BYTES - 8));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), MAX_FRAME_BYTES + 1);
  EXPECT_EQ(largest->back(), '\n');
  EXPECT_EQ(largest->find('\n'), MAX_FRAME_BYTES);

  struct Case {
    const char* name;
    json::Document value;
  };
  const Case refused[] = {
      {"one byte over", with_text_of(MAX_FRAME_BYTES - 7)},
      {"text that is not UTF-8", json::object({{"a", std::string_view("\xff\xfe")}})},
      {"a number that is not finite", json::object({{"a", std::numeric_limits<double>::infinity()}})},
  };
  for (const auto& c : refused) {
    auto r = encode_ndjson_frame(c.value);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), WhatsAppErrorCode::protocol) << c.name;
  }

  // The smallest value is the smallest frame.
  EXPECT_EQ(encode_ndjson_frame(json::Document(0)).value(), "0\n");
}

}  // namespace
