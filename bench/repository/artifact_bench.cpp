// A 16 MiB artifact put and read back through vl-harness (the whole page road: the request line,
// dispatch, validation, sealing, the store, the answers), against the floor of the same bytes'
// least work done in this process: reading the arguments as JSON once (as the bridge must),
// writing the payload's compact text, sealing it with AES-256-GCM, SHA-256 of the ciphertext and
// opening it again. Both run warm: the floor's large buffers are allocated once, and each
// benchmark runs its work once before it is measured. The harness's client does not read the
// answers as JSON (it checks each one's head), which would be measured as the application's cost.
//
// Also here: the same calls made on the repository's command bodies directly (after the body read
// the bridge does), which leaves out what belongs to the road; the resident memory of vl-harness
// after the first and the eighth 16 MiB put and get; and the harness's 16 MiB answer line, from
// its first byte to its last as the client reads it, against one write of the same bytes from a
// kept buffer through a pipe of the same size, read into a kept buffer.
//
// Run pinned and repeated, floor and subject in the same run, for example:
//   taskset -c 0,1 build/bin/repository_artifact_bench --benchmark_repetitions=3
#include "vl/test/harness_client.hpp"
#include "vl/test/spatial/revision.hpp"
#include "vl/test/temp_dir.hpp"

#include "vl/spatial/repository/artifacts.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/home.hpp"
#include "vl/spatial/repository/projects.hpp"
#include "vl/spatial/repository/revisions.hpp"

#include "vl/crypto/digest.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/os/fd.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace vl;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PAYLOAD_TARGET_BYTES = 16u * 1024u * 1024u - 64u;
constexpr std::size_t PIPE_BYTES = 1u << 20;
constexpr int MEMORY_CALLS = 8;

// A payload of many small records, just under 16 MiB in compact form.
const std::string& payload_text() {
  static const std::string text = [] {
    std::string out = "{\"points\":[";
    for (std::size_t i = 0;; ++i) {
      std::string item = "{\"i\":" + std::to_string(i) + ",\"x\":" + std::to_string(i % 997) + ".25,\"tag\":\"p" +
                         std::to_string(i % 31) + "\"}";
      if (out.size() + item.size() + 3 > PAYLOAD_TARGET_BYTES) break;
      if (i != 0) out += ',';
      out += item;
    }
    out += "]}";
    return out;
  }();
  return text;
}

// The arguments of a put; the artifact identifier has a fixed width, so that one text serves every
// call with its identifier written over in place.
constexpr std::string_view ID_PREFIX = "artifact-";
constexpr std::size_t ID_DIGITS = 8;
std::string artifact_id(std::uint64_t n) {
  std::string digits = std::to_string(n);
  return std::string(ID_PREFIX) + std::string(ID_DIGITS - digits.size(), '0') + digits;
}
std::string put_args(const std::string& id, const std::string& revision_id) {
  return R"({"input":{"artifactId":")" + id + R"(","ownerId":"owner-1","projectId":"proj-1","revisionId":")" +
         revision_id +
         R"(","kind":"analysis","label":"Bench","engineVersion":"1","engineProvenance":{},)"
         R"("createdAt":"2026-02-01T00:00:00Z","payload":)" +
         payload_text() + "}}";
}
std::string get_args(const std::string& id) { return R"({"ownerId":"owner-1","artifactId":")" + id + "\"}"; }

// AES-256-GCM into a buffer the caller keeps: the floor's cipher work without the allocation the
// product's own seal and open make for their results.
bool gcm(bool seal, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
         std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::size_t body = seal ? in.size() : in.size() - 16;
  if (out.size() < body + 16) out.resize(body + 16);
  int n = 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), seal ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(body)) != 1) {
    return false;
  }
  if (seal) {
    return EVP_CipherFinal_ex(ctx.get(), out.data() + body, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + body) == 1;
  }
  std::uint8_t tag[16];
  std::memcpy(tag, in.data() + body, 16);
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), out.data() + body, &n) == 1;
}

