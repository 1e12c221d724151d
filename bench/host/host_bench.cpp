// The host services against bare system calls doing the same file work, in the same run:
//   - vl_store_set (read, migrate-check, pretty write through a synced temp file and a rename)
//     against a bare atomic write of the same bytes (temp, write, fsync, rename, folder fsync);
//   - list_chart_files over 1,000 files against a bare open, read and close of each.
#include "limits.hpp"
#include "vl/host/commands.hpp"
#include "vl/test/temp_dir.hpp"

#include <benchmark/benchmark.h>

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
const std::string SESSION_KEY(vl::host::SESSION_KEY);
const std::string DATA_KEY(vl::host::CLIENT_DATA_KEY);

void BM_StoreSet(benchmark::State& state) {
  Home home;
  vl::host::StoreState store;
  if (vl::host::vl_store_set(store, DATA_KEY, std::string(43, 'k')).json != "true") {
    state.SkipWithError("set");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(vl::host::vl_store_set(store, SESSION_KEY, SESSION_VALUE));
  }
}
BENCHMARK(BM_StoreSet)->UseRealTime();

void BM_BareAtomicWrite(benchmark::State& state) {
  Home home;
  vl::host::StoreState store;
  (void)vl::host::vl_store_set(store, DATA_KEY, std::string(43, 'k'));
  (void)vl::host::vl_store_set(store, SESSION_KEY, SESSION_VALUE);
  const fs::path folder = home.root() / ".state";
  const fs::path target = folder / "bare.json";
  const fs::path temp = folder / "bare.json.tmp";
  std::ifstream in(folder / "secure-store.json", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write");
      return;
    }
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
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

void BM_ListChartFiles(benchmark::State& state) {
  Home home;
  make_charts(home);
  for (auto _ : state) benchmark::DoNotOptimize(vl::host::list_chart_files());
}
BENCHMARK(BM_ListChartFiles)->UseRealTime();

void BM_BareReadOfTheFiles(benchmark::State& state) {
  Home home;
  make_charts(home);
  const fs::path charts = home.root() / std::string(vl::host::CHARTS_FOLDER);
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    DIR* dir = ::opendir(charts.c_str());
    std::size_t total = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<std::size_t>(n);
      ::close(fd);
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BareReadOfTheFiles)->UseRealTime();

}  // namespace
