#pragma once
// Driving the stand-in messaging connector (tests/fixtures/whatsapp-connector) from a test: where
// it lives, its control folder (misbehaviour modes and its log), and reading its output lines with
// a deadline. A target using this header defines VL_STANDIN_CONNECTOR_DIR as that fixture folder.
#include "vl/json/reader.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#ifndef VL_STANDIN_CONNECTOR_DIR
#error "define VL_STANDIN_CONNECTOR_DIR as the stand-in connector's fixture folder"
#endif

namespace vl::test {

// The program the host spawns and the script it names as the first argument.
inline std::filesystem::path standin_program() {
  return std::filesystem::path(VL_STANDIN_CONNECTOR_DIR) / "vl-whatsapp-connector";
}
inline std::filesystem::path standin_script() { return std::filesystem::path(VL_STANDIN_CONNECTOR_DIR) / "index.mjs"; }

// The arguments after argv[0], in the order the launch gives them.
inline std::vector<std::string> standin_arguments(const std::filesystem::path& data_root,
                                                  const std::filesystem::path& browser = "/bin/true",
                                                  const std::filesystem::path& manifest = "/dev/null") {
  return {standin_script().string(), "--app-data-root", data_root.string(), "--browser-executable",
          browser.string(),          "--runtime-manifest", manifest.string()};
}

// The environment variable that names the control folder; the stand-in inherits it.
inline constexpr const char* STANDIN_CONTROL_ENV = "VL_WA_STANDIN_DIR";

// The control folder: one file per mode (see index.mjs), and the stand-in's log.
class StandInControl {
public:
  explicit StandInControl(std::filesystem::path dir) : m_dir(std::move(dir)) {
    std::filesystem::create_directories(m_dir);
  }
  const std::filesystem::path& dir() const { return m_dir; }

  // Makes the stand-in started after this call (this process's children) read this folder.
  void export_to_environment() const { ::setenv(STANDIN_CONTROL_ENV, m_dir.c_str(), 1); }

  void set(std::string_view mode, std::string_view contents = "") const {
    // Written aside and renamed, so the stand-in never reads half a file.
    const auto target = m_dir / std::string(mode);
    const auto temp = m_dir / (std::string(mode) + ".tmp");
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    }
    std::filesystem::rename(temp, target);
  }
  void clear(std::string_view mode) const { std::filesystem::remove(m_dir / std::string(mode)); }

  // The log records written so far, in order.
  std::vector<json::Document> log() const {
    std::vector<json::Document> records;
    std::ifstream in(m_dir / "log", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (auto doc = json::read_json(line)) records.push_back(std::move(*doc));
    }
    return records;
  }
  // The log records of one kind ("start", "frame", "stdin-end", "erase", "exit", ...).
  std::vector<json::Document> log_of(std::string_view event) const {
    std::vector<json::Document> out;
    for (auto& record : log()) {
      if (record["event"] == event) out.push_back(std::move(record));
    }
    return out;
  }
  // Waits until a record of that kind is logged; false at the deadline.
  bool wait_for_log(std::string_view event, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log_of(event).empty()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::optional<std::string> read_file(std::string_view name) const {
    std::ifstream in(m_dir / std::string(name), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

private:
  std::filesystem::path m_dir;
};

// Lines from a descriptor (the stand-in's standard output), each waited for with a deadline.
class LineReader {
public:
  explicit LineReader(int fd) : m_fd(fd) {}

  enum class Status { line, end, timeout, error };
  struct Result {
    Status status;
    std::string line;  // without its line feed
  };

  Result next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto pos = m_buffer.find('\n'); pos != std::string::npos) {
        Result r{Status::line, m_buffer.substr(0, pos)};
        m_buffer.erase(0, pos + 1);
        return r;
      }
      if (m_ended) return {Status::end, std::exchange(m_buffer, {})};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {Status::timeout, {}};
      pollfd p{m_fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return {Status::error, {}};
      if (rc == 0) return {Status::timeout, {}};
      char chunk[65536];
      ssize_t n = ::read(m_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {Status::error, {}};
      if (n == 0) {
        m_ended = true;
        continue;
      }
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next line read as JSON; a null document when it is not a line of JSON.
  json::Document next_json(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto r = next(timeout);
    if (r.status != Status::line) return {};
    auto doc = json::read_json(r.line);
    return doc ? std::move(*doc) : json::Document();
  }

  // Whether the output ends (all writers gone) within `timeout`, skipping any lines before.
  bool ends_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto r = next(left.count() > 0 ? left : std::chrono::milliseconds(0));
      if (r.status == Status::end) return true;
      if (r.status != Status::line) return false;
    }
  }

private:
  int m_fd;
  std::string m_buffer;
  bool m_ended = false;
};

}  // namespace vl::test
