// VL_TRY: the value moved out once, the error passed up as it is (or through an implicit
// conversion), the expression evaluated once, the statement form for std::expected<void, E>, and
// one VL_TRY inside another (in its expression, and in a lambda its expression runs).
#include "vl/base/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <utility>

namespace vl {
namespace {

// Counts how it was made, so a copy on the way out shows.
struct Tracked {
  explicit Tracked(int v) : value(v) {}
  Tracked(const Tracked& other) : value(other.value), copies(other.copies + 1), moves(other.moves) {}
  Tracked(Tracked&& other) noexcept : value(other.value), copies(other.copies), moves(other.moves + 1) {}
  Tracked& operator=(const Tracked&) = delete;
  Tracked& operator=(Tracked&&) = delete;
  int value;
  int copies = 0;
  int moves = 0;
};

enum class Code { First, Second };

// An error the caller's error type takes without a cast.
struct Wider {
  Wider(Code c) : code(c) {}  // NOLINT: implicit on purpose
  Code code;
};

struct Calls {
  int made = 0;
  std::expected<Tracked, Code> tracked(bool ok, int value) {
    ++made;
    if (!ok) return std::unexpected(Code::Second);
    return Tracked(value);
  }
  std::expected<void, Code> check(bool ok) {
    ++made;
    if (!ok) return std::unexpected(Code::First);
    return {};
  }
};

std::expected<int, Code> plus_one(Calls& calls, bool ok) {
  auto value = VL_TRY(calls.tracked(ok, 41));
  EXPECT_EQ(value.copies, 0);
  return value.value + 1;
}

std::expected<int, Code> checked(Calls& calls, bool first, bool second) {
  VL_TRY(calls.check(first));
  VL_TRY(calls.check(second));
  return 7;
}

std::expected<int, Wider> widened(Calls& calls, bool ok) { return VL_TRY(calls.tracked(ok, 3)).value; }

template <class F>
auto run(F&& work) {
  return work();
}

// One VL_TRY in a lambda that another VL_TRY runs, and one in another's expression.
std::expected<int, Code> nested(Calls& calls, bool inner_ok, bool outer_ok) {
  const int inner = VL_TRY(run([&]() -> std::expected<int, Code> {
    auto value = VL_TRY(calls.tracked(inner_ok, 10));
    return value.value;
  }));
  const int outer = VL_TRY(outer_ok ? std::expected<int, Code>(VL_TRY(calls.tracked(true, 5)).value)
                                    : std::expected<int, Code>(std::unexpected(Code::First)));
  return inner + outer;
}

TEST(Try, ValueOutErrorUpEachCallOnce) {
  struct Case {
    const char* name;
    std::expected<int, Code> (*call)(Calls&);
    std::expected<int, Code> expected;
    int made;
  };
  const Case cases[] = {
      {"value", [](Calls& c) { return plus_one(c, true); }, 42, 1},
      {"error", [](Calls& c) { return plus_one(c, false); }, std::unexpected(Code::Second), 1},
      {"void then value", [](Calls& c) { return checked(c, true, true); }, 7, 2},
      {"void error stops there", [](Calls& c) { return checked(c, false, true); }, std::unexpected(Code::First), 1},
      {"second void error", [](Calls& c) { return checked(c, true, false); }, std::unexpected(Code::First), 2},
      {"nested", [](Calls& c) { return nested(c, true, true); }, 15, 2},
      {"inner error", [](Calls& c) { return nested(c, false, true); }, std::unexpected(Code::Second), 1},
      {"outer error", [](Calls& c) { return nested(c, true, false); }, std::unexpected(Code::First), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    EXPECT_EQ(c.call(calls), c.expected);
    EXPECT_EQ(calls.made, c.made);
  }
}

TEST(Try, AnErrorConvertsImplicitly) {
  Calls calls;
  EXPECT_EQ(widened(calls, true).value(), 3);
  auto failed = widened(calls, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::Second);
}

TEST(Try, TheErrorIsMovedNotCopied) {
  const auto failing = []() -> std::expected<int, Tracked> { return std::unexpected(Tracked(9)); };
  const auto caller = [&]() -> std::expected<void, Tracked> {
    VL_TRY(failing());
    return {};
  };
  auto failed = caller();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().value, 9);
  EXPECT_EQ(failed.error().copies, 0);
}

}  // namespace
}  // namespace vl
