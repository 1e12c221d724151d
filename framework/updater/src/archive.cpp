#include "vl/fw/updater/archive.hpp"

#include "gzip.hpp"
#include "vl/base/try.hpp"
#include "vl/fw/updater/limits.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vl::fw::updater {
namespace {

constexpr std::size_t BLOCK = 512;
using Block = std::array<std::uint8_t, BLOCK>;

// Header fields (offset, length) of the ustar layout.
struct Field {
  std::size_t offset, length;
};
constexpr Field NAME{0, 100}, MODE{100, 8}, SIZE{124, 12}, CHECKSUM{148, 8}, TYPE{156, 1}, MAGIC{257, 6},
    VERSION{263, 2}, PREFIX{345, 155};

std::unexpected<ArchiveError> fail(ArchiveFault fault) { return std::unexpected(ArchiveError{fault, {}}); }

std::string_view field(const Block& b, Field f) {
  return {reinterpret_cast<const char*>(b.data()) + f.offset, f.length};
}

// A text field: up to its first NUL, or all of it.
std::string_view text_field(const Block& b, Field f) {
  std::string_view v = field(b, f);
  return v.substr(0, v.find('\0'));
}

// An octal number field: optional leading spaces, at least one octal digit, then only NULs and
// spaces. The base-256 form (high bit set) is not taken: it only serves sizes far over our caps.
std::optional<std::uint64_t> octal(const Block& b, Field f) {
  std::string_view v = field(b, f);
  std::size_t i = 0;
  while (i < v.size() && v[i] == ' ') ++i;
  std::uint64_t n = 0;
  std::size_t digits = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '7'; ++i, ++digits) {
    if (n > (UINT64_MAX >> 3)) return std::nullopt;
    n = (n << 3) | static_cast<std::uint64_t>(v[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  for (; i < v.size(); ++i)
    if (v[i] != '\0' && v[i] != ' ') return std::nullopt;
  return n;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t c) { return c == 0; });
}

bool checksum_ok(const Block& b) {
  const auto stored = octal(b, CHECKSUM);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < BLOCK; ++i) {
    sum += (i >= CHECKSUM.offset && i < CHECKSUM.offset + CHECKSUM.length) ? std::uint64_t{' '} : b[i];
  }
  return sum == *stored;
}

enum class Magic { Posix, Gnu, Other };
Magic magic_of(const Block& b) {
  const std::string_view magic = field(b, MAGIC), version = field(b, VERSION);
  if (magic == std::string_view("ustar\0", 6) && version == "00") return Magic::Posix;
  if (magic == "ustar " && version == std::string_view(" \0", 2)) return Magic::Gnu;
  return Magic::Other;
}

std::uint64_t padded(std::uint64_t size) { return (size + BLOCK - 1) / BLOCK * BLOCK; }

// The keys of one pax extended header that this reader applies.
struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Parses "<length> <key>=<value>\n" records. In a global header no key may name or size an
// entry. The fault is the one the key deserves (a link name is a link, a sparse map sparse).
std::expected<PaxValues, ArchiveError> parse_pax(std::string_view data, bool global) {
  PaxValues out;
  std::unordered_set<std::string_view> seen;
  while (!data.empty()) {
    const auto space = data.find(' ');
    if (space == std::string_view::npos) return fail(ArchiveFault::BadExtendedHeader);
    const auto length = decimal(data.substr(0, space));
    if (!length || *length <= space + 1 || *length > data.size()) return fail(ArchiveFault::BadExtendedHeader);
    std::string_view record = data.substr(space + 1, static_cast<std::size_t>(*length) - space - 1);
    data.remove_prefix(static_cast<std::size_t>(*length));
    if (!record.ends_with('\n')) return fail(ArchiveFault::BadExtendedHeader);
    record.remove_suffix(1);
    const auto eq = record.find('=');
    if (eq == 0 || eq == std::string_view::npos) return fail(ArchiveFault::BadExtendedHeader);
    const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    // A key given twice would leave the entry to whichever reader takes the last one.
    if (!seen.insert(key).second) return fail(ArchiveFault::BadExtendedHeader);
    if (key == "linkpath") return fail(ArchiveFault::Link);
    if (key.starts_with("GNU.sparse.")) return fail(ArchiveFault::Sparse);
    if (key == "path") {
      if (global) return fail(ArchiveFault::BadExtendedHeader);
      out.path = std::string(value);
    } else if (key == "size") {
      if (global) return fail(ArchiveFault::BadExtendedHeader);
      out.size = decimal(value);
      if (!out.size) return fail(ArchiveFault::BadExtendedHeader);
    }
    // Times, owners, character sets, comments and extended attributes are not applied.
  }
  return out;
}

