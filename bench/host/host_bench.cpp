// The host services against bare system calls doing the same file work, in the same run:
//   - vl_store_set (read, migrate-check, pretty write through a synced temp file and a rename)
//     against a bare atomic write of the same bytes (temp, write, fsync, rename, folder fsync);
//   - list_chart_files over 1,000 files against a bare open, read and close of each; and the same
//     over one chart of 100 MiB (long enough to be measured before it is written into the answer)
//     and over six links to 100 MiB of zeros (each escapes past the answer's budget: passed over).
// Each service alternates with its floor in its benchmark (ratio_bare_atomic_write,
// ratio_bare_reads); the floors' own benchmarks are the floors alone.
#include "limits.hpp"
#include "vl/bench/alternate.hpp"
#include "vl/crypto/secret.hpp"
#include "vl/host/commands.hpp"
#include "vl/test/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A home of its own under the system's temporary folder (a real disk here, so fsync costs).
struct Home {
  vl::test::TempDir dir{"vl-host-bench"};
  Home() {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  fs::path root() const { return dir.path() / "Documents" / std::string(vl::host::DOCUMENTS_ROOT_NAME); }
};

// A session value of a realistic size (a signed token).
const std::string SESSION_VALUE(1200, 's');

// The values as the page's arguments hand them to the command: secret texts.
vl::crypto::SecretBytes session_value() { return vl::crypto::SecretBytes::from_text(SESSION_VALUE); }
vl::crypto::SecretBytes data_key_value() { return vl::crypto::SecretBytes::from_text(std::string(43, 'k')); }

const std::string SESSION_KEY(vl::host::SESSION_KEY);
const std::string DATA_KEY(vl::host::CLIENT_DATA_KEY);

// The floor of a set: the same bytes written atomically beside the store's file, bare.
class BareAtomicWrite {
public:
  explicit BareAtomicWrite(const Home& home)
      : m_folder(home.root() / ".state"), m_target(m_folder / "bare.json"), m_temp(m_folder / "bare.json.tmp") {
    std::ifstream in(m_folder / "secure-store.json", std::ios::binary);
    m_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  bool write() const {
    int fd = ::open(m_temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written =
        ::write(fd, m_bytes.data(), m_bytes.size()) == static_cast<ssize_t>(m_bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(m_temp.c_str(), m_target.c_str()) != 0) return false;
    int dir = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
    return true;
  }

private:
  fs::path m_folder;
  fs::path m_target;
  fs::path m_temp;
  std::string m_bytes;
};

void BM_StoreSet(benchmark::State& state) {
  Home home;
  vl::host::StoreState store;
  const vl::crypto::SecretBytes session = session_value();
  if (vl::host::vl_store_set(store, DATA_KEY, data_key_value()).json != "true" ||
      vl::host::vl_store_set(store, SESSION_KEY, session).json != "true") {
    state.SkipWithError("set");
    return;
  }
  const BareAtomicWrite floor(home);
  vl::bench::Alternation alternation(state, "bare_atomic_write", [&] { return floor.write(); });
  for (auto _ : state) {
    if (!alternation.subject([&] { benchmark::DoNotOptimize(vl::host::vl_store_set(store, SESSION_KEY, session)); }))
      break;
  }
  alternation.finish();
}
BENCHMARK(BM_StoreSet)->UseRealTime();

void BM_BareAtomicWrite(benchmark::State& state) {
  Home home;
  vl::host::StoreState store;
  (void)vl::host::vl_store_set(store, DATA_KEY, data_key_value());
  (void)vl::host::vl_store_set(store, SESSION_KEY, session_value());
  const BareAtomicWrite floor(home);
  for (auto _ : state) {
    if (!floor.write()) {
      state.SkipWithError("write");
      return;
    }
  }
}
BENCHMARK(BM_BareAtomicWrite)->UseRealTime();

constexpr int CHART_FILES = 1000;

// 1,000 chart files of about 4 KiB each.
void make_charts(const Home& home) {
  const fs::path charts = home.root() / std::string(vl::host::CHARTS_FOLDER);
  fs::create_directories(charts);
  std::string body = R"({"input":{"name":"Client","birth":"1990-01-01T10:00"},"meta":{"schemaVersion":2},"chart":")";
  body += std::string(4000, 'c') + "\"}";
  for (int i = 0; i < CHART_FILES; ++i) {
    std::ofstream out(charts / ("client-" + std::to_string(i) + ".json"), std::ios::binary);
    out << body;
  }
}

// The floor of a listing: each file of the folder opened, read and closed, bare.
class BareReads {
public:
  explicit BareReads(const Home& home)
      : m_charts(home.root() / std::string(vl::host::CHARTS_FOLDER)), m_buffer(64 * 1024) {}

