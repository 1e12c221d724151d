#include "wal_check.hpp"

#include "vl/os/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::store {

namespace {

// The log and index formats as SQLite writes them (its wal.c): a 32-byte log header, 24-byte frame
// headers, and an index whose 136-byte header holds two copies of a 48-byte record and then the
// checkpoint information.
constexpr std::uint32_t WAL_MAGIC = 0x377f0682;
constexpr std::uint32_t WAL_FORMAT_VERSION = 3007000;
constexpr std::size_t WAL_HEADER_BYTES = 32;
constexpr std::size_t FRAME_HEADER_BYTES = 24;
constexpr std::size_t INDEX_RECORD_BYTES = 48;
constexpr std::size_t INDEX_HEADER_BYTES = 136;
constexpr std::size_t INDEX_BACKFILL_OFFSET = 96;
constexpr std::uint32_t MAX_PAGE_SIZE = 65536;

using os::Fd;

std::uint32_t load_be(const std::uint8_t* p) noexcept {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint32_t load_le(const std::uint8_t* p) noexcept {
  return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}
std::uint32_t load_native(const std::uint8_t* p) noexcept {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// SQLite's running checksum: pairs of 32-bit words, big-endian words when the log's magic number
// has its low bit set, else little-endian; the index uses the machine's own order.
enum class Words { Big, Little, Native };
void checksum(Words words, const std::uint8_t* data, std::size_t size, std::uint32_t& s1, std::uint32_t& s2) noexcept {
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint32_t w0;
    std::uint32_t w1;
    switch (words) {
      case Words::Big: w0 = load_be(data + i), w1 = load_be(data + i + 4); break;
      case Words::Little: w0 = load_le(data + i), w1 = load_le(data + i + 4); break;
      default: w0 = load_native(data + i), w1 = load_native(data + i + 4); break;
    }
    s1 += w0 + s2;
    s2 += w1 + s1;
  }
}

// Opens a companion file for reading without following a link or blocking on a FIFO. -1 with
// errno set when that fails.
int open_companion(const std::string& path) noexcept {
  auto fd = os::open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    errno = fd.error().value();
    return -1;
  }
  return fd->release();
}

bool read_at(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) noexcept {
  auto n = os::read_full_at(fd, std::span(out, size), offset);
  return n && *n == size;
}

// The index header when both copies agree, it is initialised, of the known version and its checksum
// holds; what SQLite itself would trust without running recovery.
struct IndexHeader {
  std::uint32_t max_frame = 0;
  std::uint32_t backfilled = 0;
  std::uint8_t salts[8] = {};
};

bool read_index_header(const std::string& path, IndexHeader& out, std::string& failure) {
  int raw = open_companion(path);
  if (raw < 0) {
    if (errno != ENOENT) failure = "index cannot be opened";
    return false;
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    failure = "index is not a regular file";
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) < INDEX_HEADER_BYTES) return false;  // truncated by an opener
  std::uint8_t header[INDEX_HEADER_BYTES];
  if (!read_at(fd.get(), header, sizeof header, 0)) {
    failure = "index cannot be read";
    return false;
  }
  if (std::memcmp(header, header + INDEX_RECORD_BYTES, INDEX_RECORD_BYTES) != 0) return false;
  if (header[12] == 0 || load_native(header) != WAL_FORMAT_VERSION) return false;
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  checksum(Words::Native, header, 40, s1, s2);
  if (s1 != load_native(header + 40) || s2 != load_native(header + 44)) return false;
  out.max_frame = load_native(header + 16);
  std::memcpy(out.salts, header + 32, 8);
  out.backfilled = load_native(header + INDEX_BACKFILL_OFFSET);
  return true;
}

// Frames are read a batch at a time: one read per frame would dominate on a large log.
class FrameReader {
public:
  FrameReader(int fd, std::size_t frame_bytes, std::uint32_t frames)
      : m_fd(fd), m_frame_bytes(frame_bytes), m_frames(frames) {}

  // The frame (1-based), or null on a read error.
  const std::uint8_t* frame(std::uint32_t number) {
    if (number < m_first || number >= m_first + m_count) {
      std::uint32_t count = std::min<std::uint32_t>(BATCH, m_frames - number + 1);
      m_buffer.resize(static_cast<std::size_t>(count) * m_frame_bytes);
      std::uint64_t offset = WAL_HEADER_BYTES + static_cast<std::uint64_t>(number - 1) * m_frame_bytes;
      if (!read_at(m_fd, m_buffer.data(), m_buffer.size(), offset)) return nullptr;
      m_first = number;
      m_count = count;
    }
    return m_buffer.data() + static_cast<std::size_t>(number - m_first) * m_frame_bytes;
  }

private:
  static constexpr std::uint32_t BATCH = 256;
  int m_fd;
  std::size_t m_frame_bytes;
  std::uint32_t m_frames;
  std::vector<std::uint8_t> m_buffer;
  std::uint32_t m_first = 0;
  std::uint32_t m_count = 0;
};

}  // namespace

