// The strict archive reader: a table of hostile archives, each refused for its own reason, and
// the archives real tools write (GNU tar in its three formats, pax and GNU long names) read back
// exactly.
#include "vl/fw/updater/archive.hpp"
#include "vl/os/fd.hpp"

#include "vl/test/temp_dir.hpp"
#include "vl/test/updater/app_folder.hpp"
#include "vl/test/updater/tar_builder.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace vl::fw::updater {
namespace {

namespace fs = std::filesystem;
using testing::app_tar;
using testing::EXECUTABLE;
using testing::gzip;
using testing::TarBuilder;
using testing::TarHeader;
using vl::test::TempDir;
using vl::test::write_file;

// The sizes of the application archive's three files at version "2.0.0".
const std::size_t EXECUTABLE_BYTES = testing::executable_script("2.0.0").size();
// TheReleaseFormReadsBackExactly and the cap test both compare against these lengths, so the
// strings here must stay the same as the text the application archive carries for version "2.0.0".
const std::size_t SIDECAR_BYTES = std::string_view("#!/bin/sh\necho engine 2.0.0\n").size();
const std::size_t RESOURCE_BYTES = std::string_view("resources of 2.0.0\n").size();

// One entry as the reader reported it. data holds either the bytes actually read or a "<skipped
// N>" marker, so a single defaulted == compares read and skipped entries alike.
struct Listed {
  std::string path;
  EntryKind kind;
  unsigned mode;
  std::string data;
  bool operator==(const Listed&) const = default;
};

// Lets gtest print a mismatching listing: folders get a trailing slash, and the mode is printed in
// octal before the stream is put back to decimal.
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << l.path << (l.kind == EntryKind::Folder ? "/ " : " ") << std::oct << l.mode << std::dec << " ("
            << l.data.size() << " bytes)";
}

// Walks the archive with ArchiveReader until next() answers an empty optional, returning the first
// fault from either next() or read(). A file that cannot be opened reports Unreadable, so the
// tests never see a raw open error.
std::expected<std::vector<Listed>, ArchiveFault> list_file(const fs::path& path, const ArchiveRules& rules) {
  auto fd = os::open_fd(path.c_str(), O_RDONLY);
  if (!fd) return std::unexpected(ArchiveFault::Unreadable);
  ArchiveReader reader(fd->get(), rules);
  std::vector<Listed> out;
  for (;;) {
    auto entry = reader.next();
    // Only the fault is kept from the error, because the tests compare faults alone.
    if (!entry) return std::unexpected(entry.error().fault);
    // A value that holds no entry means the end of the archive was reached without a fault; only
    // then is the listing returned.
    if (!*entry) return out;
    Listed l{(*entry)->path, (*entry)->kind, (*entry)->mode, {}};
    // Every other file's data is left unread, so passing over data is tested too.
    if (out.size() % 2 == 0) {
      // read() hands out pieces of the current entry's data; an empty piece marks the end of that
      // entry.
      for (;;) {
        auto piece = reader.read();
        if (!piece) return std::unexpected(piece.error().fault);
        if (piece->empty()) break;
        l.data.append(reinterpret_cast<const char*>(piece->data()), piece->size());
      }
      // Checks that the delivered bytes add up to the header's size, so a short or overlong read
      // shows even when the listed text happens to match.
      EXPECT_EQ(l.data.size(), (*entry)->size) << l.path;
    } else {
      // The parity counts every listed entry, folders included: in the release archive the
      // executable (0) is read, vl-engine (1) skipped, the resources folder (2) read as empty, and
      // resources/app.txt (3) skipped.
      l.data = "<skipped " + std::to_string((*entry)->size) + ">";
    }
    out.push_back(std::move(l));
  }
}

// The reader takes a file descriptor, so the bytes go through a temporary file first; by default
// the rules name EXECUTABLE as the program the archive must carry.
std::expected<std::vector<Listed>, ArchiveFault> list(
    std::string_view bytes, const ArchiveRules& rules = ArchiveRules(std::string(EXECUTABLE))) {
  TempDir dir;
  write_file(dir.path() / "a.tar.gz", bytes);
  return list_file(dir.path() / "a.tar.gz", rules);
}