  void read() {
    DIR* dir = ::opendir(m_charts.c_str());
    std::size_t total = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
      ssize_t n;
      while ((n = ::read(fd, m_buffer.data(), m_buffer.size())) > 0) total += static_cast<std::size_t>(n);
      ::close(fd);
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(total);
  }

private:
  fs::path m_charts;
  std::vector<char> m_buffer;
};

void BM_ListChartFiles(benchmark::State& state) {
  Home home;
  make_charts(home);
  BareReads floor(home);
  vl::bench::Alternation alternation(state, "bare_reads", [&] { floor.read(); });
  for (auto _ : state) {
    if (!alternation.subject([] { benchmark::DoNotOptimize(vl::host::list_chart_files()); })) break;
  }
  alternation.finish();
}
BENCHMARK(BM_ListChartFiles)->UseRealTime();

// The listing of a Charts folder that `make` fills, alternated with the bare reads of its files.
template <class Make>
void list_against_bare_reads(benchmark::State& state, Make make, std::size_t answer_bytes) {
  Home home;
  make(home.root() / std::string(vl::host::CHARTS_FOLDER));
  BareReads floor(home);
  vl::bench::Alternation alternation(state, "bare_reads", [&] { floor.read(); }, {.unit = benchmark::kMillisecond});
  for (auto _ : state) {
    if (!alternation.subject([&] {
          const auto answer = vl::host::list_chart_files();
          return answer.ok && answer.json.size() == answer_bytes;
        }))
      break;
  }
  alternation.finish();
}

constexpr std::size_t LARGE_BYTES = std::size_t{100} << 20;

void BM_ListOneLargeChart(benchmark::State& state) {
  std::string text = R"({"input":{},"meta":{"schemaVersion":2},"chart":")";
  text.append(LARGE_BYTES - text.size() - 2, 'c');
  text += "\"}";
  // The text with each of its quotes escaped, its own quotes and the brackets.
  const auto quotes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '"'));
  list_against_bare_reads(
      state,
      [&](const fs::path& charts) {
        fs::create_directories(charts);
        std::ofstream(charts / "large.json", std::ios::binary) << text;
      },
      text.size() + quotes + 2 + 2);
}
BENCHMARK(BM_ListOneLargeChart)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ListSixLinksToZeros(benchmark::State& state) {
  list_against_bare_reads(
      state,
      [](const fs::path& charts) {
        fs::create_directories(charts);
        const fs::path zeros = charts.parent_path() / "zeros";
        { std::ofstream out(zeros, std::ios::binary); }
        fs::resize_file(zeros, LARGE_BYTES);  // a hole: no disk used
        for (int i = 0; i < 6; ++i) fs::create_symlink(zeros, charts / ("zeros-" + std::to_string(i) + ".json"));
      },
      2);
}
BENCHMARK(BM_ListSixLinksToZeros)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareReadOfTheFiles(benchmark::State& state) {
  Home home;
  make_charts(home);
  BareReads floor(home);
  for (auto _ : state) floor.read();
}
BENCHMARK(BM_BareReadOfTheFiles)->UseRealTime();

}  // namespace
