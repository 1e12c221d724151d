// Checking a 2 MiB snapshot as a revision append does (document validation, provenance digest,
// content hash, whole append), against the canonical digest alone of the same snapshot as the
// floor. Each check alternates with the floor in its benchmark (ratio_canonical_digest);
// BM_CanonicalDigestFloor is the floor alone.
#include "vl/test/spatial/document.hpp"

#include "vl/bench/alternate.hpp"

#include "vl/spatial/canonical.hpp"
#include "vl/spatial/document.hpp"
#include "vl/spatial/revision.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

using vl::json::Document;
using vl::json::Value;
namespace sp = vl::spatial;

// Writes n as twelve lowercase hex digits in the last group, so n = 1 gives an id ending in
// 000000000001; the 36 characters and the terminator fit in the 40-byte buffer.
std::string uuid7(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0190a5d0-0000-7000-8000-%012x", n);
  return buf;
}

// The fixture with its spaces and elements repeated until the compact form is just under the
// 2 MiB limit of a revision snapshot.
const Document& snapshot() {
  // Built once, on first use, and shared by every benchmark. Building it aborts rather than timing
  // a document that is too large or that validation would reject.
  static const Document doc = [] {
    const std::size_t limit = 2 * 1024 * 1024;
    Document d = vl::spatial::testing::grown_document(limit);
    // The size checked is that of the compact encoding, the same measure set_bytes reports.
    if (sp::encode_json_value(d).value().size() > limit) std::abort();
    if (!sp::validate_project_document(d, sp::testing::OWNER, sp::testing::PROJECT)) std::abort();
    return d;
  }();
  return doc;
}

const sp::SpatialRevisionAppendInput& append_input() {
  // The fields are filled in dependency order. The payload hash is taken before the command is
  // moved, and the provenance digest before the content hash, which is computed from r only once
  // every other field is set.
  static const sp::SpatialRevisionAppendInput input = [] {
    sp::SpatialRevisionAppendInput in;
    auto& r = in.revision;
    r.revision_id = uuid7(1);
    r.project_id = std::string(sp::testing::PROJECT);
    r.revision_number = 1;
    r.schema_version = 2;
    r.snapshot = snapshot();
    r.verification_state = "DRAFT";
    r.author = sp::SpatialActor{"user", std::string(sp::testing::OWNER)};
    r.reason = "bench";
    r.created_at = "2026-01-01T00:00:00Z";
    sp::SpatialCommand c;
    c.command_id = uuid7(2);
    c.idempotency_key = "k";
    c.project_id = r.project_id;
    c.device_id = "d";
    c.actor = r.author;
    c.type = "revision.set-verification";
    c.schema_version = 1;
    c.payload = vl::json::object({{"verificationState", "DRAFT"}});
    c.payload_hash = sp::canonical_json_digest(c.payload).value();
    r.ordered_command_ids = {c.command_id};
    // The command id was copied into ordered_command_ids above, before this move empties c.
    in.commands.push_back(std::move(c));
    in.engine_provenance = vl::json::object();
    r.provenance_digest = sp::document_provenance_digest(r.snapshot).value();
    r.content_hash = sp::revision_content_hash(r).value();
    // Aborting here ensures that BM_ValidateRevisionAppend times an input the validator accepts.
    if (!sp::validate_revision_append(sp::testing::OWNER, sp::testing::PROJECT, in)) std::abort();
    return in;
  }();
  return input;
}

void set_bytes(benchmark::State& state) {
  // Measured once from the snapshot's compact encoding. Throughput is iterations times this size,
  // so 100 iterations of about 2 MiB report about 200 MiB.
  static const std::size_t bytes = sp::encode_json_value(snapshot()).value().size();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_CanonicalDigestFloor(benchmark::State& state) {
  const Value& d = snapshot();
  // DoNotOptimize keeps the digest's result alive, so the call cannot be dropped as unused.
  for (auto _ : state) benchmark::DoNotOptimize(sp::canonical_json_digest(d));
  set_bytes(state);
}
BENCHMARK(BM_CanonicalDigestFloor);

// `check` (a call that answers nothing), alternated with the floor.
template <class Check>
void against_the_digest(benchmark::State& state, Check check) {
  const Value& d = snapshot();
  vl::bench::Alternation alternation(state, "canonical_digest",
                                     [&] { benchmark::DoNotOptimize(sp::canonical_json_digest(d)); });
  for (auto _ : state) {
    // The loop stops as soon as the alternation's subject call answers false.
    if (!alternation.subject(check)) break;
  }
  alternation.finish();
  // Bytes are reported for the subject's iterations only, in the same units as the floor's
  // benchmark.
  set_bytes(state);
}

void BM_ValidateDocument(benchmark::State& state) {
  const Value& d = snapshot();
  against_the_digest(state, [&] {
    benchmark::DoNotOptimize(sp::validate_project_document(d, sp::testing::OWNER, sp::testing::PROJECT));
  });
}
BENCHMARK(BM_ValidateDocument);

void BM_ProvenanceDigest(benchmark::State& state) {
  const Value& d = snapshot();
  against_the_digest(state, [&] { benchmark::DoNotOptimize(sp::document_provenance_digest(d)); });
}
BENCHMARK(BM_ProvenanceDigest);

void BM_ValidateAndDigest(benchmark::State& state) {
  const auto& r = append_input().revision;
  against_the_digest(state, [&] {
    benchmark::DoNotOptimize(sp::validate_project_document(r.snapshot, sp::testing::OWNER, sp::testing::PROJECT));
    benchmark::DoNotOptimize(sp::document_provenance_digest(r.snapshot));
    // These are the three steps of an append's check, run back to back on the same revision, so
    // they can be set against the whole append below.
    benchmark::DoNotOptimize(sp::revision_content_hash(r));
  });
}
BENCHMARK(BM_ValidateAndDigest);

void BM_ValidateRevisionAppend(benchmark::State& state) {
  const auto& in = append_input();
  against_the_digest(state, [&] {
    // The whole append check runs against the same prebuilt input on every iteration.
    benchmark::DoNotOptimize(sp::validate_revision_append(sp::testing::OWNER, sp::testing::PROJECT, in));
  });
}
BENCHMARK(BM_ValidateRevisionAppend);

}  // namespace