// Builds the valid application archive, lets the caller append entries after it, then ends and
// gzips it, so each hostile case differs from a good archive only by what it appends.
std::string with(std::string_view version, const std::function<void(TarBuilder&)>& add) {
  TarBuilder t = app_tar(version);
  add(t);
  return gzip(t.finish());
}

// zlib's compress() writes a zlib-wrapped deflate stream, not a gzip member. The buffer is sized
// by compressBound and then trimmed to the length compress reports.
std::string zlib_stream(std::string_view bytes) {
  std::string out(compressBound(bytes.size()), '\0');
  uLongf len = out.size();
  compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  out.resize(len);
  return out;
}

TEST(UpdateArchive, TheReleaseFormReadsBackExactly) {
  auto entries = list(testing::app_archive("2.0.0"));
  // On failure the fault is printed as its integer value.
  ASSERT_TRUE(entries) << static_cast<int>(entries.error());
  const std::vector<Listed> expected = {
      {std::string(EXECUTABLE), EntryKind::File, 0755, testing::executable_script("2.0.0")},
      {"vl-engine", EntryKind::File, 0755, "<skipped " + std::to_string(SIDECAR_BYTES) + ">"},
      {"resources", EntryKind::Folder, 0755, ""},
      {"resources/app.txt", EntryKind::File, 0644, "<skipped " + std::to_string(RESOURCE_BYTES) + ">"},
  };
  EXPECT_EQ(*entries, expected);
}

