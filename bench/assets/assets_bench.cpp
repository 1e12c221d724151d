// Serving one 1 MB asset from the table (perfect-hash lookup, key comparison, windowed streaming
// decode into a growing buffer) against the floor: a bare one-shot Brotli decode of the same
// stream into a buffer already sized to the result, alternated in the table's benchmark
// (ratio_bare_decode); BM_BareBrotliDecode is the floor alone.
#include "generator.hpp"
#include "vl/bench/alternate.hpp"
#include "vl/fw/assets/asset_table.hpp"

#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace {

constexpr std::string_view BIG_KEY = "/assets/index-7f3a9c.js";

// Script-like text: words from a small vocabulary with numbers, compressible the way a bundled
// script is, not trivially.
std::vector<std::uint8_t> script_like(std::size_t size) {
  static constexpr const char* WORDS[] = {"function", "return", "const", "let",       "await",  "this.state",
                                          "props",    "render", "=>",    "{",         "}",      "(",
                                          ")",        ";",      "null",  "undefined", "import", "export",
                                          "document", "window", "value", "index",     "length"};
  std::mt19937 rng(12345);
  std::string out;
  while (out.size() < size) {
    out += WORDS[rng() % std::size(WORDS)];
    out += (rng() % 7 == 0) ? "\n" : " ";
    if (rng() % 5 == 0) out += std::to_string(rng() % 100000);
  }
  out.resize(size);
  return {out.begin(), out.end()};
}

struct Setup {
  std::vector<std::uint8_t> raw;
  std::unique_ptr<vl::assetgen::InMemoryTable> mem;
  std::unique_ptr<vl::fw::AssetTable> table;
  std::span<const std::uint8_t> stream;

  Setup() {
    raw = script_like(1 << 20);
    std::vector<vl::assetgen::SourceFile> files;
    files.push_back({std::string(BIG_KEY), raw});
    // Company for the big entry, so the lookup runs over a table of realistic size.
    for (int i = 0; i < 556; ++i)
      files.push_back({"/assets/chunk-" + std::to_string(i) + ".js",
                       std::vector<std::uint8_t>(64, static_cast<std::uint8_t>('a' + i % 26))});
    auto generated = vl::assetgen::build_table(std::move(files));
    if (!generated) {
      std::fprintf(stderr, "%s\n", generated.error().c_str());
      std::abort();
    }
    mem = std::make_unique<vl::assetgen::InMemoryTable>(std::move(*generated));
    table = std::make_unique<vl::fw::AssetTable>(mem->data());
    for (const auto& e : table->list_assets())
      if (e.path == BIG_KEY) stream = e.compressed;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The floor's one decode.
bool bare_decode() {
  Setup& s = setup();
  std::vector<std::uint8_t> out(s.raw.size());
  std::size_t size = out.size();
  const bool ok =
      BrotliDecoderDecompress(s.stream.size(), s.stream.data(), &size, out.data()) == BROTLI_DECODER_RESULT_SUCCESS &&
      size == s.raw.size();
  benchmark::DoNotOptimize(out);
  return ok;
}

void BM_TableLookupAndDecode(benchmark::State& state) {
  Setup& s = setup();
  vl::bench::Alternation alternation(state, "bare_decode", bare_decode);
  for (auto _ : state) {
    const bool ok = alternation.subject([&] {
      auto bytes = s.table->lookup_asset(BIG_KEY);
      benchmark::DoNotOptimize(bytes);
      return bytes && bytes->size() == s.raw.size();
    });
    if (!ok) break;
  }
  alternation.finish();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.raw.size()));
  state.counters["compressed"] = static_cast<double>(s.stream.size());
}

void BM_BareBrotliDecode(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    if (!bare_decode()) {
      state.SkipWithError("decode failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.raw.size()));
}

BENCHMARK(BM_BareBrotliDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TableLookupAndDecode)->Unit(benchmark::kMicrosecond);

}  // namespace
