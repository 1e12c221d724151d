#pragma once
// The inflated bytes of a gzip file, pulled a piece at a time. One gzip member only: bytes after
// its end are refused, as is a file that ends inside it.
#include "vl/fw/updater/archive.hpp"

#include <zlib.h>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace vl::fw::updater::detail {

class GzipSource {
public:
  explicit GzipSource(int fd);
  ~GzipSource();
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // Inflated bytes not yet consumed: at least one, or none once the stream ended (and nothing
  // followed it).
  std::expected<std::span<const std::uint8_t>, ArchiveError> peek();
  void consume(std::size_t n) noexcept { m_out_pos += n; }
  // Exactly `into.size()` bytes; Truncated when the stream ends first.
  std::expected<void, ArchiveError> read_exact(std::span<std::uint8_t> into);
  // Passes over `n` bytes; Truncated when the stream ends first.
  std::expected<void, ArchiveError> skip(std::uint64_t n);

private:
  std::expected<void, ArchiveError> refill();

  int m_fd;
  z_stream m_z{};
  bool m_init = false;
  bool m_started = false;  // the first input was read (and its magic checked)
  bool m_input_end = false;
  bool m_finished = false;  // the member ended
  std::uint64_t m_offset = 0;
  std::vector<std::uint8_t> m_in;
  std::vector<std::uint8_t> m_out;
  std::size_t m_out_pos = 0;
  std::size_t m_out_end = 0;
};

}  // namespace vl::fw::updater::detail