// Each archive breaks one rule and must be refused for that rule; the valid application archive
// around it shows the refusal comes from the one change.
TEST(UpdateArchive, HostileArchivesAreRefusedEachForItsReason) {
  // The executable's name as the archive spells it, with the leading "./". It is used as a
  // hard-link target and to show that "./x" and "x" name the same entry.
  const std::string exe = "./" + std::string(EXECUTABLE);
  const std::string good_tar = app_tar("2.0.0").finish();
  const std::string good = gzip(good_tar);
  // Flipping bits in the middle of the compressed stream damages the deflate data itself, which
  // must be refused as Corrupt.
  std::string flipped = good;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  // A gzip member ends with a 4-byte CRC-32 and then a 4-byte length. Six bytes from the end falls
  // inside the CRC, so only the check value is damaged.
  std::string crc_broken = good;
  crc_broken[crc_broken.size() - 6] = static_cast<char>(crc_broken[crc_broken.size() - 6] ^ 1);

  // Wraps a header and its data as an add callback for with(). The data is copied into a
  // std::string so the lambda does not outlive the string_view it was given.
  auto header = [](TarHeader h, std::string_view data = {}) {
    return [h, data = std::string(data)](TarBuilder& t) { t.entry(h, data); };
  };
  struct Case {
    std::string name;
    std::string bytes;
    ArchiveFault fault;
  };
  std::vector<Case> cases = {
      // Names
      {"absolute name", with("2", header({.name = "/etc/cron.d/x"}, "x")), ArchiveFault::BadName},
      {"parent reference", with("2", header({.name = "../escape"}, "x")), ArchiveFault::BadName},
      {"parent reference inside", with("2", header({.name = "./resources/../../x"}, "x")), ArchiveFault::BadName},
      {"dot inside", with("2", header({.name = "resources/./x"}, "x")), ArchiveFault::BadName},
      {"empty part", with("2", header({.name = "resources//x"}, "x")), ArchiveFault::BadName},
      {"two dots alone", with("2", header({.name = "..", .type = '5'})), ArchiveFault::BadName},
      {"file named like a folder", with("2", header({.name = "./resources/x/"}, "x")), ArchiveFault::BadName},
      {"part over 255 bytes",
       with("2",
            [](TarBuilder& t) {
              // The header's own name "p" is valid; the pax path replaces it with a single
              // 256-byte part, one over the 255-byte limit.
              t.pax({{"path", std::string(256, 'n')}}).file("p", "x");
            }),
       ArchiveFault::BadName},
      {"deeper than 64",
       with("2",
            [](TarBuilder& t) {
              std::string p;
              // 65 folder parts plus the file make the path deeper than the 64 parts allowed.
              for (int i = 0; i < 65; ++i) p += "d/";
              t.pax({{"path", p + "f"}}).file("p", "x");
            }),
       ArchiveFault::BadName},
      {"NUL in a pax name",
       with("2",
            [](TarBuilder& t) {
              // The length argument keeps the embedded NUL, which constructing from a C string
              // would cut off.
              t.pax({{"path", std::string("a\0b", 3)}}).file("p", "x");
            }),
       ArchiveFault::BadName},
      {"absolute pax name",
       with("2",
            [](TarBuilder& t) {
              // Only the pax record makes the name absolute, which shows pax names are checked as
              // strictly as header names.
              t.pax({{"path", "/usr/bin/x"}}).file("harmless", "x");
            }),
       ArchiveFault::BadName},
      {"absolute GNU long name",
       with("2", [](TarBuilder& t) { t.gnu_long_name("/" + std::string(120, 'l')).file("h", "x"); }),
       ArchiveFault::BadName},
      // Entry types
      {"symbolic link", with("2", header({.name = "./lib", .type = '2', .linkname = "/usr/lib"})), ArchiveFault::Link},
      {"hard link", with("2", header({.name = "./copy", .type = '1', .linkname = exe})), ArchiveFault::Link},
      {"GNU long link name",
       with("2",
            [](TarBuilder& t) {
              // A GNU 'K' long-link record is refused as a link on its own, without any entry
              // following it.
              t.entry({.name = "././@LongLink", .type = 'K', .format = TarHeader::Format::Gnu},
                      std::string(120, 'k') + '\0');
            }),
       ArchiveFault::Link},
      {"pax link name",
       with("2",
            [](TarBuilder& t) {
              // The link target arrives only through the pax linkpath record; the entry that
              // follows is a plain file.
              t.pax({{"linkpath", "/etc/passwd"}}).file("p", "x");
            }),
       ArchiveFault::Link},
      {"character device", with("2", header({.name = "./tty", .type = '3'})), ArchiveFault::Special},
      {"block device", with("2", header({.name = "./sda", .type = '4'})), ArchiveFault::Special},
      {"FIFO", with("2", header({.name = "./fifo", .type = '6'})), ArchiveFault::Special},
      {"GNU sparse file", with("2", header({.name = "./sparse", .type = 'S', .format = TarHeader::Format::Gnu})),
       ArchiveFault::Sparse},
      {"pax sparse map",
       with("2",
            [](TarBuilder& t) {
              // The sparse map arrives only in a pax record, so the reader must inspect pax keys
              // to refuse it.
              t.pax({{"GNU.sparse.map", "0,1"}}).file("p", "x");
            }),
       ArchiveFault::Sparse},
      {"contiguous file", with("2", header({.name = "./c", .type = '7'}, "x")), ArchiveFault::UnknownType},
      {"volume label", with("2", header({.name = "label", .type = 'V'})), ArchiveFault::UnknownType},
      // Modes
      {"setuid", with("2", header({.name = "./su", .mode = 04755}, "x")), ArchiveFault::SpecialMode},
      {"setgid", with("2", header({.name = "./sg", .mode = 02755}, "x")), ArchiveFault::SpecialMode},
      {"sticky folder", with("2", header({.name = "./tmp/", .mode = 01777, .type = '5'})), ArchiveFault::SpecialMode},
      {"mode beyond 07777", with("2", header({.name = "./m", .mode_field = std::string("0107777\0", 8)}, "x")),
       ArchiveFault::BadHeader},
      // The same name twice
      {"file twice", with("2", [&](TarBuilder& t) { t.file(exe, "#!/bin/sh\n", 0755); }), ArchiveFault::Duplicate},
      {"file twice, with and without ./", with("2", [](TarBuilder& t) { t.file("resources/app.txt", "x"); }),
       ArchiveFault::Duplicate},
      {"folder twice", with("2", [](TarBuilder& t) { t.folder("resources"); }), ArchiveFault::Duplicate},
      {"file then folder", with("2", [](TarBuilder& t) { t.folder("./vl-engine/"); }), ArchiveFault::Conflict},
      {"file then a name inside it", with("2", [](TarBuilder& t) { t.file("./vl-engine/x", "x"); }),
       ArchiveFault::Conflict},
      {"folder implied then a file", with("2", [](TarBuilder& t) { t.file("./lib/a", "x").file("./lib", "y"); }),
       ArchiveFault::Conflict},
      // The executable
      {"no executable", gzip(TarBuilder().folder("./").file("./other", "x", 0755).finish()),
       ArchiveFault::MissingExecutable},
      {"executable not executable", gzip(TarBuilder().file(std::string(EXECUTABLE), "x", 0644).finish()),
       ArchiveFault::MissingExecutable},
      {"executable only in a folder", gzip(TarBuilder().file("bin/" + std::string(EXECUTABLE), "x", 0755).finish()),
       ArchiveFault::MissingExecutable},
      {"executable as a folder",
       gzip(TarBuilder().folder(std::string(EXECUTABLE)).file(std::string(EXECUTABLE) + "/x", "x", 0755).finish()),
       ArchiveFault::MissingExecutable},
      // Sizes
      {"a file over 4 GiB", with("2", header({.name = "./huge", .size = std::uint64_t{5} << 30})),
       ArchiveFault::TooLarge},
      {"a pax size over 4 GiB",
       with("2",
            [](TarBuilder& t) {
              // The header itself describes an empty file; the pax size record overrides it with 5
              // GiB, which must be caught from the record alone.
              t.pax({{"size", std::to_string(std::uint64_t{5} << 30)}}).file("p", "");
            }),
       ArchiveFault::TooLarge},
      {"base-256 size",
       with("2", header({.name = "./b", .size_field = std::string("\x80\0\0\0\0\0\0\0\0\0\x10\0", 12)})),
       ArchiveFault::BadHeader},
      // Headers
      {"checksum wrong", with("2", header({.name = "./x", .break_checksum = true}, "x")), ArchiveFault::BadHeader},
      {"no ustar magic", with("2", header({.name = "./x", .format = TarHeader::Format::V7}, "x")),
       ArchiveFault::BadHeader},
      {"folder with data", with("2", header({.name = "./d/", .type = '5', .size = 512}, std::string(512, 'd'))),
       ArchiveFault::BadHeader},
      {"a block of garbage", with("2", [](TarBuilder& t) { t.raw(std::string(512, 'g')); }), ArchiveFault::BadHeader},
      // Extended records
      {"pax length wrong", with("2", [](TarBuilder& t) { t.pax_raw("99 path=x\n").file("p", "x"); }),
       ArchiveFault::BadExtendedHeader},
      {"pax record without '='", with("2", [](TarBuilder& t) { t.pax_raw("9 pathx\n\n").file("p", "x"); }),
       ArchiveFault::BadExtendedHeader},
      {"pax key twice",
       with("2",
            [](TarBuilder& t) {
              // The same key twice within one pax header is refused rather than letting either
              // value win.
              t.pax({{"path", "a"}, {"path", "b"}}).file("p", "x");
            }),
       ArchiveFault::BadExtendedHeader},
      {"pax size not a number",
       with("2",
            [](TarBuilder& t) {
              t.pax({{"size", "12x"}}).file("p", "x");
            }),
       ArchiveFault::BadExtendedHeader},
      {"two pax headers",
       with("2",
            [](TarBuilder& t) {
              // Two pax headers in a row with no entry between them.
              t.pax({{"path", "a"}}).pax({{"path", "b"}}).file("p", "x");
            }),
       ArchiveFault::BadExtendedHeader},
      {"pax and GNU names together",
       with("2",
            [](TarBuilder& t) {
              t.pax({{"path", "a"}}).gnu_long_name("b").file("p", "x");
            }),
       ArchiveFault::BadExtendedHeader},
      {"pax header before the end",
       with("2",
            [](TarBuilder& t) {
              // A pax header that nothing follows before the end marker.
              t.pax({{"path", "a"}});
            }),
       ArchiveFault::BadExtendedHeader},
      {"global header with a name",
       with("2",
            [](TarBuilder& t) {
              // A global ('g') header may not carry a path.
              t.pax({{"path", "a"}}, 'g');
            }),
       ArchiveFault::BadExtendedHeader},
      {"GNU long name over 64 KiB",
       with("2", [](TarBuilder& t) { t.gnu_long_name(std::string(70000, 'l')).file("p", "x"); }),
       ArchiveFault::BadExtendedHeader},
      {"GNU long name with bytes after its NUL",
       with("2",
            [](TarBuilder& t) {
              // An 'L' record whose data goes on after its terminating NUL.
              t.entry({.name = "././@LongLink", .type = 'L', .format = TarHeader::Format::Gnu}, std::string("ab\0c", 4))
                  .file("p", "x");
            }),
       ArchiveFault::BadExtendedHeader},
      // The stream
      {"plain tar", good_tar, ArchiveFault::NotGzip},
      {"zlib stream", zlib_stream(good_tar), ArchiveFault::NotGzip},
      {"empty file", "", ArchiveFault::NotGzip},
      {"deflate data damaged", flipped, ArchiveFault::Corrupt},
      {"gzip check value damaged", crc_broken, ArchiveFault::Corrupt},
      {"gzip cut in half", good.substr(0, good.size() / 2), ArchiveFault::Truncated},
      {"gzip without its trailer", good.substr(0, good.size() - 4), ArchiveFault::Truncated},
      {"no end marker", gzip(app_tar("2").body()), ArchiveFault::Truncated},
      {"one zero block", gzip(app_tar("2").finish(1, 0)), ArchiveFault::Truncated},
      {"file data cut", gzip(app_tar("2").body().substr(0, 512 * 2 + 10)), ArchiveFault::Truncated},
      {"bytes after the gzip stream", good + "x", ArchiveFault::TrailingData},
      {"a second gzip member", good + gzip("more"), ArchiveFault::TrailingData},
      {"data after the end marker", gzip(app_tar("2").finish() + "hidden"), ArchiveFault::TrailingData},
      {"an entry after the end marker", gzip(app_tar("2").finish(2, 0) + TarBuilder().file("late", "x").finish()),
       ArchiveFault::TrailingData},
  };
  // ASSERT stops at the first accepted case, because calling result.error() on a success would not
  // be valid.
  for (const Case& c : cases) {
    auto result = list(c.bytes);
    ASSERT_FALSE(result) << c.name << ": accepted";
    EXPECT_EQ(result.error(), c.fault) << c.name;
  }
  // If the unchanged archive were refused, every refusal above would prove nothing.
  ASSERT_TRUE(list(good)) << "the archive the cases start from is valid";
}

