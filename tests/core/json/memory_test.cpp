#include "memory.hpp"
#include "assembler.hpp"
#include "kept_memory.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace vl::json {
namespace {

// A document whose compact text is about 16 MiB: the largest request text the bridge takes.
Document large_document() {
  Builder b;
  b.begin_array();
  for (int i = 0; i < 100'000; ++i) {
    b.begin_object();
    b.key("id").unsigned_integer(static_cast<std::uint64_t>(i));
    b.key("x").floating(i * 0.25);
    b.key("text").string(std::string(140, static_cast<char>('a' + i % 26)));
    b.end_object();
  }
  b.end_array();
  return b.finish();
}

// Many threads each write and read a 16 MiB text, then sit idle with their caches: what the core
// keeps stays within one budget for all of them, while they idle and after they end.
TEST(KeptMemory, ManyThreadsLeaveAtMostTheBudget) {
  const Document doc = large_document();
  constexpr int THREADS = 8;
  std::latch worked(THREADS);
  std::latch checked(1);
  std::vector<std::size_t> sizes(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        std::string text = encode_json_value(doc).value();
        auto back = read_json(text);
        sizes[static_cast<std::size_t>(t)] = text.size();
        EXPECT_TRUE(back && back->size() == doc.size());
      }
      worked.count_down();
      checked.wait();
    });
  }
  worked.wait();
  EXPECT_LE(kept_memory_bytes(), KEPT_MEMORY_BUDGET_BYTES);
  checked.count_down();
  for (auto& t : threads) t.join();
  for (std::size_t size : sizes) EXPECT_GT(size, 16'000'000u);
  EXPECT_LE(kept_memory_bytes(), KEPT_MEMORY_BUDGET_BYTES);
}

// One thread reading and writing the same texts again keeps what it needs and no more: the kept
// memory stops growing after the first round, and a thread that ends gives its caches back.
TEST(KeptMemory, SteadyUseReusesWhatIsKeptAndAnEndedThreadGivesItBack) {
  const Document doc = large_document();
  const std::string text = encode_json_value(doc).value();
  std::size_t before = 0;
  std::vector<std::size_t> after_round;
  std::thread worker([&] {
    release_pooled_memory();
    before = kept_memory_bytes();
    for (int round = 0; round < 3; ++round) {
      {
        auto back = read_json(text);
        ASSERT_TRUE(back);
        ASSERT_EQ(encode_json_value(*back).value(), text);
      }
      after_round.push_back(kept_memory_bytes());
    }
  });
  worker.join();
  ASSERT_EQ(after_round.size(), 3u);
  EXPECT_GT(after_round[0], before);
  EXPECT_EQ(after_round[1], after_round[0]);
  EXPECT_EQ(after_round[2], after_round[0]);
  // The thread's scratch stack and writer buffer went with it; pooled arena blocks stay.
  EXPECT_LT(kept_memory_bytes(), after_round[2]);
  EXPECT_LE(kept_memory_bytes(), KEPT_MEMORY_BUDGET_BYTES);
}

// The runtime's workers take turns at large calls: a second thread reading a large text while the
// first one lives on uses the scratch stack the first one grew, and keeps nothing more.
TEST(KeptMemory, ALargeScratchStackServesWhicheverThreadReadsNext) {
  std::string text = "[0";
  for (int i = 1; i < 500'000; ++i) text += ",0";
  text += "]";
  auto read_once = [&] {
    auto doc = read_json(text);
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->size(), 500'000u);
  };
  release_pooled_memory();  // room in the budget for what either thread might keep
  // Each thread reads, then lives on (with whatever it keeps) until the test ends.
  std::latch may_end(1);
  auto reader = [&](std::latch& read) {
    return std::thread([&] {
      read_once();
      read.count_down();
      may_end.wait();
    });
  };
  std::latch first_read(1);
  std::latch second_read(1);
  std::thread first = reader(first_read);
  first_read.wait();
  const std::size_t after_first = kept_memory_bytes();
  std::thread second = reader(second_read);
  second_read.wait();
  EXPECT_EQ(kept_memory_bytes(), after_first);
  may_end.count_down();
  first.join();
  second.join();
}

// A text too large for the ordinary blocks gets a block of its own; once its document is gone the
// block waits for the next such document instead of going back to the system, which would fault
// every page of it in anew. Releasing the pooled memory gives it back.
TEST(KeptMemory, ALargeTextsOwnBlockServesTheNextLargeDocument) {
  const std::string text = "[\"" + std::string(std::size_t{16} << 20, 'x') + "\"]";
  release_pooled_memory();
  const std::size_t before = kept_memory_bytes();  // this thread's caches
  const char* first = nullptr;
  {
    auto doc = read_json(text);
    ASSERT_TRUE(doc);
    first = doc->items()[0].as_string().data();
  }
  const std::size_t kept = kept_memory_bytes();
  EXPECT_GE(kept, before + (std::size_t{16} << 20));
  {
    auto doc = read_json(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->items()[0].as_string().data(), first);
    EXPECT_EQ(doc->items()[0].as_string(), std::string_view(text).substr(2, std::size_t{16} << 20));
  }
  EXPECT_LE(kept_memory_bytes(), KEPT_MEMORY_BUDGET_BYTES);
  release_pooled_memory();
  EXPECT_LE(kept_memory_bytes() + (std::size_t{16} << 20), kept);
}

bool all_zero(const void* at, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(at);
  return std::all_of(bytes, bytes + size, [](unsigned char c) { return c == 0; });
}

// A document's blocks wait in the pool for the next document: nothing of what it held (a payload,
// a key) is left in them. A short text lies in an ordinary block, a large one in a block of its own.
TEST(KeptMemory, AnArenaBlockWaitsWipedOfItsDocument) {
  for (const std::size_t length : {std::size_t{100}, std::size_t{2} << 20}) {
    release_pooled_memory();
    const std::string text = "[\"" + std::string(length, 's') + "\"]";
    const char* held = nullptr;
    {
      auto doc = read_json(text);
      ASSERT_TRUE(doc);
      held = doc->items()[0].as_string().data();
    }
    // The block is the pool's now (not the allocator's): it is still there to look at.
    EXPECT_TRUE(all_zero(held, length)) << length << " bytes";
  }
}

// The reader's scratch stack and the writer's buffer stay with their thread between uses: each
// use leaves them wiped of what it put there (short texts and numbers sit in the slots themselves).
TEST(KeptMemory, AScratchStackAndAThreadsBufferWaitWiped) {
  std::vector<detail::Slot> scratch;
  {
    detail::Assembler assembler(scratch);
    assembler.open_array();
    assembler.push_text("secret!");
    assembler.push(detail::ValueAccess::floating(0.1234));
    assembler.close_array();
    EXPECT_EQ(assembler.finish().size(), 2u);
  }
  ASSERT_GT(scratch.capacity(), 0u);
  EXPECT_TRUE(all_zero(scratch.data(), scratch.capacity() * sizeof(detail::Slot)));

  detail::ThreadCache<std::string> cache;
  cache.buffer().assign(300, 's');
  cache.done();
  std::string& kept = cache.buffer();
  kept.resize_and_overwrite(kept.capacity(), [](char*, std::size_t n) noexcept { return n; });
  EXPECT_GE(kept.size(), 300u);
  EXPECT_TRUE(all_zero(kept.data(), kept.size()));
  cache.done();
}

}  // namespace
}  // namespace vl::json
