// A 100 MiB update archive: verified against the floor of its BLAKE2b-512 alone, and unpacked
// (every file written and synced into a new folder) against the floor of a bare zlib inflate of
// the same bytes, each alternated with its floor in its benchmark (ratio_blake2b512,
// ratio_inflate); the floors' own benchmarks are the floors alone. The archive is an application
// folder of about 178 MiB that compresses to about 100 MiB: two large programs and 360 resource
// files.
#include "vl/test/updater/minisign.hpp"

#include "vl/bench/alternate.hpp"
#include "vl/test/updater/tar_builder.hpp"

#include "vl/crypto/digest.hpp"
#include "vl/fw/updater/install.hpp"
#include "vl/fw/updater/signature.hpp"
#include "vl/os/fd.hpp"
#include "vl/os/tree.hpp"
#include "vl/test/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

namespace fs = std::filesystem;
using namespace vl;
using namespace vl::fw::updater;

// Bytes that deflate to about half: runs of pseudo-random bytes between runs taken from a small
// vocabulary, as machine code and resources mix.
std::string half_compressible(std::size_t size, std::uint32_t seed) {
  // Alternates a run of 16 to 31 bytes drawn from the generator with a run of the same length
  // copied from the vocabulary; a size of 0 gives an empty string.
  std::string out(size, '\0');
  std::uint32_t x = seed;
  const std::string vocabulary = "mov rax, rbx; call 0x401000; push rbp; ret; resources/ui/icons/";
  for (std::size_t i = 0; i < size;) {
    // A linear congruential step: the run's length takes the top 4 bits, so 16 plus 0 to 15, and
    // each random byte below takes the top 8 bits of a further step.
    x = x * 1664525u + 1013904223u;
    const std::size_t run = 16 + (x >> 28);
    for (std::size_t k = 0; k < run && i < size; ++k, ++i) {
      x = x * 1664525u + 1013904223u;
      out[i] = static_cast<char>(x >> 24);
    }
    // x stays fixed through this run, so it copies consecutive vocabulary characters from an
    // offset set by x, text that repeats and that deflate can match against earlier copies.
    for (std::size_t k = 0; k < run && i < size; ++k, ++i) out[i] = vocabulary[(i + (x >> 8)) % vocabulary.size()];
  }
  return out;
}

struct Setup {
  vl::test::TempDir dir{"vl-updater-bench"};
  fs::path archive;
  std::string bytes;
  testing::TestKey key;
  std::string signature;
  // Content bytes of all files, tar headers not included: 72 MiB + 36 MiB + 360 × 200 KiB, about
  // 178.3 MiB.
  std::uint64_t unpacked = 0;

  Setup() {
    testing::TarBuilder t;
    t.folder("./");
    auto add = [&](const std::string& name, std::size_t size, unsigned mode, std::uint32_t seed) {
      const std::string content = half_compressible(size, seed);
      unpacked += content.size();
      t.file(name, content, mode);
    };
    add("./veloran-kestrava", 72u << 20, 0755, 1);
    add("./vl-engine", 36u << 20, 0755, 2);
    t.folder("./resources/");
    for (std::uint32_t i = 0; i < 360; ++i) add("./resources/r" + std::to_string(i), 200u << 10, 0644, 100 + i);
    bytes = testing::gzip(t.finish());
    archive = dir.path() / "update.tar.gz";
    // The temporary stream is closed at the end of this statement, so the file holds every byte
    // before any benchmark opens it; the signature is over the same gzip bytes.
    std::ofstream(archive, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    signature = key.signature(bytes);
  }
};

// Built on first use, by whichever benchmark runs first, and then shared by all four, so the
// archive is made once per process.
Setup& setup() {
  static Setup s;
  return s;
}

void report(benchmark::State& state, std::uint64_t bytes) {
  // Bytes per second are counted against the compressed archive's size, for extraction as well.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["archive_MiB"] = static_cast<double>(setup().bytes.size()) / (1 << 20);
  state.counters["unpacked_MiB"] = static_cast<double>(setup().unpacked) / (1 << 20);
}

// The floors' one pass each.
void blake2b512_once() {
  const auto& s = setup();
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(s.bytes.data()), s.bytes.size());
  benchmark::DoNotOptimize(crypto::blake2b512(data));
}

bool inflate_once() {
  const auto& s = setup();
  // Static and reused: each inflate step overwrites it, since only the time of inflating counts,
  // not its output.
  static std::vector<std::uint8_t> out(256 * 1024);
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect the gzip header and trailer that wrap the
  // archive.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.bytes.data()));
  z.avail_in = static_cast<uInt>(s.bytes.size());
  int rc = Z_OK;
  // Z_OK means progress with more to come; the loop ends at Z_STREAM_END on success, or at any
  // other code, which answers false.
  while (rc == Z_OK) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    benchmark::DoNotOptimize(out.data());
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

void BM_Blake2b512Floor(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) blake2b512_once();
  report(state, s.bytes.size());
}

void BM_VerifyArchive(benchmark::State& state) {
  auto& s = setup();
  auto fd = os::open_fd(s.archive.c_str(), O_RDONLY);
  if (!fd) throw std::runtime_error("open");
  const UpdateKey key = s.key.key();
  // With the default batch of 1, each verification is followed by one BLAKE2b pass with the timer
  // paused, after one untimed warm-up pass at construction; the lambda answers bool, so the
  // Alternation times it itself.
  vl::bench::Alternation alternation(state, "blake2b512", blake2b512_once, {.unit = benchmark::kMillisecond});
  for (auto _ : state) {
    if (!alternation.subject([&] { return verify_file(fd->get(), key, s.signature).has_value(); })) break;
  }
  // Sets the counters before report(); the destructor's call then does nothing, and a skipped run
  // sets no counters.
  alternation.finish();
  report(state, s.bytes.size());
}

void BM_InflateFloor(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    if (!inflate_once()) {
      state.SkipWithError("inflate failed");
      break;
    }
  }
  report(state, s.bytes.size());
}

void BM_ExtractArchive(benchmark::State& state) {
  auto& s = setup();
  auto fd = os::open_fd(s.archive.c_str(), O_RDONLY);
  auto parent = os::open_fd(s.dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd || !parent) throw std::runtime_error("open");
  const ArchiveRules rules("veloran-kestrava");
  vl::bench::Alternation alternation(state, "inflate", inflate_once, {.unit = benchmark::kMillisecond});
  for (auto _ : state) {
    // The subject's seconds cover the extraction alone, measured here, so that the removal below
    // does not count.
    const auto started = std::chrono::steady_clock::now();
    auto done = extract_archive(fd->get(), parent->get(), "unpacked", rules, 0755);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // On failure the benchmark is skipped and finish() then sets no counters.
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
    // Removes the folder so the next iteration unpacks into the same name afresh; paused so the
    // benchmark's own time leaves it out too.
    state.PauseTiming();
    (void)os::remove_tree_at(parent->get(), "unpacked");
    state.ResumeTiming();
    if (!alternation.subject_took(took)) break;
  }
  alternation.finish();
  report(state, s.bytes.size());
}

// Five iterations each: with a batch of 1, the alternated benchmarks get five samples per side,
// and each median is the third of them.
BENCHMARK(BM_Blake2b512Floor)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VerifyArchive)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_InflateFloor)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ExtractArchive)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
