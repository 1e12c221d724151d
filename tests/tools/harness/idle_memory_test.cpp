// What the application's memory still holds once it has gone idle, read from outside as another
// program of the machine with ptrace access could (/proc/<pid>/maps and /proc/<pid>/mem): neither a
// large artifact's plaintext, after its put, its get and the repository's lock, nor the key-value
// store's session and client data key, after they were set and read.
#include "vl/crypto/base64.hpp"
#include "vl/crypto/hex.hpp"
#include "vl/crypto/random.hpp"
#include "vl/json/writer.hpp"
#include "vl/test/harness_client.hpp"
#include "vl/test/processes.hpp"
#include "vl/test/spatial/revision.hpp"
#include "vl/test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

namespace vl::test {
namespace {

namespace fs = std::filesystem;

// Random letters and digits, new for each run, so that nothing else in the process matches them.
std::string random_text(std::size_t n) {
  std::array<std::uint8_t, 64> raw{};
  std::string out;
  while (out.size() < n) {
    EXPECT_TRUE(crypto::fill_random(raw));
    out += crypto::to_hex(raw);
  }
  out.resize(n);
  return out;
}

std::size_t occurrences(std::string_view bytes, std::string_view needle) {
  std::size_t count = 0;
  for (const char* p = bytes.data(); p + needle.size() <= bytes.data() + bytes.size(); ++p) {
    p = static_cast<const char*>(
        memmem(p, static_cast<std::size_t>(bytes.data() + bytes.size() - p), needle.data(), needle.size()));
    if (p == nullptr) break;
    ++count;
  }
  return count;
}

json::Document value_of(const json::Document& answer) {
  EXPECT_EQ(answer["ok"], true) << json::encode_json_value(answer).value();
  return answer.share(answer["value"]);
}

// The artifact's payload: one text of 2 MiB in lines of 32 bytes, each the run's tag, the line's
// number in hexadecimal and filler, so that a piece of it found in memory tells where in the
// plaintext it belongs.
class Pattern {
public:
  static constexpr std::size_t LINE = 32;
  static constexpr std::size_t LINES = (std::size_t{2} << 20) / LINE;

  Pattern() : m_tag("vlw" + random_text(9) + "-") {
    m_text = R"({"pattern":")";
    m_lines_at = m_text.size();
    char number[9];
    for (std::size_t i = 0; i < LINES; ++i) {
      std::snprintf(number, sizeof number, "%08zx", i);
      m_text.append(m_tag).append(number).append(LINE - m_tag.size() - 8, static_cast<char>('a' + i % 26));
    }
    m_text += R"("})";
  }

  // The plaintext as the artifact holds it: the payload's compact text.
  const std::string& text() const { return m_text; }

  // The longest run of the plaintext in `bytes`, measured from each line's tag on.
  std::size_t longest_run(std::string_view bytes) const {
    std::size_t longest = 0;
    std::size_t covered = 0;  // bytes before this belong to a run already measured
    for (std::size_t at = 0;;) {
      const void* hit = memmem(bytes.data() + at, bytes.size() - at, m_tag.data(), m_tag.size());
      if (hit == nullptr) break;
      const auto found = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
      at = found + 1;
      if (found < covered || found + m_tag.size() + 8 > bytes.size()) continue;
      const std::string number(bytes.substr(found + m_tag.size(), 8));
      char* end = nullptr;
      const std::size_t line = std::strtoull(number.c_str(), &end, 16);
      if (end != number.c_str() + 8 || line >= LINES) continue;
      const std::size_t from = m_lines_at + line * LINE;
      std::size_t n = 0;
      while (found + n < bytes.size() && from + n < m_text.size() && bytes[found + n] == m_text[from + n]) ++n;
      longest = std::max(longest, n);
      covered = found + n;
    }
    return longest;
  }

private:
  std::string m_tag;
  std::string m_text;
  std::size_t m_lines_at = 0;
};

// The real application on the headless backend, driven as the page drives it, then left idle and
// read whole.
class IdleMemory : public ::testing::Test {
protected:
  void SetUp() override {
    // The key-value store lives in the documents folder.
    fs::create_directories(m_dir.path() / "home" / "Documents");
    m_harness = std::make_unique<HarnessClient>(HarnessClient::Options{
        .program = VL_HARNESS_PATH, .root = m_dir.path(), .env = {{"VL_MEMORY_PROBE", m_probe}}});
    ASSERT_TRUE(m_harness->wait_ready()) << m_harness->stderr_text();
  }

  // Leaves the process idle for a while, then hands each writable mapping of it to `visit`. The
  // test is skipped when its memory cannot be read from here.
  void read_when_idle(const std::function<void(std::string_view)>& visit) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::size_t read = 0, probes = 0;
    auto visited = visit_writable_memory(m_harness->pid(), [&](std::uintptr_t, std::string_view bytes) {
      read += bytes.size();
      probes += occurrences(bytes, m_probe);
      visit(bytes);
    });
    if (!visited) GTEST_SKIP() << "the process's memory cannot be read: " << visited.error();
    // The probe sits in the process's environment, on its main stack: a reading that misses it
    // proves nothing.
    ASSERT_GT(probes, 0u) << "the reading missed the environment (" << read << " bytes read)";
  }

  TempDir m_dir;
  const std::string m_probe = "vl-probe-" + random_text(24);
  std::unique_ptr<HarnessClient> m_harness;
};

// A run of the plaintext this long holds a whole page of memory, which only a buffer still held
// (kept for reuse, or in use) can hold: after a large call the allocator hands every whole free
// page back to the system, and what it keeps of freed memory are the parts of pages at either end
// of a freed block. A whole copy is 2 MiB.
std::size_t longest_run_allowed() { return 2 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) - 2; }

TEST_F(IdleMemory, NoCopyOfALargeArtifactsPlaintextStays) {
  const Pattern pattern;
  ASSERT_EQ(value_of(m_harness->invoke("spatial_project_unlock")), (json::object({{"state", "UNLOCKED"}})));
  ASSERT_EQ(m_harness->invoke_raw("spatial_project_create",
                                  R"({"input":{"projectId":"proj-1","ownerId":"owner-1","title":"Home",)"
                                  R"("propertyProgram":"residential","locale":"en","displayUnit":"metre",)"
                                  R"("createdAt":"2026-01-01T00:00:00Z"}})")["ok"],
            true);
  const auto revision = spatial::testing::revision_input(1);
  ASSERT_EQ(
      m_harness->invoke("spatial_revision_append", {{"ownerId", "owner-1"},
                                                    {"projectId", "proj-1"},
                                                    {"input", spatial::testing::revision_input_json(revision)}})["ok"],
      true);
  ASSERT_EQ(m_harness->invoke_raw("spatial_artifact_put",
                                  R"({"input":{"artifactId":"pattern-1","ownerId":"owner-1","projectId":"proj-1",)"
                                  R"("revisionId":")" +
                                      revision.revision.revision_id +
                                      R"(","kind":"analysis","label":"Pattern","engineVersion":"1",)"
                                      R"("engineProvenance":{},"createdAt":"2026-02-01T00:00:00Z","payload":)" +
                                      pattern.text() + "}}")["ok"],
            true);
  const auto got =
      value_of(m_harness->invoke_raw("spatial_artifact_get", R"({"ownerId":"owner-1","artifactId":"pattern-1"})"));
  ASSERT_EQ(json::encode_json_value(got["payload"]).value(), pattern.text());
  ASSERT_EQ(m_harness->invoke("spatial_project_lock")["ok"], true);

  std::size_t longest = 0;
  read_when_idle([&](std::string_view bytes) { longest = std::max(longest, pattern.longest_run(bytes)); });
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_LE(longest, longest_run_allowed()) << "a copy of the artifact's plaintext stayed";
}

// The session set and read back, the client data key made and read again. A freed allocation's
// first bytes are the allocator's own, so the middle of each value is looked for, and the key's
// bytes as well as its text.
TEST_F(IdleMemory, NoStoreValueStays) {
  const std::string session = "session-" + random_text(56);
  ASSERT_EQ(value_of(m_harness->invoke("vl_store_set", {{"key", "vl-astrologer-session"}, {"value", session}})), true);
  ASSERT_EQ(value_of(m_harness->invoke("vl_store_get", {{"key", "vl-astrologer-session"}})), session);
  const json::Document made = value_of(m_harness->invoke("vl_secret_get_or_create"));
  ASSERT_TRUE(made.is_string());
  const std::string key(made.as_string());
  ASSERT_EQ(value_of(m_harness->invoke("vl_secret_get_or_create")), key);
  const auto key_bytes = crypto::decode_base64url(key);
  ASSERT_TRUE(key.size() == 43 && key_bytes && key_bytes->size() == 32) << key;

  const std::string_view session_middle = std::string_view(session).substr(24, 32);
  const std::string_view key_middle = std::string_view(key).substr(16, 20);
  const std::string_view key_bytes_middle(reinterpret_cast<const char*>(key_bytes->data()) + 8, 16);
  std::size_t sessions = 0, keys = 0, raw_keys = 0;
  read_when_idle([&](std::string_view bytes) {
    sessions += occurrences(bytes, session_middle);
    keys += occurrences(bytes, key_middle);
    raw_keys += occurrences(bytes, key_bytes_middle);
  });
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(sessions, 0u) << "the session stayed";
  EXPECT_EQ(keys, 0u) << "the client data key stayed";
  EXPECT_EQ(raw_keys, 0u) << "the client data key's bytes stayed";
}

}  // namespace
}  // namespace vl::test
