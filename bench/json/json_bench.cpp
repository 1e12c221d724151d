// Reading, writing and digesting a 2 MiB snapshot, and reading the 16 MiB artifact argument, each
// against SHA-256 of the same bytes as the floor: no JSON pass can be cheaper than hashing its text
// once. Each benchmark alternates its pass with the floor's hash (ratio_sha256); BM_Sha256Floor
// and BM_Sha256FloorArtifact are the floors alone. Reads are measured warm (the steady state of
// the product: each read reuses the arena blocks and scratch the one before gave back) and cold (a
// new thread with nothing pooled, so every page is new); the cold read of the artifact argument
// also reports the heap its document holds against the text's length.
#include "memory.hpp"
#include "vl/bench/alternate.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/spatial/canonical.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using vl::json::Builder;
using vl::json::Document;

// The most a revision snapshot's compact form may hold, and room for the object around the spaces.
constexpr std::size_t SNAPSHOT_MAX_BYTES = 2 * 1024 * 1024;
constexpr std::size_t SNAPSHOT_FRAME_BYTES = 64;

// A floor-plan-like document: many entities with ids, names, point lists of metric floats and
// provenance objects, grown to just under the 2 MiB a revision snapshot may hold (the largest
// value an append digests).
const std::string& snapshot_text() {
  static const std::string text = [] {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> coord(-500.0, 500.0);
    std::vector<Document> spaces;
    std::size_t length = 0;
    for (unsigned i = 0;; ++i) {
      Builder b;
      b.begin_object();
      b.key("id").string("space-" + std::to_string(100000 + i));
      b.key("levelId").string("level-" + std::to_string(i % 7));
      b.key("name").string("Room \xC3\xA9 " + std::to_string(i));
      b.key("function").string("bedroom");
      b.key("boundary").begin_object().key("outerRing").begin_array();
      for (int p = 0; p < 8; ++p) {
        b.begin_object();
        b.key("x").floating(std::round(coord(rng) * 1e6) / 1e6);
        b.key("y").floating(std::round(coord(rng) * 1e3) / 1e3);
        b.end_object();
      }
      b.end_array().key("holes").begin_array().end_array().end_object();
      b.key("provenance").begin_object();
      b.key("sourceType").string("manual").key("provider").string("page");
      b.key("recordedAt").string("2026-01-01T00:00:00Z").key("evidenceClass").string("DECLARED");
      b.key("confidence").floating(0.75).key("warnings").begin_array().end_array();
      b.key("humanReview").string("UNCONFIRMED");
      b.end_object();
      b.key("extensions").begin_array().end_array();
      b.key("occupancy").unsigned_integer(i % 5u);
      b.end_object();
      Document space = b.finish();
      const std::size_t size = vl::json::compact_json_size(space).value() + 1;
      if (length + size + SNAPSHOT_FRAME_BYTES > SNAPSHOT_MAX_BYTES) break;
      spaces.push_back(std::move(space));
      length += size;
    }
    Builder doc;
    doc.begin_object().key("schemaVersion").unsigned_integer(2).key("spaces").begin_array();
    for (const auto& space : spaces) doc.value(space);
    doc.end_array().end_object();
    std::string written = vl::json::encode_json_value(doc.finish()).value();
    if (written.size() > SNAPSHOT_MAX_BYTES) std::abort();
    return written;
  }();
  return text;
}

// Read as a revision append reads its snapshot, keeping the canonical text its digest hashes.
const vl::json::ReadOptions DIGESTED{.canonical_text_min_bytes = vl::json::CANONICAL_TEXT_MIN_BYTES};

const Document& snapshot() {
  static const Document value = vl::json::read_json(snapshot_text(), DIGESTED).value();
  return value;
}

// The artifact put's argument text: a payload of many small records, just under 16 MiB.
const std::string& artifact_argument() {
  static const std::string text = [] {
    constexpr std::size_t PAYLOAD_TARGET_BYTES = 16u * 1024u * 1024u - 64u;
    std::string payload = "{\"points\":[";
    for (std::size_t i = 0;; ++i) {
      std::string item = "{\"i\":" + std::to_string(i) + ",\"x\":" + std::to_string(i % 997) + ".25,\"tag\":\"p" +
                         std::to_string(i % 31) + "\"}";
      if (payload.size() + item.size() + 3 > PAYLOAD_TARGET_BYTES) break;
      if (i != 0) payload += ',';
      payload += item;
    }
    payload += "]}";
    return R"({"input":{"artifactId":"a-1","ownerId":"owner-1","projectId":"proj-1",)"
           R"("revisionId":"0190a5d0-0000-7000-8000-0000000003e9","kind":"analysis","label":"Bench",)"
           R"("engineVersion":"1","engineProvenance":{},"createdAt":"2026-02-01T00:00:00Z","payload":)" +
           payload + "}}";
  }();
  return text;
}

