// Bounded stand-in for the libFuzzer run, built with any compiler: replays the seed corpus, then
// feeds generated JSON texts (random structure, random float bit patterns, keys across the UTF-16
// order boundary, random white space) and byte-level mutations of the seeds through the same check,
// until the time budget or the iteration budget is spent.
#include "generator.hpp"
#include "json_property.hpp"

#include "vl/json/writer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // replay <corpus dir> [seconds] [max iterations]
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus dir> [seconds] [iterations]\n", argv[0]);
    return 2;
  }
  double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  long iterations = argc > 3 ? std::atol(argv[3]) : 2'000'000;

  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "no seeds in %s\n", argv[1]);
    return 2;
  }
  auto run = [](const std::string& s) {
    vl::json::fuzz::check_json_property(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  for (const auto& s : seeds) run(s);

  vl::json::fuzz::Generator gen(0x5eed'0f'71a5ULL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long done = 0;
  for (; done < iterations; ++done) {
    if ((done & 255) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    std::string t = gen.text();
    run(t);
    run(gen.mutate(done % 3 == 0 ? seeds[static_cast<std::size_t>(done) % seeds.size()] : t));
  }
  std::printf("checked %zu seeds and %ld generated inputs\n", seeds.size(), done * 2);
  return 0;
}