TEST(UpdateArchive, CountAndTotalCapsHoldBeforeDataIsRead) {
  ArchiveRules rules{std::string(EXECUTABLE)};
  rules.max_entries = 4;
  const std::string archive = testing::app_archive("2.0.0");  // four entries besides "./"
  // Four entries fit a cap of four and three do not, so the cap is inclusive and the "./" entry is
  // not counted.
  EXPECT_TRUE(list(archive, rules));
  rules.max_entries = 3;
  auto r = list(archive, rules);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ArchiveFault::TooMany);

  rules = ArchiveRules(std::string(EXECUTABLE));
  rules.max_total_bytes = EXECUTABLE_BYTES + SIDECAR_BYTES + RESOURCE_BYTES;  // exactly the three files
  EXPECT_TRUE(list(archive, rules));
  // One byte under the exact sum of the three files is refused.
  rules.max_total_bytes -= 1;
  r = list(archive, rules);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ArchiveFault::TooLarge);
  rules = ArchiveRules(std::string(EXECUTABLE));
  // The per-entry cap one below the largest file is refused with the same TooLarge fault as the
  // total cap.
  rules.max_entry_bytes = std::max({EXECUTABLE_BYTES, SIDECAR_BYTES, RESOURCE_BYTES}) - 1;
  r = list(archive, rules);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ArchiveFault::TooLarge);
}