// The name relative to the application folder, or nothing for the folder itself.
std::expected<std::optional<std::string>, ArchiveError> normalise(std::string_view raw, EntryKind kind) {
  if (raw.find('\0') != std::string_view::npos) return fail(ArchiveFault::BadName);
  if (raw.starts_with('/')) return fail(ArchiveFault::BadName);
  std::string_view n = raw;
  if (n.starts_with("./")) n.remove_prefix(2);
  if (n.ends_with('/')) {
    if (kind != EntryKind::Folder) return fail(ArchiveFault::BadName);
    n.remove_suffix(1);
  }
  if (n.empty() || n == ".") {
    if (kind != EntryKind::Folder) return fail(ArchiveFault::BadName);
    return std::optional<std::string>();
  }
  if (n.size() > limits::NAME_MAX_BYTES) return fail(ArchiveFault::BadName);
  std::size_t depth = 0;
  for (std::size_t start = 0;;) {
    const auto slash = n.find('/', start);
    const std::string_view part = n.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == ".." || part.size() > limits::NAME_COMPONENT_MAX_BYTES) {
      return fail(ArchiveFault::BadName);
    }
    if (++depth > limits::NAME_MAX_DEPTH) return fail(ArchiveFault::BadName);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::optional<std::string>(std::string(n));
}

}  // namespace

ArchiveRules::ArchiveRules(std::string executable)
    : executable_name(std::move(executable)),
      max_total_bytes(limits::EXTRACTED_MAX_BYTES),
      max_entry_bytes(limits::ENTRY_MAX_BYTES),
      max_entries(limits::ENTRIES_MAX) {}

struct ArchiveReader::Impl {
  enum class Node : std::uint8_t { File, Folder, ImpliedFolder };

  Impl(int fd, ArchiveRules r) : source(fd), rules(std::move(r)) {}

  detail::GzipSource source;
  ArchiveRules rules;
  std::optional<ArchiveError> error;
  bool done = false;
  std::uint64_t remaining = 0;  // data of the current file not yet given out
  std::uint64_t padding = 0;    // zero fill after it
  std::uint64_t total = 0;
  std::size_t entries = 0;
  bool executable_seen = false;
  std::unordered_map<std::string, Node> names;

  std::expected<void, ArchiveError> finish_entry() {
    VL_TRY(source.skip(remaining + padding));
    remaining = padding = 0;
    return {};
  }

