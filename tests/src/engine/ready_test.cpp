#include "ready.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vl::engine {
namespace {

TEST(ReadyLine, OnlyTheStrictRecordAfterTheExactPrefixAnnouncesAPort) {
  struct Case {
    std::string line;
    std::optional<std::uint16_t> port;
  };
  const std::string P = "VL_ENGINE_READY ";
  const Case cases[] = {
      {P + R"({"port":8123})", 8123},
      {P + R"({"port":8123})" + "\n", 8123},
      {P + R"({"port":8123})" + "\r\n", 8123},
      {P + " \t\r\n" + R"({ "port" : 8123 })" + " \t\r\n", 8123},  // JSON whitespace around and inside
      {P + R"({"port":0})", 0},                                    // a record, though no engine is published for it
      {P + R"({"port":65535})", 65535},
      {P + R"({"port":1})", 1},
      // Not a record: the port's form.
      {P + R"({"port":65536})", std::nullopt},
      {P + R"({"port":70000})", std::nullopt},
      {P + R"({"port":"8123"})", std::nullopt},
      {P + R"({"port":8123.0})", std::nullopt},
      {P + R"({"port":8.123e3})", std::nullopt},
      {P + R"({"port":-1})", std::nullopt},
      {P + R"({"port":-0})", std::nullopt},
      {P + R"({"port":08123})", std::nullopt},
      {P + R"({"port":18446744073709551616})", std::nullopt},
      {P + R"({"port":null})", std::nullopt},
      {P + R"({"port":true})", std::nullopt},
      {P + R"({"port":[8123]})", std::nullopt},
      // Not a record: the keys.
      {P + R"({"port":8123,"pid":1})", std::nullopt},
      {P + R"({"port":8123,"port":8123})", std::nullopt},
      {P + R"({"Port":8123})", std::nullopt},
      {P + R"({})", std::nullopt},
      {P + R"([8123])", std::nullopt},
      {P + "8123", std::nullopt},
      {P, std::nullopt},
      // Not a record: what surrounds it.
      {P + R"({"port":8123} trailing)", std::nullopt},
      {P + R"({"port":8123}{"port":8123})", std::nullopt},
      {P + R"({"port":8123})" + std::string("\0", 1), std::nullopt},
      {P + "\v" + R"({"port":8123})", std::nullopt},            // not JSON whitespace
      {P + "\xEF\xBB\xBF" + R"({"port":8123})", std::nullopt},  // a byte order mark
      {P + R"({"port":8123})" + "\xFF", std::nullopt},          // U+FFFD after the record
      {P + R"({"po)" + "\xFF" + R"(rt":8123})", std::nullopt},  // U+FFFD inside the key
      // Not the prefix.
      {R"(VL_ENGINE_READY{"port":8123})", std::nullopt},
      {R"(VL_ENGINE_READY  {"port":8123})", 8123},  // the second space is whitespace before the record
      {R"(vl_engine_ready {"port":8123})", std::nullopt},
      {R"( VL_ENGINE_READY {"port":8123})", std::nullopt},
      {R"(log: VL_ENGINE_READY {"port":8123})", std::nullopt},
      {"VL_ENGINE_READ", std::nullopt},
      {"", std::nullopt},
      {"\xFF" + P + R"({"port":8123})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_engine_ready_line(c.line), c.port) << testing::PrintToString(c.line);
  }
}

TEST(ReadyLine, TheFirstPortOtherThanZeroStaysTheGenerationsPort) {
  const std::string P = "VL_ENGINE_READY ";
  struct Step {
    std::string line;
    std::optional<std::uint16_t> published;
    std::uint16_t accepted;
  };
  const std::vector<Step> steps = {
      {"starting", std::nullopt, 0},
      {P + R"({"port":0})", std::nullopt, 0},  // port 0 is ignored and does not stick
      {P + R"({"port":"9000"})", std::nullopt, 0},
      {P + R"({"port":9000})", 9000, 9000},
      {P + R"({"port":9000})", 9000, 9000},          // the same port again: still this port
      {P + R"({"port":9001})", std::nullopt, 9000},  // another port: ignored
      {P + R"({"port":0})", std::nullopt, 9000},
      {P + R"({"port":9000})", 9000, 9000},
  };
  EngineReadyWatch watch;
  for (const auto& s : steps) {
    EXPECT_EQ(watch.offer(s.line), s.published) << s.line;
    EXPECT_EQ(watch.accepted(), s.accepted) << s.line;
  }
}

}  // namespace
}  // namespace vl::engine