// Long names in each form a writer uses, and the extended records that carry nothing we apply.
TEST(UpdateArchive, LongNamesAndIgnoredRecords) {
  // At 130 bytes, long_dir is over the 100-byte ustar name field, so it can only travel in a pax
  // or GNU long name.
  const std::string long_dir = "resources/" + std::string(120, 'd');
  const std::string long_file = long_dir + "/" + std::string(130, 'f') + ".txt";
  // At 150 bytes, prefixed_dir fits the ustar prefix field, so the "name" entry below exercises
  // the prefix/name split.
  const std::string prefixed_dir = "resources/" + std::string(140, 'p');
  const std::string archive = with("2", [&](TarBuilder& t) {
    // The global comment, mtime, xattr and uid records carry nothing applied: each pax path
    // replaces the name of the header after it, and the other keys must be accepted and ignored.
    t.pax({{"comment", "0123abcd"}}, 'g')
        .pax({{"path", "./" + long_dir + "/"}, {"mtime", "1700000000.5"}, {"SCHILY.xattr.user.x", "y"}})
        .entry({.name = "./PaxHeaders/trimmed", .type = '5'})
        .pax({{"path", "./" + long_file}, {"uid", "0"}})
        .file("./trimmed-name", "long file data", 0600)
        .gnu_long_name("./" + long_dir + "/gnu-" + std::string(100, 'g'))
        .entry({.name = "./truncated", .mode = 0640, .format = TarHeader::Format::Gnu}, "gnu data")
        .entry({.name = "name", .prefix = prefixed_dir, .mode = 0600}, "split")
        .entry({.name = "./old-regular", .type = '\0'}, "old");
  });
  auto entries = list(archive);
  ASSERT_TRUE(entries) << static_cast<int>(entries.error());
  // app_tar's own entries come first, so the five entries added here are the last five.
  const std::vector<Listed> tail(entries->end() - 5, entries->end());
  // With the four release entries before them, the added entries take listing indices four to
  // eight. The even ones are read and the odd ones skipped, so "long file data" shows as "<skipped
  // 14>" and "split" as "<skipped 5>".
  const std::vector<Listed> expected = {
      {long_dir, EntryKind::Folder, 0644, ""},
      {long_file, EntryKind::File, 0600, "<skipped 14>"},
      {long_dir + "/gnu-" + std::string(100, 'g'), EntryKind::File, 0640, "gnu data"},
      {prefixed_dir + "/name", EntryKind::File, 0600, "<skipped 5>"},
      {"old-regular", EntryKind::File, 0644, "old"},
  };
  EXPECT_EQ(tail, expected);
}

