/*
 * Inflates a single gzip member read from a file descriptor and hands out the output one buffer at
 * a time. refill reads fixed-size input chunks at an advancing offset and checks the magic bytes
 * on the first chunk. It then runs inflate into the output buffer until it yields bytes or the
 * member ends. peek calls refill only once the buffered output is used up, and read_exact and skip
 * loop over peek and consume. When the member ends, unused input or any byte past it is refused,
 * and input running out before the end is Truncated.
 */
#include "gzip.hpp"

#include "vl/base/try.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/os/fd.hpp"

#include <algorithm>

namespace vl::fw::updater::detail {
namespace {

// The input chunk size also marks the end of input: refill takes a read shorter than the chunk as
// the end of the file.
constexpr std::size_t IN_CHUNK = 256 * 1024;
constexpr std::size_t OUT_CHUNK = 256 * 1024;
// zlib's window bits, plus 16: a gzip wrapper and nothing else (no zlib or raw stream).
constexpr int GZIP_ONLY = 15 + 16;

// The cause is set only for Unreadable; every other fault leaves it empty.
std::unexpected<ArchiveError> fail(ArchiveFault fault, std::error_code cause = {}) {
  return std::unexpected(ArchiveError{fault, cause});
}

}  // namespace

GzipSource::GzipSource(int fd) : m_fd(fd), m_in(IN_CHUNK), m_out(OUT_CHUNK) {
  // A failed start is fatal rather than an ArchiveError; m_init keeps the destructor from ending a
  // stream that never started.
  if (inflateInit2(&m_z, GZIP_ONLY) != Z_OK) fatal("zlib could not start an inflate stream");
  m_init = true;
}

GzipSource::~GzipSource() {
  if (m_init) inflateEnd(&m_z);
}

std::expected<void, ArchiveError> GzipSource::refill() {
  // The window is emptied first, so the loop runs until inflate produces at least one byte or the
  // member has finished. After the end it returns an empty window, which peek reports as end of
  // stream.
  m_out_pos = m_out_end = 0;
  while (m_out_end == 0 && !m_finished) {
    if (m_z.avail_in == 0 && !m_input_end) {
      auto n = os::read_full_at(m_fd, m_in, m_offset);
      if (!n) return fail(ArchiveFault::Unreadable, n.error());
      if (!m_started) {
        m_started = true;
        // The magic is checked only on the first chunk, so a one-byte file fails as NotGzip, not
        // Truncated.
        if (*n < 2 || m_in[0] != 0x1f || m_in[1] != 0x8b) return fail(ArchiveFault::NotGzip);
      }
      m_offset += *n;
      m_input_end = *n < m_in.size();
      m_z.next_in = m_in.data();
      m_z.avail_in = static_cast<uInt>(*n);
    }
    // All input is read and consumed, yet the member has not ended, for example after Z_BUF_ERROR
    // on the last chunk.
    if (m_z.avail_in == 0 && m_input_end) return fail(ArchiveFault::Truncated);
    m_z.next_out = m_out.data();
    m_z.avail_out = static_cast<uInt>(m_out.size());
    const int rc = inflate(&m_z, Z_NO_FLUSH);
    // The count can be zero even with Z_OK, in which case the loop goes round again.
    m_out_end = m_out.size() - m_z.avail_out;
    switch (rc) {
      case Z_OK:
      case Z_BUF_ERROR:  // no progress without more input: the loop reads more or ends truncated
        break;
      case Z_STREAM_END: {
        m_finished = true;
        // One member only, and the file ends with it.
        if (m_z.avail_in != 0) return fail(ArchiveFault::TrailingData);
        // m_offset is just past every byte read and avail_in is zero, so any byte found here is
        // data after the member.
        std::uint8_t probe = 0;
        auto more = os::read_full_at(m_fd, std::span(&probe, 1), m_offset);
        if (!more) return fail(ArchiveFault::Unreadable, more.error());
        if (*more != 0) return fail(ArchiveFault::TrailingData);
        break;
      }
      default:  // Z_DATA_ERROR, Z_NEED_DICT, Z_MEM_ERROR, Z_STREAM_ERROR
        return fail(ArchiveFault::Corrupt);
    }
  }
  return {};
}

std::expected<std::span<const std::uint8_t>, ArchiveError> GzipSource::peek() {
  // Once the stream has finished, refill skips its loop and the span stays empty on every later
  // call.
  if (m_out_pos == m_out_end) {
    VL_TRY(refill());
  }
  return std::span<const std::uint8_t>(m_out).subspan(m_out_pos, m_out_end - m_out_pos);
}

std::expected<void, ArchiveError> GzipSource::read_exact(std::span<std::uint8_t> into) {
  std::size_t filled = 0;
  while (filled < into.size()) {
    auto piece = VL_TRY(peek());
    // An empty piece means the member ended cleanly but fewer bytes remained than requested.
    if (piece.empty()) return fail(ArchiveFault::Truncated);
    const std::size_t n = std::min(piece.size(), into.size() - filled);
    std::copy_n(piece.data(), n, into.data() + filled);
    consume(n);
    filled += n;
  }
  return {};
}

std::expected<void, ArchiveError> GzipSource::skip(std::uint64_t n) {
  while (n > 0) {
    auto piece = VL_TRY(peek());
    if (piece.empty()) return fail(ArchiveFault::Truncated);
    // The minimum is taken in 64 bits before narrowing, so a large n cannot be cut down by the
    // cast.
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), n));
    consume(step);
    n -= step;
  }
  return {};
}

}  // namespace vl::fw::updater::detail