// `pass` over `text` (any call that answers nothing), alternated with SHA-256 of the text.
template <class Pass>
void against_sha256(benchmark::State& state, const std::string& text, Pass pass,
                    benchmark::TimeUnit unit = benchmark::kMicrosecond) {
  vl::bench::Alternation alternation(state, "sha256", [&] { benchmark::DoNotOptimize(vl::crypto::sha256(text)); },
                                     {.unit = unit});
  for (auto _ : state) {
    if (!alternation.subject(pass)) break;
  }
  alternation.finish();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_Sha256Floor(benchmark::State& state) {
  const std::string& text = snapshot_text();
  for (auto _ : state) benchmark::DoNotOptimize(vl::crypto::sha256(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Sha256Floor);

void BM_ReadJson(benchmark::State& state) {
  const std::string& text = snapshot_text();
  against_sha256(state, text, [&] { benchmark::DoNotOptimize(vl::json::read_json(text)); });
}
BENCHMARK(BM_ReadJson);

// The read of a value whose digest is taken, keeping its canonical text: what keeping it costs.
void BM_ReadJsonKeepingText(benchmark::State& state) {
  const std::string& text = snapshot_text();
  against_sha256(state, text, [&] { benchmark::DoNotOptimize(vl::json::read_json(text, DIGESTED)); });
}
BENCHMARK(BM_ReadJsonKeepingText);

// The snapshot's text is the compact form of a value whose keys are ASCII and whose numbers are
// integers and plain decimals, so it is already canonical and the reader, asked to, keeps it: the
// digest hashes that text.
void BM_CanonicalJsonDigest(benchmark::State& state) {
  const Document& v = snapshot();
  if (vl::json::canonical_text(v) != std::string_view(snapshot_text())) {
    state.SkipWithError("the snapshot's text was not kept as canonical");
    return;
  }
  against_sha256(state, snapshot_text(), [&] { benchmark::DoNotOptimize(vl::spatial::canonical_json_digest(v)); });
}
BENCHMARK(BM_CanonicalJsonDigest);

// The same value with no text behind it (built, or read from a text that was not canonical): the
// digest writes the canonical bytes and hashes them.
void BM_CanonicalJsonDigestWritten(benchmark::State& state) {
  static const Document built = Document::copy_of(snapshot());
  if (vl::json::canonical_text(built)) {
    state.SkipWithError("a copied value kept a text");
    return;
  }
  against_sha256(state, snapshot_text(), [&] { benchmark::DoNotOptimize(vl::spatial::canonical_json_digest(built)); });
}
BENCHMARK(BM_CanonicalJsonDigestWritten);

void BM_CanonicalJsonBytes(benchmark::State& state) {
  const Document& v = snapshot();
  against_sha256(state, snapshot_text(), [&] { benchmark::DoNotOptimize(vl::json::canonical_json_bytes(v)); });
}
BENCHMARK(BM_CanonicalJsonBytes);

void BM_EncodeCompact(benchmark::State& state) {
  const Document& v = snapshot();
  against_sha256(state, snapshot_text(), [&] { benchmark::DoNotOptimize(vl::json::encode_json_value(v)); });
}
BENCHMARK(BM_EncodeCompact);

void BM_Sha256FloorArtifact(benchmark::State& state) {
  const std::string& text = artifact_argument();
  for (auto _ : state) benchmark::DoNotOptimize(vl::crypto::sha256(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Sha256FloorArtifact)->Unit(benchmark::kMillisecond);

void BM_ReadArtifactArgument(benchmark::State& state) {
  const std::string& text = artifact_argument();
  against_sha256(
      state, text, [&] { benchmark::DoNotOptimize(vl::json::read_json(text)); }, benchmark::kMillisecond);
}
BENCHMARK(BM_ReadArtifactArgument)->Unit(benchmark::kMillisecond);

// What vl-harness pays to check a whole request line before it passes the arguments on unread.
void BM_CheckArtifactArgument(benchmark::State& state) {
  const std::string& text = artifact_argument();
  against_sha256(
      state, text, [&] { benchmark::DoNotOptimize(vl::json::check_json(text)); }, benchmark::kMillisecond);
}
BENCHMARK(BM_CheckArtifactArgument)->Unit(benchmark::kMillisecond);

std::size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Each read on a thread of its own with the pool emptied first: nothing is reused. Reports the
// heap the document and the reader's scratch hold once read, over the text's length.
void read_cold(benchmark::State& state, const std::string& text, benchmark::TimeUnit unit) {
  double held = 0;
  vl::bench::Alternation alternation(state, "sha256", [&] { benchmark::DoNotOptimize(vl::crypto::sha256(text)); },
                                     {.unit = unit});
  for (auto _ : state) {
    state.PauseTiming();
    vl::json::release_pooled_memory();
    const std::size_t before = heap_in_use();
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    std::thread([&] {
      auto doc = vl::json::read_json(text);
      benchmark::DoNotOptimize(doc);
      held = static_cast<double>(heap_in_use() - before) / static_cast<double>(text.size());
    }).join();
    if (!alternation.subject_took(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()))
      break;
  }
  alternation.finish();
  state.counters["heap_per_text_byte"] = held;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ReadJsonCold(benchmark::State& state) { read_cold(state, snapshot_text(), benchmark::kMicrosecond); }
BENCHMARK(BM_ReadJsonCold)->UseRealTime();

void BM_ReadArtifactArgumentCold(benchmark::State& state) {
  read_cold(state, artifact_argument(), benchmark::kMillisecond);
}
BENCHMARK(BM_ReadArtifactArgumentCold)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