WalInspection inspect_wal(const std::string& database_path) {
  WalInspection result;
  const std::string wal_path = database_path + "-wal";
  const std::string shm_path = database_path + "-shm";

  IndexHeader index;
  std::string index_failure;
  const bool index_valid = read_index_header(shm_path, index, index_failure);
  if (!index_failure.empty()) {
    result.refusal = index_failure;
    return result;
  }
  const bool index_unbackfilled = index_valid && index.max_frame > index.backfilled;

  int raw = open_companion(wal_path);
  if (raw < 0) {
    if (errno != ENOENT) {
      result.refusal = "log cannot be opened";
    } else if (index_unbackfilled) {
      result.refusal = "index names frames of a log that is missing";
    }
    return result;
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    result.refusal = "log is not a regular file";
    return result;
  }
  result.wal_present = true;
  result.wal_bytes = static_cast<std::uint64_t>(st.st_size);
  if (result.wal_bytes == 0) {
    if (index_unbackfilled) result.refusal = "index names frames of an empty log";
    return result;
  }
  if (result.wal_bytes < WAL_HEADER_BYTES) {
    result.refusal = "log shorter than its header";
    return result;
  }

  std::uint8_t header[WAL_HEADER_BYTES];
  if (!read_at(fd.get(), header, sizeof header, 0)) {
    result.refusal = "log header cannot be read";
    return result;
  }
  const std::uint32_t magic = load_be(header);
  const std::uint32_t page_size = load_be(header + 8);
  if ((magic & 0xFFFFFFFEu) != WAL_MAGIC || page_size < 512 || page_size > MAX_PAGE_SIZE ||
      (page_size & (page_size - 1)) != 0) {
    result.refusal = "log header has a wrong magic number or page size";
    return result;
  }
  const Words words = (magic & 1u) != 0 ? Words::Big : Words::Little;
  std::uint32_t s1 = 0;
  std::uint32_t s2 = 0;
  checksum(words, header, WAL_HEADER_BYTES - 8, s1, s2);
  if (s1 != load_be(header + 24) || s2 != load_be(header + 28)) {
    result.refusal = "log header checksum does not hold";
    return result;
  }
  if (load_be(header + 4) != WAL_FORMAT_VERSION) {
    result.refusal = "log format version unknown";
    return result;
  }
  const std::uint8_t* salts = header + 16;
  result.shm_vouches = index_valid && std::memcmp(index.salts, salts, 8) == 0;
  if (index_unbackfilled && !result.shm_vouches) {
    result.refusal = "index names frames of another log generation";
    return result;
  }

  const std::size_t frame_bytes = page_size + FRAME_HEADER_BYTES;
  const std::uint64_t frame_count64 = (result.wal_bytes - WAL_HEADER_BYTES) / frame_bytes;
  const auto frame_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(frame_count64, UINT32_MAX));
  FrameReader reader(fd.get(), frame_bytes, frame_count);

  // The chain exactly as SQLite's recovery walks it.
  std::uint32_t number = 1;
  for (; number <= frame_count; ++number) {
    const std::uint8_t* frame = reader.frame(number);
    if (frame == nullptr) {
      result.refusal = "log frame cannot be read";
      return result;
    }
    if (std::memcmp(frame + 8, salts, 8) != 0 || load_be(frame) == 0) break;
    std::uint32_t f1 = s1;
    std::uint32_t f2 = s2;
    checksum(words, frame, 8, f1, f2);
    checksum(words, frame + FRAME_HEADER_BYTES, page_size, f1, f2);
    if (f1 != load_be(frame + 16) || f2 != load_be(frame + 20)) break;
    s1 = f1;
    s2 = f2;
    result.valid_frames = number;
    if (load_be(frame + 4) != 0) result.committed_frames = number;
  }

  if (result.shm_vouches) {
    // The index is updated only after a commit's frames are in the log, so every answered commit
    // lies within its mxFrame; frames past it were never answered.
    if (index_unbackfilled && result.valid_frames < index.max_frame) {
      result.refusal = "log holds fewer valid frames than its index names";
    }
    return result;
  }
  // Without an index to vouch for it, a commit mark of this generation past the break means a
  // transaction that recovery would drop.
  for (++number; number <= frame_count; ++number) {
    const std::uint8_t* frame = reader.frame(number);
    if (frame == nullptr) {
      result.refusal = "log frame cannot be read";
      return result;
    }
    if (std::memcmp(frame + 8, salts, 8) == 0 && load_be(frame) != 0 && load_be(frame + 4) != 0) {
      result.refusal = "log holds a commit past a broken frame";
      return result;
    }
  }
  return result;
}

std::vector<std::uint32_t> pages_awaiting_copy(const std::string& database_path) {
  IndexHeader index;
  std::string failure;
  if (!read_index_header(database_path + "-shm", index, failure) || index.max_frame <= index.backfilled) return {};
  int raw = open_companion(database_path + "-wal");
  if (raw < 0) return {};
  Fd fd(raw);
  std::uint8_t header[WAL_HEADER_BYTES];
  if (!read_at(fd.get(), header, sizeof header, 0) || std::memcmp(header + 16, index.salts, 8) != 0) return {};
  const std::uint32_t page_size = load_be(header + 8);
  if (page_size < 512 || page_size > MAX_PAGE_SIZE || (page_size & (page_size - 1)) != 0) return {};

  FrameReader reader(fd.get(), page_size + FRAME_HEADER_BYTES, index.max_frame);
  std::vector<std::uint32_t> pages;
  for (std::uint32_t number = index.backfilled + 1; number <= index.max_frame; ++number) {
    const std::uint8_t* frame = reader.frame(number);
    // A frame the index names but that cannot be read, or of another generation, vouches for nothing.
    if (frame == nullptr || std::memcmp(frame + 8, index.salts, 8) != 0) return {};
    pages.push_back(load_be(frame));
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

std::expected<void, StoreError> check_wal_belongs(const std::string& database_path) {
  WalInspection inspection = inspect_wal(database_path);
  if (inspection.refusal.empty()) return {};
  return std::unexpected(
      StoreError::with_detail(StoreError::make(StoreErrorKind::Integrity, MSG_INTEGRITY), kind_detail("wal")));
}

}  // namespace vl::store
