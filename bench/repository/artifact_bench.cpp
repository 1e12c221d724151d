// A 16 MiB artifact put and read back through vl-harness (the whole page road: request parsing,
// dispatch, validation, sealing, the store, the answer), against the floor of the same bytes'
// essential work done directly in this process: JSON parsing of the request, AES-256-GCM sealing,
// SHA-256 of the ciphertext, opening it again and parsing the payload back. A third run calls the
// repository's command bodies directly (after the same body parse the bridge does), which leaves
// out what belongs to the driver: vl-harness reads each request line as JSON and writes its
// arguments out again before the bridge parses them.
#include "vl/test/spatial/revision.hpp"
#include "vl/test/harness_client.hpp"
#include "vl/test/temp_dir.hpp"

#include "vl/spatial/repository/artifacts.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/home.hpp"
#include "vl/spatial/repository/projects.hpp"
#include "vl/spatial/repository/revisions.hpp"

#include "vl/crypto/aead.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>


extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vl;

constexpr std::size_t PAYLOAD_TARGET_BYTES = 16u * 1024u * 1024u - 64u;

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

// vl-harness in a private home, fed request lines; answers are matched by their id prefix and
// not parsed (parsing a 16 MiB answer here would be measured as the harness's cost).
// The real application on the headless backend, answering one invocation at a time.
class Harness {
public:
  Harness() : m_client(vl::test::HarnessClient::Options{.program = VL_HARNESS_PATH}) {
    if (!m_client.wait_ready()) throw std::runtime_error("harness not ready");
  }

  bool invoke(const std::string& cmd, const std::string& args) {
    auto answer = m_client.invoke_raw(cmd, args);
    return answer["ok"].is_boolean() && answer["ok"].as_bool();
  }

private:
  vl::test::HarnessClient m_client;
};

std::string put_args(const std::string& artifact_id, const std::string& revision_id) {
  return R"({"input":{"artifactId":")" + artifact_id + R"(","ownerId":"owner-1","projectId":"proj-1","revisionId":")" +
         revision_id +
         R"(","kind":"analysis","label":"Bench","engineVersion":"1","engineProvenance":{},)"
         R"("createdAt":"2026-02-01T00:00:00Z","payload":)" +
         payload_text() + "}}";
}

void BM_ArtifactPutGetFloor(benchmark::State& state) {
  const std::string request = put_args("floor", spatial::testing::uuid7(1001));
  std::vector<std::uint8_t> key(32, 7);
  std::vector<std::uint8_t> nonce(12, 9);
  for (auto _ : state) {
    auto args = json::read_json(request).value();
    auto compact = json::encode_json_value(args["input"]["payload"]).value();
    auto sealed = crypto::aes256gcm_seal(key, nonce, {}, std::span(reinterpret_cast<const std::uint8_t*>(compact.data()),
                                                                   compact.size()))
                      .value();
    benchmark::DoNotOptimize(crypto::sha256(sealed));
    auto opened = crypto::aes256gcm_open(key, nonce, {}, sealed).value();
    auto payload = json::read_json(opened.view()).value();
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload_text().size()));
}
BENCHMARK(BM_ArtifactPutGetFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ArtifactPutGetThroughHarness(benchmark::State& state) {
  Harness harness;
  auto revision = spatial::testing::revision_input(1);
  const std::string revision_args =
      R"({"ownerId":"owner-1","projectId":"proj-1","input":)" +
      json::encode_json_value(spatial::testing::revision_input_json(revision)).value() + "}";
  if (!harness.invoke("spatial_project_unlock", "{}") ||
      !harness.invoke("spatial_project_create",
                      R"({"input":{"projectId":"proj-1","ownerId":"owner-1","title":"Bench","propertyProgram":"residential",)"
                      R"("locale":"en","displayUnit":"metre","createdAt":"2026-01-01T00:00:00Z"}})") ||
      !harness.invoke("spatial_revision_append", revision_args)) {
    state.SkipWithError("repository set-up failed");
    return;
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = "artifact-" + std::to_string(n++);
    state.PauseTiming();
    std::string args = put_args(id, revision.revision.revision_id);
    state.ResumeTiming();
    if (!harness.invoke("spatial_artifact_put", args) ||
        !harness.invoke("spatial_artifact_get", R"({"ownerId":"owner-1","artifactId":")" + id + "\"}")) {
      state.SkipWithError("put or get failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload_text().size()));
}
BENCHMARK(BM_ArtifactPutGetThroughHarness)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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
    spatial::SpatialProjectCreateInput project{"proj-1", "owner-1", std::nullopt, "Bench", "residential",
                                               "en", "metre", "2026-01-01T00:00:00Z"};
    if (!spatial::spatial_project_unlock(runtime, "main", repository) ||
        !spatial::spatial_project_create("main", repository, project) ||
        !spatial::spatial_revision_append("main", repository, "owner-1", "proj-1", std::move(revision))) {
      state.SkipWithError("repository set-up failed");
      return;
    }
    std::uint64_t n = 0;
    for (auto _ : state) {
      const std::string id = "artifact-" + std::to_string(n++);
      state.PauseTiming();
      std::string body = put_args(id, revision_id);
      state.ResumeTiming();
      auto args = json::read_json(body).value();
      auto input = spatial::read_artifact_put_input(args.share(args["input"])).value();
      if (!spatial::spatial_artifact_put("main", repository, input) ||
          !spatial::spatial_artifact_get("main", repository, "owner-1", id)) {
        state.SkipWithError("put or get failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload_text().size()));
}
BENCHMARK(BM_ArtifactPutGetDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