void BM_ArtifactPutGetFloor(benchmark::State& state) {
  const std::string request = put_args(artifact_id(0), spatial::testing::uuid7(1001));
  const std::vector<std::uint8_t> key(32, 7);
  const std::vector<std::uint8_t> nonce(12, 9);
  std::string compact;
  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> opened;
  auto once = [&] {
    auto args = json::read_json(request).value();
    compact.clear();
    if (!json::write_compact_json(args["input"]["payload"], compact)) return false;
    const std::span plain(reinterpret_cast<const std::uint8_t*>(compact.data()), compact.size());
    if (!gcm(true, key, nonce, plain, sealed)) return false;
    benchmark::DoNotOptimize(crypto::sha256(std::span<const std::uint8_t>(sealed.data(), compact.size() + 16)));
    if (!gcm(false, key, nonce, std::span<const std::uint8_t>(sealed.data(), compact.size() + 16), opened))
      return false;
    benchmark::DoNotOptimize(opened.data());
    return true;
  };
  if (!once()) return state.SkipWithError("floor failed");
  for (auto _ : state) {
    if (!once()) return state.SkipWithError("floor failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload_text().size()));
}
BENCHMARK(BM_ArtifactPutGetFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The real application on the headless backend, with an unlocked repository holding the project
// and revision that the artifacts name.
class Harness {
public:
  Harness() : m_client(vl::test::HarnessClient::Options{.program = VL_HARNESS_PATH}) {
    if (!m_client.wait_ready()) throw std::runtime_error("harness not ready");
    const std::string revision_args =
        R"({"ownerId":"owner-1","projectId":"proj-1","input":)" +
        json::encode_json_value(spatial::testing::revision_input_json(m_revision)).value() + "}";
    m_ready =
        ok(m_client.invoke_raw_line("spatial_project_unlock", "{}")) &&
        ok(m_client.invoke_raw_line(
            "spatial_project_create",
            R"({"input":{"projectId":"proj-1","ownerId":"owner-1","title":"Bench","propertyProgram":"residential",)"
            R"("locale":"en","displayUnit":"metre","createdAt":"2026-01-01T00:00:00Z"}})")) &&
        ok(m_client.invoke_raw_line("spatial_revision_append", revision_args));
    m_put = put_args(artifact_id(0), m_revision.revision.revision_id);
    m_id_at = m_put.find(artifact_id(0));
  }

  bool ready() const { return m_ready; }
  pid_t pid() const { return m_client.pid(); }
  vl::test::HarnessClient& client() { return m_client; }

  // One put and one get of artifact `n`; the answers' heads are checked, their bodies not read.
  bool put_get(std::uint64_t n) {
    const std::string id = artifact_id(n);
    m_put.replace(m_id_at, id.size(), id);
    return ok(m_client.invoke_raw_line("spatial_artifact_put", m_put)) &&
           ok(m_client.invoke_raw_line("spatial_artifact_get", get_args(id)));
  }

private:
  static bool ok(std::optional<std::string_view> line) {
    return line && line->find(R"(,"ok":true,)") != std::string_view::npos && line->find(R"(,"ok":true,)") < 32;
  }

  vl::test::HarnessClient m_client;
  spatial::SpatialRevisionAppendInput m_revision = spatial::testing::revision_input(1);
  bool m_ready = false;
  std::string m_put;
  std::size_t m_id_at = 0;
};

void BM_ArtifactPutGetThroughHarness(benchmark::State& state) {
  Harness harness;
  std::uint64_t n = 0;
  if (!harness.ready() || !harness.put_get(n++)) return state.SkipWithError("repository set-up failed");
  for (auto _ : state) {
    if (!harness.put_get(n++)) return state.SkipWithError("put or get failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload_text().size()));
}
BENCHMARK(BM_ArtifactPutGetThroughHarness)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_ArtifactPutGetDirect(benchmark::State& state) {
  const vl::test::TempDir dir("vl-artifact-direct");
  const fs::path& home = dir.path();
  {
    fw::Runtime runtime(2);
    auto paths = spatial::prepare_spatial_home(home / "app").value();
    spatial::SpatialRepositoryState repository(paths.database, paths.staging_dir,
                                               std::make_shared<spatial::RootKeyFileStore>(paths.root_key));
    auto revision = spatial::testing::revision_input(1);
    const std::string revision_id = revision.revision.revision_id;
    spatial::SpatialProjectCreateInput project{"proj-1",      "owner-1", std::nullopt, "Bench",
                                               "residential", "en",      "metre",      "2026-01-01T00:00:00Z"};
    if (!spatial::spatial_project_unlock(runtime, "main", repository) ||
        !spatial::spatial_project_create("main", repository, project) ||
        !spatial::spatial_revision_append("main", repository, "owner-1", "proj-1", std::move(revision))) {
      state.SkipWithError("repository set-up failed");
      return;
    }
    std::string body = put_args(artifact_id(0), revision_id);
    const std::size_t id_at = body.find(artifact_id(0));
    std::uint64_t n = 0;
    auto once = [&] {
      const std::string id = artifact_id(n++);
      body.replace(id_at, id.size(), id);
      auto args = json::read_json(body).value();
      auto input = spatial::read_artifact_put_input(args.share(args["input"])).value();
      return spatial::spatial_artifact_put("main", repository, input) &&
             spatial::spatial_artifact_get("main", repository, "owner-1", id);
    };
    if (!once()) return state.SkipWithError("put or get failed");
    for (auto _ : state) {
      if (!once()) return state.SkipWithError("put or get failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload_text().size()));
}
BENCHMARK(BM_ArtifactPutGetDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// Resident memory of vl-harness after the first and after the eighth 16 MiB put and get (the
// time is that of the eight calls).
void BM_ArtifactResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    Harness harness;
    if (!harness.ready()) return state.SkipWithError("repository set-up failed");
    const double started = resident_mib(harness.pid());
    double first = 0;
    double most = 0;
    for (int call = 0; call < MEMORY_CALLS; ++call) {
      if (!harness.put_get(static_cast<std::uint64_t>(call))) return state.SkipWithError("put or get failed");
      const double now = resident_mib(harness.pid());
      if (call == 0) first = now;
      most = std::max(most, now);
    }
    const double last = resident_mib(harness.pid());
    state.counters["started_MiB"] = started;
    state.counters["first_MiB"] = first;
    state.counters["eighth_MiB"] = last;
    state.counters["most_MiB"] = most;
    state.counters["growth_MiB"] = last - first;
  }
}
BENCHMARK(BM_ArtifactResidentMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The harness's answer line to the get of a 16 MiB artifact, from the first byte the client reads
// to the last.
void BM_AnswerLineThroughHarness(benchmark::State& state) {
  Harness harness;
  if (!harness.ready() || !harness.put_get(0)) return state.SkipWithError("repository set-up failed");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto line = harness.client().invoke_raw_line("spatial_artifact_get", get_args(artifact_id(0)));
    const auto end = Clock::now();
    if (!line || line->size() < payload_text().size()) return state.SkipWithError("get failed");
    bytes = line->size() + 1;
    state.SetIterationTime(std::chrono::duration<double>(end - harness.client().line_began()).count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AnswerLineThroughHarness)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

// The floor of that line: one write of the same number of bytes from a kept buffer through a pipe
// of the client's size, read in the client's pieces into a kept buffer until its newline.
void BM_AnswerLineFloor(benchmark::State& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("no pipe");
  os::Fd in(fds[0]);
  os::Fd out(fds[1]);
  (void)::fcntl(out.get(), F_SETPIPE_SZ, static_cast<int>(PIPE_BYTES));
  // An artifact answer's size: the payload and some 400 bytes around it.
  std::string line(payload_text().size() + 400, 'a');
  line.back() = '\n';
  std::string received;
  received.reserve(line.size() + PIPE_BYTES);
  auto once = [&] {
    std::thread writer([&] { (void)os::write_all(out.get(), line); });
    received.clear();
    Clock::time_point began{};
    for (;;) {
      const std::size_t had = received.size();
      received.resize_and_overwrite(had + PIPE_BYTES, [](char*, std::size_t n) noexcept { return n; });
      const ssize_t got = ::read(in.get(), received.data() + had, PIPE_BYTES);
      received.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got <= 0) break;
      if (had == 0) began = Clock::now();
      if (std::memchr(received.data() + had, '\n', static_cast<std::size_t>(got)) != nullptr) break;
    }
    const auto end = Clock::now();
    writer.join();
    return std::chrono::duration<double>(end - began).count();
  };
  // Warm: the pipe's pages, both buffers and the writer's stack are in place before it is measured.
  for (int warm = 0; warm < 3; ++warm) (void)once();
  for (auto _ : state) state.SetIterationTime(once());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_AnswerLineFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace
