// Error codes, state values and the wall clock as the page sees them.
#include "vl/whatsapp/codes.hpp"
#include "clock.hpp"
#include "vl/whatsapp/limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace vl::whatsapp;

// Index i is cast straight to the enum, so this loop holds only while the nine enumerators are
// numbered 0 to 8 in the listed order. Each one is checked both ways: code to wire string, and
// wire string back to code through both parsers.
TEST(ConnectorCodes, WireStringsInTableOrder) {
  const char* expected[] = {"VL-WA-LOCAL-NO-RUNTIME", "VL-WA-LOCAL-QR-EXPIRED", "VL-WA-LOCAL-AUTH-REJECTED",
                            "VL-WA-LOCAL-RELINK",     "VL-WA-LOCAL-OFFLINE",    "VL-WA-LOCAL-PROTOCOL",
                            "VL-WA-LOCAL-UPSTREAM",   "VL-WA-LOCAL-STORE",      "VL-WA-LOCAL-DUPLICATE"};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto code = static_cast<WhatsAppErrorCode>(i);
    EXPECT_EQ(wire_string(code), expected[i]);
    EXPECT_EQ(error_code_from_wire(expected[i]), code);
    EXPECT_EQ(normalize_error_code(std::string_view(expected[i])), code);
  }
}

TEST(ConnectorCodes, NormalisationMatchesBytesExactly) {
  struct Case {
    std::optional<std::string> text;
    WhatsAppErrorCode expected;
  };
  // Only an exact byte match is accepted. A case change, a space on either side, the bare prefix,
  // one letter more, a trailing NUL byte (the 19-byte string), the empty string and an absent
  // value all fall back to upstream.
  const Case cases[] = {
      {"VL-WA-LOCAL-RELINK", WhatsAppErrorCode::relink},
      {"vl-wa-local-relink", WhatsAppErrorCode::upstream},
      {"VL-WA-LOCAL-RELINK ", WhatsAppErrorCode::upstream},
      {" VL-WA-LOCAL-RELINK", WhatsAppErrorCode::upstream},
      {"VL-WA-LOCAL-", WhatsAppErrorCode::upstream},
      {"VL-WA-LOCAL-RELINKS", WhatsAppErrorCode::upstream},
      {std::string("VL-WA-LOCAL-RELINK\0", 19), WhatsAppErrorCode::upstream},
      {"", WhatsAppErrorCode::upstream},
      {std::nullopt, WhatsAppErrorCode::upstream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    // The case's owned string becomes a view of it. The view stays valid because cases outlives
    // the call.
    std::optional<std::string_view> text;
    if (c.text) text = *c.text;
    EXPECT_EQ(normalize_error_code(text), c.expected);
  }
}

TEST(ConnectorCodes, StateWireStrings) {
  const char* process[] = {"stopped", "starting", "running", "stopping", "failed"};
  for (std::size_t i = 0; i < std::size(process); ++i) {
    // Process states are checked only one way: the shown API has no parser for them.
    EXPECT_EQ(wire_string(static_cast<ConnectorProcessState>(i)), process[i]);
  }
  const char* connector[] = {"disconnected", "pairing",      "connecting",   "initial_sync",
                             "ready",        "reconnecting", "needs_relink", "failed"};
  for (std::size_t i = 0; i < std::size(connector); ++i) {
    const auto state = static_cast<ConnectorState>(i);
    EXPECT_EQ(wire_string(state), connector[i]);
    EXPECT_EQ(connector_state_from_wire(connector[i]), state);
  }
  // "stopped" is a process state, so the connector parser must refuse it; "initial-sync" differs
  // from "initial_sync" by a single byte.
  for (const char* unknown : {"Ready", "ready ", "", "initial-sync", "stopped"}) {
    EXPECT_FALSE(connector_state_from_wire(unknown)) << unknown;
  }
}

TEST(ConnectorCodes, ReaderOutcomesCompareByKindAndCode) {
  // A default-built outcome must equal none(). Failures compare by their code as well as by their
  // kind.
  EXPECT_EQ(ReaderOutcome{}, ReaderOutcome::none());
  EXPECT_EQ(ReaderOutcome::failed(WhatsAppErrorCode::offline), ReaderOutcome::failed(WhatsAppErrorCode::offline));
  EXPECT_NE(ReaderOutcome::failed(WhatsAppErrorCode::offline), ReaderOutcome::failed(WhatsAppErrorCode::protocol));
  EXPECT_NE(ReaderOutcome::clean_end(), ReaderOutcome::running());
  EXPECT_TRUE(ReaderOutcome::failed(WhatsAppErrorCode::protocol).is_failed());
}

TEST(ConnectorClock, EpochMillisSaturateAtTheSafeMaximum) {
  // Worked through: 9,007,199,254,740 s times 1000 is ...740,000 ms. Adding 990 ms gives
  // SAFE_INTEGER_MAX - 1, and 991.999999 ms truncates to 991, the maximum itself. 992 ms would
  // reach 2^53, so it saturates, as does every later time, an overflowing product and any time
  // before the epoch.
  constexpr std::int64_t MAX_SECONDS = 9'007'199'254'740;  // SAFE_INTEGER_MAX / 1000
  struct Case {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 999'999, 0},
      {1, 999'999'999, 1'999},
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {MAX_SECONDS, 990'000'000, SAFE_INTEGER_MAX - 1},
      {MAX_SECONDS, 991'999'999, SAFE_INTEGER_MAX},
      {MAX_SECONDS, 992'000'000, SAFE_INTEGER_MAX},  // 2^53
      {MAX_SECONDS + 1, 0, SAFE_INTEGER_MAX},
      {std::numeric_limits<std::int64_t>::max(), 999'999'999, SAFE_INTEGER_MAX},  // overflow
      {-1, 999'999'999, SAFE_INTEGER_MAX},                                        // before the epoch
      {std::numeric_limits<std::int64_t>::min(), 0, SAFE_INTEGER_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + "s " + std::to_string(c.nanoseconds) + "ns");
    EXPECT_EQ(epoch_millis_of(c.seconds, c.nanoseconds), c.expected);
  }
}

TEST(ConnectorClock, NowFollowsTheWallClock) {
  using namespace std::chrono;
  const auto before =
      static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  // The value is bracketed by two system_clock reads truncated the same way, so it must lie
  // between them.
  const std::uint64_t now = now_epoch_millis();
  const auto after =
      static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
