/*
 * Builds tar archives byte by byte for archive-reader tests, malformed ones included. Each entry
 * call appends to m_body a 512-byte header from header_block, then the data, then zeros up to the
 * next 512 boundary. file, folder, pax, gnu_long_name and raw are shorthands, and TarHeader fields
 * can replace the mode or size text or spoil the checksum. finish adds end blocks and record
 * padding, and gzip compresses the result.
 */
#include "vl/test/updater/tar_builder.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vl::fw::updater::testing {
namespace {

void put(std::string& block, std::size_t offset, std::size_t length, std::string_view value) {
  // Copies at most length bytes and adds no terminator; the rest of the field keeps the block's
  // zeros.
  std::memcpy(block.data() + offset, value.data(), std::min(length, value.size()));
}

std::string octal_field(std::uint64_t value, std::size_t width) {
  char buf[32];
  // width-1 zero-padded octal digits and then a NUL: mode 0755 at width 8 gives 0000755 followed
  // by NUL.
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
  return std::string(buf, width - 1) + std::string(1, '\0');
}

// Pads to a multiple of 512: size 0 adds nothing, size 513 adds 511.
std::string zero_fill(std::uint64_t size) { return std::string((512 - size % 512) % 512, '\0'); }

}  // namespace

std::string TarBuilder::header_block(const TarHeader& h, std::uint64_t data_size) {
  std::string b(512, '\0');
  put(b, 0, 100, h.name);
  put(b, 100, 8, h.mode_field ? *h.mode_field : octal_field(h.mode, 8));
  put(b, 108, 8, octal_field(0, 8));
  put(b, 116, 8, octal_field(0, 8));
  // An explicit size or size text can differ from the data actually appended.
  put(b, 124, 12, h.size_field ? *h.size_field : octal_field(h.size.value_or(data_size), 12));
  put(b, 136, 12, octal_field(1700000000, 12));
  b[156] = h.type;
  put(b, 157, 100, h.linkname);
  // Posix writes the ustar magic, version 00 and a name prefix; Gnu writes the space-padded magic;
  // V7 writes neither a magic nor owner names.
  switch (h.format) {
    case TarHeader::Format::Posix:
      put(b, 257, 6, std::string_view("ustar\0", 6));
      put(b, 263, 2, "00");
      put(b, 345, 155, h.prefix);
      break;
    case TarHeader::Format::Gnu: put(b, 257, 8, std::string_view("ustar  \0", 8)); break;
    case TarHeader::Format::V7: break;
  }
  if (h.format != TarHeader::Format::V7) {
    put(b, 265, 32, "root");
    put(b, 297, 32, "root");
  }
  // The checksum is summed with its own field as eight spaces, then stored as six octal digits, a
  // NUL and a space.
  put(b, 148, 8, "        ");
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  // One too many, so a reader that checks sums rejects this header.
  if (h.break_checksum) sum += 1;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  put(b, 148, 6, chk);
  b[154] = '\0';
  b[155] = ' ';
  return b;
}

TarBuilder& TarBuilder::entry(const TarHeader& header, std::string_view data) {
  m_body += header_block(header, data.size());
  m_body.append(data);
  m_body += zero_fill(data.size());
  return *this;
}

TarBuilder& TarBuilder::file(std::string name, std::string_view content, unsigned mode) {
  return entry(TarHeader{.name = std::move(name), .mode = mode}, content);
}

TarBuilder& TarBuilder::folder(std::string name, unsigned mode) {
  return entry(TarHeader{.name = std::move(name), .mode = mode, .type = '5'});
}

TarBuilder& TarBuilder::pax_raw(std::string_view data, char type) {
  return entry(TarHeader{.name = "./PaxHeaders/entry", .type = type}, data);
}

TarBuilder& TarBuilder::pax(const std::vector<std::pair<std::string, std::string>>& records, char type) {
  std::string data;
  for (const auto& [key, value] : records) {
    const std::string body = " " + key + "=" + value + "\n";
    // The length counts its own digits.
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    data += std::to_string(length) + body;
  }
  return pax_raw(data, type);
}

TarBuilder& TarBuilder::gnu_long_name(std::string_view name) {
  std::string data(name);
  // The long name carries its NUL, and the entry's data size counts it.
  data.push_back('\0');
  return entry(TarHeader{.name = "././@LongLink", .type = 'L', .format = TarHeader::Format::Gnu}, data);
}

// Bytes go in with no header or padding, so later entries can land off a block boundary.
TarBuilder& TarBuilder::raw(std::string_view bytes) {
  m_body.append(bytes);
  return *this;
}

std::string TarBuilder::finish(std::size_t zero_blocks, std::size_t record) const {
  std::string out = m_body + std::string(zero_blocks * 512, '\0');
  // For example a 1536-byte body with two zero blocks is 2560 bytes, and a 10240-byte record adds
  // 7680 more; record 0 adds none.
  if (record != 0 && out.size() % record != 0) out.append(record - out.size() % record, '\0');
  return out;
}

std::string gzip(std::string_view bytes, int level) {
  z_stream z{};
  // 15 plus 16 window bits asks zlib for a gzip wrapper instead of its own zlib header.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Sized from deflateBound so a single Z_FINISH call completes the stream; any result but
  // Z_STREAM_END throws.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

}  // namespace vl::fw::updater::testing
