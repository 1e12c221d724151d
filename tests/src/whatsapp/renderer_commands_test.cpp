// The page's commands for the connector: which are forwarded, and the exact line each becomes.
#include "renderer_commands.hpp"

#include "vl/json/reader.hpp"
#include "vl/whatsapp/limits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vl::whatsapp;

// Builds a command text with members in the order v, id, type, payload. The version and payload
// are spliced in raw, so callers can pass "1.0", "[]" or "null" to reach refusal cases. For
// example, command("REFRESH", "{}") gives {"v":1,"id":"cmd-1","type":"REFRESH","payload":{}}.
std::string command(const std::string& type, const std::string& payload, const std::string& id = "cmd-1",
                    const std::string& v = "1") {
  return R"({"v":)" + v + R"(,"id":")" + id + R"(","type":")" + type + R"(","payload":)" + payload + "}";
}

// A run of 'x' bytes of the given length, used to land exactly on a bound and one past it, such as
// 65'536 against 65'537 or 128 against 129.
std::string text_of(std::size_t bytes) { return std::string(bytes, 'x'); }

// Each case is parsed and checked. It must then either be refused with the protocol code or become
// exactly one expected line.
TEST(RendererCommands, OnlyTheFourPageTypesWithTheirPayloadsPass) {
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::string> frame;  // the line written, without its line feed; none: refused
  };
  // The expected line has members sorted by key at every level (id, payload, type, v; limit before
  // threadId). So the object form, the four-element array form and reordered members must all
  // produce this same text.
  const std::string get = R"({"id":"cmd-1","payload":{"limit":5,"threadId":"t-1"},"type":"GET_MESSAGES","v":1})";
  const std::vector<Case> cases = {
      {"REFRESH", command("REFRESH", "{}"), R"({"id":"cmd-1","payload":{},"type":"REFRESH","v":1})"},
      {"LIST_THREADS", command("LIST_THREADS", "{}"), R"({"id":"cmd-1","payload":{},"type":"LIST_THREADS","v":1})"},
      {"GET_MESSAGES", command("GET_MESSAGES", R"({"threadId":"t-1","limit":5})"), get},
      {"GET_MESSAGES as an array", R"([1,"cmd-1","GET_MESSAGES",{"threadId":"t-1","limit":5}])", get},
      {"members in any order", R"({"payload":{"limit":5,"threadId":"t-1"},"type":"GET_MESSAGES","id":"cmd-1","v":1})",
       get},
      {"GET_MESSAGES without a limit", command("GET_MESSAGES", R"({"threadId":"t"})"),
       R"({"id":"cmd-1","payload":{"threadId":"t"},"type":"GET_MESSAGES","v":1})"},
      {"limit 1", command("GET_MESSAGES", R"({"threadId":"t","limit":1})"),
       R"({"id":"cmd-1","payload":{"limit":1,"threadId":"t"},"type":"GET_MESSAGES","v":1})"},
      {"limit 100", command("GET_MESSAGES", R"({"threadId":"t","limit":100})"),
       R"({"id":"cmd-1","payload":{"limit":100,"threadId":"t"},"type":"GET_MESSAGES","v":1})"},
      {"SEND_MESSAGE with a reply",
       command("SEND_MESSAGE", R"({"threadId":"t","body":"hi \u00e9","replyToId":"m-1"})", "Send.1:x_y-z"),
       "{\"id\":\"Send.1:x_y-z\",\"payload\":{\"body\":\"hi \xC3\xA9\",\"replyToId\":\"m-1\",\"threadId\":\"t\"},"
       "\"type\":\"SEND_MESSAGE\",\"v\":1}"},
      {"a body of the largest size", command("SEND_MESSAGE", R"({"threadId":"t","body":")" + text_of(65'536) + "\"}"),
       R"({"id":"cmd-1","payload":{"body":")" + text_of(65'536) + R"(","threadId":"t"},"type":"SEND_MESSAGE","v":1})"},
      {"an id of 128 bytes", command("REFRESH", "{}", text_of(128)),
       R"({"id":")" + text_of(128) + R"(","payload":{},"type":"REFRESH","v":1})"},

      {"limit 0", command("GET_MESSAGES", R"({"threadId":"t","limit":0})"), std::nullopt},
      {"limit 101", command("GET_MESSAGES", R"({"threadId":"t","limit":101})"), std::nullopt},
      {"limit null", command("GET_MESSAGES", R"({"threadId":"t","limit":null})"), std::nullopt},
      {"limit 5.0", command("GET_MESSAGES", R"({"threadId":"t","limit":5.0})"), std::nullopt},
      {"an empty thread id", command("GET_MESSAGES", R"({"threadId":""})"), std::nullopt},
      {"a thread id too long", command("GET_MESSAGES", R"({"threadId":")" + text_of(65'537) + "\"}"), std::nullopt},
      {"an unknown payload key", command("GET_MESSAGES", R"({"threadId":"t","before":"x"})"), std::nullopt},
      {"an empty body", command("SEND_MESSAGE", R"({"threadId":"t","body":""})"), std::nullopt},
      {"a body too long", command("SEND_MESSAGE", R"({"threadId":"t","body":")" + text_of(65'537) + "\"}"),
       std::nullopt},
      {"no body", command("SEND_MESSAGE", R"({"threadId":"t"})"), std::nullopt},
      {"replyToId null", command("SEND_MESSAGE", R"({"threadId":"t","body":"b","replyToId":null})"), std::nullopt},
      {"an empty replyToId", command("SEND_MESSAGE", R"({"threadId":"t","body":"b","replyToId":""})"), std::nullopt},
      {"REFRESH with a key", command("REFRESH", R"({"x":1})"), std::nullopt},
      {"REFRESH with an array", command("REFRESH", "[]"), std::nullopt},
      {"REFRESH with null", command("REFRESH", "null"), std::nullopt},
      {"START", command("START", "{}"), std::nullopt},
      {"BEGIN_PAIRING", command("BEGIN_PAIRING", "{}"), std::nullopt},
      {"SHUTDOWN", command("SHUTDOWN", "{}"), std::nullopt},
      {"DISCONNECT_AND_ERASE", command("DISCONNECT_AND_ERASE", "{}"), std::nullopt},
      {"START_BATCH", command("START_BATCH", "{}"), std::nullopt},
      {"CANCEL_BATCH", command("CANCEL_BATCH", "{}"), std::nullopt},
      {"refresh in lower case", command("refresh", "{}"), std::nullopt},
      {"v 2", command("REFRESH", "{}", "cmd-1", "2"), std::nullopt},
      {"v 1.0", command("REFRESH", "{}", "cmd-1", "1.0"), std::nullopt},
      {"an id starting with a hyphen", command("REFRESH", "{}", "-cmd"), std::nullopt},
      {"an id of 129 bytes", command("REFRESH", "{}", text_of(129)), std::nullopt},
      {"an id with a space", command("REFRESH", "{}", "a b"), std::nullopt},
      {"an extra envelope key", R"({"v":1,"id":"c","type":"REFRESH","payload":{},"x":0})", std::nullopt},
      {"no payload", R"({"v":1,"id":"c","type":"REFRESH"})", std::nullopt},
      {"an array of five", R"([1,"c","REFRESH",{},0])", std::nullopt},
      {"an array of three", R"([1,"c","REFRESH"])", std::nullopt},
      {"null", "null", std::nullopt},
      {"a string", R"("REFRESH")", std::nullopt},
  };
  // SCOPED_TRACE tags any failure with the case name, because the command texts themselves can run
  // past 64 KiB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every input, including null and a bare string, must parse as JSON. That way each refusal
    // comes from check_renderer_command and not from the reader. The failure message shows only
    // the first 200 bytes.
    auto value = vl::json::read_json(c.command);
    ASSERT_TRUE(value) << c.command.substr(0, 200);
    auto checked = check_renderer_command(*value);
    // A refused command must fail with the protocol code in particular, not just any error.
    if (!c.frame) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), WhatsAppErrorCode::protocol);
      continue;
    }
    ASSERT_TRUE(checked);
    // The returned frame ends in exactly one line feed, which the table leaves out.
    EXPECT_EQ(checked->frame, *c.frame + "\n");
    // The id reported beside the frame must equal the id inside the expected line. It is read back
    // from that text so the array-form case is covered too.
    auto envelope = vl::json::read_json(*c.frame).value();
    EXPECT_EQ(checked->id, envelope["id"].as_string());
  }
}

