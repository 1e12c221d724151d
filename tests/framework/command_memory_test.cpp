// What the command frame does with memory: a 64 MiB argument reaches its body without a copy, and
// a secret text leaves no copy of itself anywhere in the process once its call has ended. The
// program counts every allocation made through operator new, so it runs apart from other tests.
#include "vl/crypto/hex.hpp"
#include "vl/crypto/random.hpp"
#include "vl/crypto/secret.hpp"
#include "vl/fw/command.hpp"
#include "vl/fw/headless.hpp"
#include "vl/test/one_window.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {
// The largest single allocation made through operator new since the last reset.
std::atomic<std::size_t> g_largest{0};

[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

[[gnu::noinline]] void* counted(void* p, std::size_t n) {
  if (p == nullptr) throw std::bad_alloc();
  std::size_t seen = g_largest.load();
  while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
  }
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n), n); }
void* operator new[](std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n), n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace vl::fw {
namespace {

constexpr std::size_t MIB = 1024 * 1024;
constexpr std::size_t LARGE_ARGUMENT_BYTES = 64 * MIB;

// Bytes held in memory mappings of their own: every allocation of a megabyte or more (a copy of
// the argument as a text, or a second document holding it, would be one).
std::size_t mapped_bytes() { return mallinfo2().hblkhd; }

struct Observed {
  std::size_t argument_bytes = 0;
  std::size_t largest_new = 0;
  std::size_t mapped_growth = 0;
  std::size_t mapped_before = 0;
  bool secret_matches = false;
};
Observed g_observed;

// The engine proxy's shape: its endpoint, a JSON body of any size, an optional time limit.
Answer large(CallerWindow, std::string endpoint, json::Document body, std::optional<std::uint64_t> timeout) {
  g_observed.argument_bytes = body.as_string().size() + endpoint.size() + (timeout ? 0 : 1);
  g_observed.largest_new = g_largest.load();
  g_observed.mapped_growth = mapped_bytes() - g_observed.mapped_before;
  return answer_value("null");
}

const crypto::SecretBytes* g_expected_secret = nullptr;

Answer with_secret(CallerWindow, crypto::SecretBytes passphrase) {
  g_observed.secret_matches = crypto::equal_constant_time(passphrase.span(), g_expected_secret->span());
  return answer_value("null");
}
Answer with_plain_text(CallerWindow, std::string passphrase) {
  g_observed.secret_matches = passphrase == g_expected_secret->view();
  return answer_value("null");
}

constexpr CommandRow ROWS_SOURCE[] = {
    command<&large, Window, Text<"endpoint">, AnyJson<"body">, OptionalU64<"timeoutMs">>(
        "large", Mode::Async, CallerRule::MainOnly, Refusal::text("refused")),
    command<&with_secret, Window, SecretText<"passphrase">>("secret_sync", Mode::Sync),
    command<&with_secret, Window, SecretText<"passphrase">>("secret_async", Mode::Async),
    command<&with_plain_text, Window, Text<"passphrase">>("plain_text", Mode::Sync),
};
constexpr CommandTable<std::size(ROWS_SOURCE)> ROWS(ROWS_SOURCE);

// Runs an application serving ROWS through one call and destroys it (every task ended).
void run_one_call(std::string command, std::string body, std::function<void()> before_call = {}) {
  Builder builder;
  builder.invoke_handler(
      [](App& app, Invocation& invocation) { return dispatch_from(app, ROWS, invocation.command, invocation); });
  test::HeadlessApp running(std::move(builder));
  bool answered = false;
  running.run([&](App& a, HeadlessBackend&) {
    auto request = test::page_request(a, std::move(command), std::move(body));
    if (before_call) before_call();
    a.handle_page_request(std::move(request), [&](bool ok, std::string json) {
      answered = ok && std::string_view(json) == "null";
      a.exit(0);
    });
  });
  running.reset();
  EXPECT_TRUE(answered);
}

// The request is handed over with its body already in memory; from there to the body of the row,
// nothing allocates anything near the argument's size through operator new (a text copy), and the
// only new mapping of that size is the one document the body was read into.
TEST(CommandFrameMemory, A64MiBArgumentReachesItsBodyWithoutACopy) {
  std::string body;
  body.reserve(LARGE_ARGUMENT_BYTES + 64);
  body.append(R"({"endpoint":"/api/echo","body":")");
  body.append(LARGE_ARGUMENT_BYTES, 'x');
  body.append(R"("})");
  run_one_call("large", std::move(body), [] {
    g_largest = 0;
    g_observed.mapped_before = mapped_bytes();
  });
  EXPECT_EQ(g_observed.argument_bytes, LARGE_ARGUMENT_BYTES + 9 + 1);
  EXPECT_LT(g_observed.largest_new, MIB);
  EXPECT_GE(g_observed.mapped_growth, LARGE_ARGUMENT_BYTES);  // the document it was read into
  EXPECT_LT(g_observed.mapped_growth, LARGE_ARGUMENT_BYTES + LARGE_ARGUMENT_BYTES / 2);
}

// Places in this process's writable private memory (heap, anonymous mappings, stacks) that hold
// `needle`, other than the one at `own`. Memory is read through /proc/self/mem, so a region that
// goes away meanwhile reads as nothing, into a mapping of its own that the search leaves out and
// wipes after each piece (read into a buffer on the heap, a piece could copy the heap onto itself).
std::size_t copies_in_memory(std::string_view needle, const void* own) {
  constexpr std::size_t PIECE = 1 << 20;
  const std::size_t buffer_size = PIECE + needle.size();
  auto* buffer =
      static_cast<char*>(::mmap(nullptr, buffer_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  EXPECT_NE(buffer, MAP_FAILED);
  const auto buffer_begin = reinterpret_cast<std::uintptr_t>(buffer);
  const std::uintptr_t buffer_end = buffer_begin + buffer_size;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> regions;
  {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode;
      std::getline(fields, path);
      path.erase(0, std::min(path.size(), path.find_first_not_of(' ')));
      if (perms.size() < 4 || perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
      if (!path.empty() && path != "[heap]" && !path.starts_with("[stack")) continue;
      auto dash = range.find('-');
      regions.emplace_back(std::stoull(range.substr(0, dash), nullptr, 16),
                           std::stoull(range.substr(dash + 1), nullptr, 16));
    }
  }
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0);
  std::size_t found = 0;
  for (auto [begin, end] : regions) {
    // Pieces overlap by the needle's length less one, so a copy across two pieces is seen once.
    for (std::uintptr_t at = begin; at < end;) {
      if (at >= buffer_begin && at < buffer_end) {
        at = buffer_end;
        continue;
      }
      std::uintptr_t stop = std::min<std::uintptr_t>(at + PIECE + needle.size() - 1, end);
      if (at < buffer_begin && stop > buffer_begin) stop = buffer_begin;
      const ssize_t got = ::pread(mem, buffer, stop - at, static_cast<off_t>(at));
      for (const char* p = buffer; got > 0 && p + needle.size() <= buffer + got;) {
        const void* hit = memmem(p, static_cast<std::size_t>(buffer + got - p), needle.data(), needle.size());
        if (hit == nullptr) break;
        const auto offset = static_cast<std::uintptr_t>(static_cast<const char*>(hit) - buffer);
        if (offset < PIECE && reinterpret_cast<const void*>(at + offset) != own) ++found;
        p = static_cast<const char*>(hit) + 1;
      }
      explicit_bzero(buffer, buffer_size);
      at = stop == end || stop == buffer_begin ? stop : at + PIECE;
    }
  }
  ::close(mem);
  ::munmap(buffer, buffer_size);
  return found;
}

// A passphrase no source text holds: drawn at random, written as hexadecimal.
crypto::SecretBytes random_passphrase() {
  std::uint8_t raw[24];
  EXPECT_TRUE(crypto::fill_random(raw));
  crypto::SecretBytes text = crypto::to_hex_secret(raw);
  crypto::cleanse(raw, sizeof raw);
  return text;
}

// Runs one call carrying the passphrase and counts the copies of it left in memory afterwards.
// The request body is built in place and handed over (the invocation wipes it when it ends).
std::size_t copies_left_by(const std::string& command) {
  crypto::SecretBytes passphrase = random_passphrase();
  g_expected_secret = &passphrase;
  g_observed.secret_matches = false;
  std::string body;
  constexpr std::string_view PREFIX = R"({"passphrase":")";
  constexpr std::string_view SUFFIX = R"("})";
  body.reserve(PREFIX.size() + passphrase.size() + SUFFIX.size());
  body.append(PREFIX).append(passphrase.view()).append(SUFFIX);
  run_one_call(command, std::move(body));
  EXPECT_TRUE(g_observed.secret_matches) << command;
  // The middle of the text: freed memory has its first 16 bytes overwritten by the allocator (a
  // freed small block's links), so the needle starts after them.
  std::string_view needle = passphrase.view().substr(16, 24);
  return copies_in_memory(needle, passphrase.data() + 16);
}

TEST(CommandFrameMemory, ASecretTextLeavesNoCopyBehind) {
  EXPECT_EQ(copies_left_by("secret_sync"), 0u);
  EXPECT_EQ(copies_left_by("secret_async"), 0u);
  // The same passphrase taken as a plain text does leave copies: the search sees them.
  EXPECT_GT(copies_left_by("plain_text"), 0u);
}

}  // namespace
}  // namespace vl::fw
