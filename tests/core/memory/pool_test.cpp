#include "vl/memory/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vl::memory {
namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;

// Each kind of kept buffer as its user holds it: taken at a size, written over its whole capacity,
// given back.
struct BytesKind {
  static constexpr Kind KIND = Kind::Bytes;
  using Buffer = std::vector<std::uint8_t>;
  static Buffer take(std::size_t size) { return take_bytes(size); }
  static void give(Buffer&& buffer) { keep_bytes(std::move(buffer)); }
  static void drop(Buffer&& buffer) { Buffer().swap(buffer); }
  static char* fill_whole(Buffer& buffer, char c) {
    buffer.resize(buffer.capacity());
    std::memset(buffer.data(), c, buffer.size());
    return reinterpret_cast<char*>(buffer.data());
  }
  static std::size_t capacity(const Buffer& buffer) { return buffer.capacity(); }
  static const char* raw(const Buffer& buffer) { return reinterpret_cast<const char*>(buffer.data()); }
};

struct TextKind {
  static constexpr Kind KIND = Kind::Text;
  using Buffer = std::string;
  static Buffer take(std::size_t size) { return take_text(size); }
  static void give(Buffer&& buffer) { keep_text(std::move(buffer)); }
  static void drop(Buffer&& buffer) { Buffer().swap(buffer); }
  static char* fill_whole(Buffer& buffer, char c) {
    buffer.resize_and_overwrite(buffer.capacity(), [c](char* p, std::size_t n) noexcept {
      std::memset(p, c, n);
      return n;
    });
    return buffer.data();
  }
  static std::size_t capacity(const Buffer& buffer) { return buffer.capacity(); }
  static const char* raw(const Buffer& buffer) { return buffer.data(); }
};

struct BlockKind {
  static constexpr Kind KIND = Kind::SqliteBlock;
  using Buffer = Block;
  static Buffer take(std::size_t size) {
    Block block = take_block(size);
    return block.base != nullptr ? block : Block{std::malloc(size), size};
  }
  static void give(Buffer&& buffer) {
    if (!keep_block(buffer)) std::free(buffer.base);
  }
  static void drop(Buffer&& buffer) { std::free(buffer.base); }
  static char* fill_whole(Buffer& buffer, char c) {
    std::memset(buffer.base, c, buffer.capacity);
    return static_cast<char*>(buffer.base);
  }
  static std::size_t capacity(const Buffer& buffer) { return buffer.capacity; }
  static const char* raw(const Buffer& buffer) { return static_cast<const char*>(buffer.base); }
};

template <class K>
class KeptKind : public ::testing::Test {};
using Kinds = ::testing::Types<BytesKind, TextKind, BlockKind>;
TYPED_TEST_SUITE(KeptKind, Kinds);

// Whatever a buffer held, over its whole capacity, is gone when it is taken again; a kind keeps
// no more than its count, only buffers of the kept sizes, and counts what it keeps.
TYPED_TEST(KeptKind, WaitsWipedWithinItsCountAndSizes) {
  using K = TypeParam;
  std::vector<typename K::Buffer> held;
  std::vector<const char*> places;
  for (std::size_t i = 0; i < KEPT_COUNT + 1; ++i) {
    held.push_back(K::take(2 * MIB + i));
    places.push_back(K::fill_whole(held.back(), 'k'));
  }
  std::size_t capacities = 0;
  for (std::size_t i = 0; i < KEPT_COUNT; ++i) capacities += K::capacity(held[i]);
  for (auto& buffer : held) K::give(std::move(buffer));
  EXPECT_EQ(kept_count(K::KIND), KEPT_COUNT);
  EXPECT_EQ(kept_bytes(K::KIND), capacities);

  // Each is answered again wiped over its whole capacity, never one smaller than asked for.
  std::vector<typename K::Buffer> again;
  for (std::size_t i = 0; i < KEPT_COUNT; ++i) {
    again.push_back(K::take(MIB));
    const char* at = K::raw(again.back());
    const std::size_t n = K::capacity(again.back());
    EXPECT_GE(n, 2 * MIB);
    EXPECT_NE(std::find(places.begin(), places.end(), at), places.end()) << "a new buffer, not a kept one";
    EXPECT_EQ(std::count(at, at + n, '\0'), static_cast<std::ptrdiff_t>(n)) << "buffer " << i;
  }
  for (auto& buffer : again) K::give(std::move(buffer));

  // Sizes the pool does not keep go back to the system as they come.
  for (std::size_t i = 0; i < KEPT_COUNT; ++i) K::drop(K::take(MIB));
  for (std::size_t size : {MIB / 2, KEPT_MAX_BYTES + 4 * MIB}) {
    auto buffer = K::take(size);
    K::fill_whole(buffer, 'x');
    K::give(std::move(buffer));
  }
  EXPECT_EQ(kept_count(K::KIND), 0u);
  EXPECT_EQ(kept_bytes(K::KIND), 0u);
}

// Every kind full of its largest buffers and the JSON core at its budget is all an idle process
// keeps: the sum the README states, and not a byte more whatever else is given back.
TEST(BufferPool, AFullPoolHoldsItsIdleBudgetExactly) {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<std::string> texts;
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < KEPT_COUNT + 1; ++i) {
    bytes.push_back(std::vector<std::uint8_t>());
    bytes.back().reserve(KEPT_MAX_BYTES);
    texts.push_back(std::string());
    texts.back().reserve(KEPT_MAX_BYTES - 1);  // its terminator takes the last byte
    blocks.push_back(Block{std::malloc(KEPT_MAX_BYTES), KEPT_MAX_BYTES});
  }
  for (auto& b : bytes) keep_bytes(std::move(b));
  for (auto& t : texts) keep_text(std::move(t));
  for (Block b : blocks) {
    if (!keep_block(b)) std::free(b.base);
  }
  std::size_t claimed = 0;
  while (claim_json(MIB)) claimed += MIB;
  EXPECT_EQ(claimed, JSON_BUDGET_BYTES);
  EXPECT_FALSE(claim_json(1));
  EXPECT_EQ(kept_bytes(Kind::Bytes), KEPT_COUNT * KEPT_MAX_BYTES);
  EXPECT_EQ(kept_bytes(Kind::SqliteBlock), KEPT_COUNT * KEPT_MAX_BYTES);
  EXPECT_LE(kept_bytes(Kind::Text), KEPT_COUNT * KEPT_MAX_BYTES);
  EXPECT_LE(kept_bytes(), IDLE_BUDGET_BYTES);
  EXPECT_GE(kept_bytes() + KEPT_COUNT, IDLE_BUDGET_BYTES);  // texts count their capacity less one
  release_json(claimed);
  EXPECT_EQ(json_kept_bytes(), 0u);
}

// The hook the entry configures runs after a large call and only then; without one, a large call
// ends as any other.
TEST(BufferPool, TheEntrysHookRunsAfterLargeCallsOnly) {
  static std::atomic<int> runs{0};
  large_call_done(16 * MIB);  // nothing configured: nothing runs, nothing fails
  configure_pool({.after_large_call = [] noexcept { runs.fetch_add(1); }});
  struct Case {
    std::size_t payload_bytes;
    int runs;
  };
  for (const Case& c : {Case{0, 0}, Case{LARGE_CALL_BYTES - 1, 0}, Case{LARGE_CALL_BYTES, 1}, Case{16 * MIB, 1}}) {
    runs = 0;
    large_call_done(c.payload_bytes);
    EXPECT_EQ(runs.load(), c.runs) << c.payload_bytes;
  }
  configure_pool({});
  runs = 0;
  large_call_done(16 * MIB);
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace vl::memory
