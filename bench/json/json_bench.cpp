// Reading, writing and digesting a 2 MiB snapshot, against SHA-256 of the same number of bytes as
// the floor: the digest can never be cheaper than hashing its output.
#include "vl/crypto/digest.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/spatial/canonical.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>

namespace {

using vl::json::Value;

// A floor-plan-like document: many entities with ids, names, point lists of metric floats and
// provenance objects, grown until its compact form reaches 2 MiB.
const std::string& snapshot_text() {
  static const std::string text = [] {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> coord(-500.0, 500.0);
    Value doc = Value::object();
    doc["schemaVersion"] = 2u;
    Value& spaces = doc["spaces"] = Value::array();
    std::string out;
    for (unsigned i = 0;; ++i) {
      Value space = Value::object();
      space["id"] = "space-" + std::to_string(100000 + i);
      space["levelId"] = "level-" + std::to_string(i % 7);
      space["name"] = "Room \xC3\xA9 " + std::to_string(i);
      space["function"] = "bedroom";
      Value ring = Value::array();
      for (int p = 0; p < 8; ++p) {
        ring.push_back(Value{{"x", std::round(coord(rng) * 1e6) / 1e6}, {"y", std::round(coord(rng) * 1e3) / 1e3}});
      }
      space["boundary"] = Value{{"outerRing", ring}, {"holes", Value::array()}};
      space["provenance"] = Value{{"sourceType", "manual"}, {"provider", "page"}, {"recordedAt", "2026-01-01T00:00:00Z"},
                                  {"evidenceClass", "DECLARED"}, {"confidence", 0.75}, {"warnings", Value::array()},
                                  {"humanReview", "UNCONFIRMED"}};
      space["extensions"] = Value::array();
      space["occupancy"] = i % 5u;
      spaces.push_back(std::move(space));
      if (i % 64 == 0) {
        out = vl::json::encode_json_value(doc).value();
        if (out.size() >= 2 * 1024 * 1024) break;
      }
    }
    return out;
  }();
  return text;
}

const Value& snapshot() {
  static const Value value = vl::json::read_json(snapshot_text()).value();
  return value;
}

void BM_Sha256Floor(benchmark::State& state) {
  const std::string& text = snapshot_text();
  for (auto _ : state) benchmark::DoNotOptimize(vl::crypto::sha256(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Sha256Floor);

void BM_CanonicalJsonDigest(benchmark::State& state) {
  const Value& v = snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(vl::spatial::canonical_json_digest(v));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot_text().size()));
}
BENCHMARK(BM_CanonicalJsonDigest);

void BM_CanonicalJsonBytes(benchmark::State& state) {
  const Value& v = snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(vl::json::canonical_json_bytes(v));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot_text().size()));
}
BENCHMARK(BM_CanonicalJsonBytes);

void BM_EncodeCompact(benchmark::State& state) {
  const Value& v = snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(vl::json::encode_json_value(v));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot_text().size()));
}
BENCHMARK(BM_EncodeCompact);

void BM_ReadJson(benchmark::State& state) {
  const std::string& text = snapshot_text();
  for (auto _ : state) benchmark::DoNotOptimize(vl::json::read_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadJson);

// nlohmann's own DOM parser on the same text, for scale.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = snapshot_text();
  for (auto _ : state) benchmark::DoNotOptimize(Value::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