TEST(RendererCommands, TheSizeCountsTheCompactText) {
  // White space the page put around and inside the value is not part of its compact form.
  auto spaced = vl::json::read_json(std::string(1'100'000, ' ') + R"({ "v" : 1 , "id" : "c" , "type" : "REFRESH" ,)" +
                                    std::string(1'100'000, '\n') + R"("payload" : { } })");
  ASSERT_TRUE(spaced);
  auto checked = check_renderer_command(*spaced);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->frame, "{\"id\":\"c\",\"payload\":{},\"type\":\"REFRESH\",\"v\":1}\n");
  // A command over the frame size is refused, whatever it holds.
  auto huge = vl::json::read_json(command("REFRESH", R"({"pad":")" + text_of(MAX_FRAME_BYTES) + "\"}"));
  ASSERT_TRUE(huge);
  EXPECT_EQ(check_renderer_command(*huge).error(), WhatsAppErrorCode::protocol);
  // Texts each within their bound, written as escapes: two fit the frame, three take it past its size.
  std::string escaped;
  for (std::size_t i = 0; i < MAX_COMMAND_TEXT_BYTES; ++i) escaped += "\\u0001";
  const std::string two = R"({"threadId":")" + escaped + R"(","body":")" + escaped + "\"";
  auto fits = vl::json::read_json(command("SEND_MESSAGE", two + "}"));
  auto past = vl::json::read_json(command("SEND_MESSAGE", two + R"(,"replyToId":")" + escaped + "\"}"));
  // Both texts must parse, so the refusal of `past` comes from its size and not from a reading
  // error.
  ASSERT_TRUE(fits && past);
  EXPECT_TRUE(check_renderer_command(*fits));
  // The only difference from `fits` is the third escaped text in replyToId, which takes the frame
  // past its size even though every field is within its own bound.
  EXPECT_EQ(check_renderer_command(*past).error(), WhatsAppErrorCode::protocol);
}

}  // namespace