// GNU tar itself, in each of its formats, over a real folder.
TEST(UpdateArchive, ArchivesMadeByGnuTarAreRead) {
  TempDir dir;
  const fs::path app = dir.path() / "app";
  testing::make_app_folder(app, "3.1.4");
  // At 161 bytes the deep path is over the 155-byte prefix field, forcing each format into its own
  // long-name mechanism.
  const std::string deep = "resources/" + std::string(90, 'x') + "/" + std::string(60, 'y');  // 161 bytes
  fs::create_directories(app / deep);
  write_file(app / deep / "z.txt", "deep");
  ::chmod((app / deep / "z.txt").c_str(), 0600);
  for (std::string format : {"gnu", "pax", "ustar", "posix"}) {
    const fs::path out = dir.path() / ("app-" + format + ".tar.gz");
    int status = -1;
    // "-C app ." archives the folder's contents under "./" names, as a release tool would.
    testing::run_program({"tar", "--format=" + format, "-C", app.string(), "-czf", out.string(), "."}, &status);
    // A failure of tar itself stops that format before its archive is read.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << format;
    auto entries = list_file(out, ArchiveRules(std::string(EXECUTABLE)));
    ASSERT_TRUE(entries) << format << ": " << static_cast<int>(entries.error());
    std::map<std::string, std::pair<EntryKind, unsigned>> seen;
    // Keyed by path, so the checks below do not depend on the order in which tar wrote the
    // entries.
    for (const Listed& l : *entries) seen[l.path] = {l.kind, l.mode};
    EXPECT_EQ(seen.size(), 7u) << format;  // two programs, a file, a deep file and three folders
    EXPECT_EQ(seen[std::string(EXECUTABLE)], std::make_pair(EntryKind::File, 0755u)) << format;
    EXPECT_EQ(seen[deep + "/z.txt"], std::make_pair(EntryKind::File, 0600u)) << format;
    // Only the kind is checked for the folder, not its mode.
    EXPECT_EQ(seen["resources"].first, EntryKind::Folder) << format;
  }
}

}  // namespace
}  // namespace vl::fw::updater