  // The data of an extended record (pax or GNU long name), with its fill.
  std::expected<std::string, ArchiveError> record_data(const Block& header) {
    const auto size = octal(header, SIZE);
    if (!size || *size > limits::EXTENDED_RECORD_MAX_BYTES) return fail(ArchiveFault::BadExtendedHeader);
    std::string data(static_cast<std::size_t>(*size), '\0');
    VL_TRY(source.read_exact(std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size())));
    VL_TRY(source.skip(padded(*size) - *size));
    return data;
  }

  // The end marker's second block, then nothing but zeros up to the end of the stream.
  std::expected<void, ArchiveError> check_end() {
    Block second{};
    VL_TRY(source.read_exact(second));
    if (!all_zero(second)) return fail(ArchiveFault::BadHeader);
    for (;;) {
      auto piece = VL_TRY(source.peek());
      if (piece.empty()) break;
      if (!all_zero(piece)) return fail(ArchiveFault::TrailingData);
      source.consume(piece.size());
    }
    if (!executable_seen) return fail(ArchiveFault::MissingExecutable);
    return {};
  }

  // Records the name: every folder on its way must be (or become) a folder, and the name itself
  // is new, except a folder that a deeper name implied already.
  std::expected<void, ArchiveError> claim(const std::string& path, EntryKind kind) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      auto [it, inserted] = names.try_emplace(path.substr(0, slash), Node::ImpliedFolder);
      if (!inserted && it->second == Node::File) return fail(ArchiveFault::Conflict);
    }
    auto [it, inserted] = names.try_emplace(path, kind == EntryKind::File ? Node::File : Node::Folder);
    if (inserted) return {};
    if (it->second == Node::ImpliedFolder) {
      if (kind == EntryKind::File) return fail(ArchiveFault::Conflict);
      it->second = Node::Folder;
      return {};
    }
    const bool same = (it->second == Node::File) == (kind == EntryKind::File);
    return fail(same ? ArchiveFault::Duplicate : ArchiveFault::Conflict);
  }

  std::expected<std::optional<ArchiveEntry>, ArchiveError> next() {
    VL_TRY(finish_entry());
    std::optional<PaxValues> pax;
    std::optional<std::string> long_name;
    for (;;) {
      Block header{};
      VL_TRY(source.read_exact(header));
      if (all_zero(header)) {
        if (pax || long_name) return fail(ArchiveFault::BadExtendedHeader);
        VL_TRY(check_end());
        done = true;
        return std::optional<ArchiveEntry>();
      }
      if (!checksum_ok(header)) return fail(ArchiveFault::BadHeader);
      const Magic magic = magic_of(header);
      if (magic == Magic::Other) return fail(ArchiveFault::BadHeader);
      const char type = static_cast<char>(header[TYPE.offset]);

      EntryKind kind;
      switch (type) {
        case 'x': {
          if (pax) return fail(ArchiveFault::BadExtendedHeader);
          auto data = VL_TRY(record_data(header));
          auto values = VL_TRY(parse_pax(data, false));
          pax = std::move(values);
          continue;
        }
        case 'g': {
          auto data = VL_TRY(record_data(header));
          VL_TRY(parse_pax(data, true));
          continue;
        }
        case 'L': {
          if (long_name) return fail(ArchiveFault::BadExtendedHeader);
          auto data = VL_TRY(record_data(header));
          // The name, then NULs only (GNU writes one).
          const auto nul = data.find('\0');
          if (nul == std::string::npos || nul == 0 || data.find_first_not_of('\0', nul) != std::string::npos) {
            return fail(ArchiveFault::BadExtendedHeader);
          }
          data.resize(nul);
          long_name = std::move(data);
          continue;
        }
        case '0':
        case '\0': kind = EntryKind::File; break;
        case '5': kind = EntryKind::Folder; break;
        case '1':
        case '2':
        case 'K': return fail(ArchiveFault::Link);
        case '3':
        case '4':
        case '6': return fail(ArchiveFault::Special);
        case 'S': return fail(ArchiveFault::Sparse);
        default: return fail(ArchiveFault::UnknownType);
      }

      // The name: a pax path, else a GNU long name, never both; else the header's own, with the
      // POSIX prefix (GNU headers keep other data where POSIX keeps the prefix).
      if (pax && pax->path && long_name) return fail(ArchiveFault::BadExtendedHeader);
      std::string raw;
      if (pax && pax->path) {
        raw = *pax->path;
      } else if (long_name) {
        raw = *long_name;
      } else {
        const std::string_view prefix = magic == Magic::Posix ? text_field(header, PREFIX) : std::string_view();
        if (!prefix.empty()) {
          raw.append(prefix);
          raw.push_back('/');
        }
        raw.append(text_field(header, NAME));
      }

      const auto mode = octal(header, MODE);
      if (!mode || *mode > 07777) return fail(ArchiveFault::BadHeader);
      if ((*mode & 07000) != 0) return fail(ArchiveFault::SpecialMode);
      std::optional<std::uint64_t> size = pax && pax->size ? pax->size : octal(header, SIZE);
      if (!size) return fail(ArchiveFault::BadHeader);
      if (kind == EntryKind::Folder && *size != 0) return fail(ArchiveFault::BadHeader);

      auto name = VL_TRY(normalise(raw, kind));
      if (!name) {
        pax.reset();
        long_name.reset();
        continue;  // the application folder itself
      }
      if (++entries > rules.max_entries) return fail(ArchiveFault::TooMany);
      if (*size > rules.max_entry_bytes || *size > rules.max_total_bytes - total) {
        return fail(ArchiveFault::TooLarge);
      }
      total += *size;
      VL_TRY(claim(*name, kind));
      if (kind == EntryKind::File && *name == rules.executable_name && (*mode & 0100) != 0) executable_seen = true;

      remaining = *size;
      padding = padded(*size) - *size;
      return std::optional<ArchiveEntry>(
          ArchiveEntry{std::move(*name), kind, static_cast<unsigned>(*mode & 0777), *size});
    }
  }

  std::expected<std::span<const std::uint8_t>, ArchiveError> read() {
    if (remaining == 0) return std::span<const std::uint8_t>();
    auto piece = VL_TRY(source.peek());
    if (piece.empty()) return fail(ArchiveFault::Truncated);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), remaining));
    source.consume(n);
    remaining -= n;
    return piece.first(n);
  }
};

ArchiveReader::ArchiveReader(int fd, ArchiveRules rules) : m_impl(std::make_unique<Impl>(fd, std::move(rules))) {}
ArchiveReader::~ArchiveReader() = default;

std::expected<std::optional<ArchiveEntry>, ArchiveError> ArchiveReader::next() {
  if (m_impl->error) return std::unexpected(*m_impl->error);
  if (m_impl->done) return std::optional<ArchiveEntry>();
  auto entry = m_impl->next();
  if (!entry) m_impl->error = entry.error();
  return entry;
}

std::expected<std::span<const std::uint8_t>, ArchiveError> ArchiveReader::read() {
  if (m_impl->error) return std::unexpected(*m_impl->error);
  auto piece = m_impl->read();
  if (!piece) m_impl->error = piece.error();
  return piece;
}

}  // namespace vl::fw::updater
