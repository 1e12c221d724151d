// Update signatures against throwaway keys made here: both signature kinds, every way a signature
// text or the file can be wrong, and the downloads folder that keeps only what verified.
#include "vl/fw/updater/signature.hpp"
#include "errors.hpp"
#include "vl/fw/updater/downloads.hpp"
#include "vl/os/fd.hpp"

#include "updater_test_support.hpp"
#include "vl/test/temp_dir.hpp"
#include "vl/test/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vl::fw::updater {
namespace {

namespace fs = std::filesystem;
using testing::base64;
using testing::SignOptions;
using testing::TestKey;
using vl::test::mode_of;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

// Deterministic content: byte i is (i*131+7) xor (i>>9), cut to a char. So i=0 gives 7 and i=1
// gives 138, and a given size always yields the same bytes.
std::string sample(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + 7) ^ (i >> 9));
  return s;
}

// Verifies `content` (written to a file) against `signature`.
std::expected<void, SignatureError> verify(const TempDir& dir, std::string_view content, const UpdateKey& key,
                                           std::string_view signature) {
  // Every call overwrites this one path, so calls within a test reuse the same file.
  const fs::path path = dir.path() / "archive.tar.gz";
  write_file(path, content);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void and
  // this helper returns the result.
  auto fd = os::open_fd(path.c_str(), O_RDONLY);
  EXPECT_TRUE(fd);
  auto result = verify_file(fd->get(), key, signature);
  EXPECT_EQ(read_file(path), content) << "verification never changes the file";
  return result;
}

TEST(UpdateSignature, BothKindsVerifyAndAnyChangeToTheFileIsRefused) {
  TempDir dir;
  TestKey key;
  // The two algorithm labels the test key signs with; both must verify.
  for (std::string algorithm : {"ED", "Ed"}) {
    // The sizes are 0, 1 and (1<<20)|17 = 1048593, since << binds tighter than |.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20 | 17}) {
      const std::string content = sample(size);
      const std::string sig = key.signature(content, SignOptions{.algorithm = algorithm});
      auto ok = verify(dir, content, key.key(), sig);
      EXPECT_TRUE(ok) << algorithm << " " << size;
      // An empty file has no byte to flip, so both the flips and the appended-byte check are
      // skipped for it.
      if (size == 0) continue;
      // First, middle and last byte; for 1048593 bytes these are 0, 524296 and 1048592.
      for (std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
        std::string flipped = content;
        // XOR with 0x20 changes one bit, so the content differs from what was signed in exactly
        // one byte.
        flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
        auto bad = verify(dir, flipped, key.key(), sig);
        ASSERT_FALSE(bad) << algorithm << " flipped at " << at;
        // The signature text is untouched, so the refusal must name the file signature rather than
        // malformed text.
        EXPECT_EQ(bad.error().fault, SignatureFault::FileSignature);
      }
      // One appended byte must fail too, so the check spans the file's whole length.
      auto longer = verify(dir, content + "x", key.key(), sig);
      ASSERT_FALSE(longer);
      EXPECT_EQ(longer.error().fault, SignatureFault::FileSignature);
    }
  }
}

// The signature text itself: each row changes one thing and names the rule that must refuse it
// (none: it must still verify).
TEST(UpdateSignature, EachPartOfTheSignatureTextIsChecked) {
  TempDir dir;
  TestKey key, other;
  const std::string content = sample(70000);
  // The raw four-line text. The rows below edit its lines and then base64-encode it, which is the
  // form verify expects.
  const std::string text = key.signature_text(testing::bytes_of(content));
  // Splits on line feeds and drops anything after the last one. A text that ends in a line feed
  // therefore gives exactly its lines.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
      out.push_back(text.substr(start, lf - start));
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](const std::vector<std::string>& l) {
    std::string s;
    for (const auto& x : l) s += x + "\n";
    return s;
  };
  // Gives the whole text with one line swapped, already base64-encoded.
  auto replace_line = [&](std::size_t index, std::string line) {
    auto l = lines;
    l[index] = std::move(line);
    return base64(join(l));
  };
  // A trusted comment changed after signing, with the rest of the text kept.
  auto altered_trusted = replace_line(2, "trusted comment: timestamp:1700000000\tfile:other.tar.gz\thashed");
  // The other key's signature of the same file, relabelled with our key id.
  std::string relabelled;
  {
    // The other key signs but labels the result with our key id, so the id check passes. The row
    // below expects GlobalSignature, not OtherKey.
    const auto their = other.signature_text(testing::bytes_of(content), SignOptions{.key_id = key.key_id()});
    relabelled = base64(their);
  }
  std::array<std::uint8_t, 8> another_id = key.key_id();
  // Flipping the low bit of the last byte gives an id one bit away from ours.
  another_id[7] ^= 1;

  // Four rows still verify: the as-signed text, a changed untrusted comment, no final line feed
  // and CRLF line ends. A signature line of "ED" plus 71 bytes (73 in all) is malformed, and so is
  // a trusted comment of 8193 characters, one past 8 KiB.
  struct Case {
    std::string name;
    std::string signature;
    std::optional<SignatureFault> fault;
  } cases[] = {
      {"as signed", base64(text), std::nullopt},
      {"another untrusted comment", replace_line(0, "untrusted comment: anything at all"), std::nullopt},
      {"no final line feed", base64(text.substr(0, text.size() - 1)), std::nullopt},
      {"CRLF line ends", base64(lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3] + "\r\n"),
       std::nullopt},
      {"altered trusted comment", altered_trusted, SignatureFault::GlobalSignature},
      {"another key id", key.signature(content, SignOptions{.key_id = another_id}), SignatureFault::OtherKey},
      {"signed by another key", other.signature(content), SignatureFault::OtherKey},
      {"another key under our id", relabelled, SignatureFault::GlobalSignature},
      {"unknown algorithm", key.signature(content, SignOptions{.algorithm = "EX"}), SignatureFault::Algorithm},
      {"untrusted comment without its prefix", replace_line(0, "comment: x"), SignatureFault::Malformed},
      {"trusted comment without its prefix", replace_line(2, "comment: x"), SignatureFault::Malformed},
      {"signature line not base64", replace_line(1, "!!!!"), SignatureFault::Malformed},
      {"signature line one byte short", replace_line(1, base64(std::string("ED") + std::string(71, 'a'))),
       SignatureFault::Malformed},
      {"global signature cut", replace_line(3, lines[3].substr(0, 40)), SignatureFault::Malformed},
      {"a fifth line", base64(text + "extra\n"), SignatureFault::Malformed},
      {"a blank line after", base64(text + "\n"), SignatureFault::Malformed},
      {"not base64", "not base64 at all", SignatureFault::Malformed},
      {"base64 with its padding cut", base64(text).substr(0, base64(text).find('=')), SignatureFault::Malformed},
      {"empty", "", SignatureFault::Malformed},
      {"trusted comment over 8 KiB", key.signature(content, SignOptions{.trusted_comment = std::string(8193, 't')}),
       SignatureFault::Malformed},
  };
  for (const Case& c : cases) {
    auto result = verify(dir, content, key.key(), c.signature);
    if (!c.fault) {
      EXPECT_TRUE(result) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().fault, *c.fault) << c.name;
  }
  // Cut anywhere, the text is refused.
  for (std::size_t cut = 0; cut + 1 < text.size(); cut += 7) {
    auto result = verify(dir, content, key.key(), base64(text.substr(0, cut)));
    EXPECT_FALSE(result) << "cut at " << cut;
  }
}

TEST(UpdateSignature, OnlyARegularFileOfAtMostTheCapIsRead) {
  TempDir dir;
  TestKey key;
  const std::string sig = key.signature("");
  // A directory opened read-only stands where a file is expected and must be refused as not
  // regular.
  auto folder = os::open_fd(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  auto r = verify_file(folder->get(), key.key(), sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, SignatureFault::NotRegular);
  // A sparse file one byte over 2 GiB costs nothing on disk and is refused before it is read.
  const fs::path big = dir.path() / "big";
  write_file(big, "");
  // (2 << 30) + 1 is 2147483649 bytes. truncate extends the empty file to that length without
  // writing any data.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>((std::uint64_t{2} << 30) + 1)), 0);
  auto fd = os::open_fd(big.c_str(), O_RDONLY);
  ASSERT_TRUE(fd);
  r = verify_file(fd->get(), key.key(), sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, SignatureFault::TooLarge);
}

TEST(UpdateKeyText, TheConfiguredFormParsesAndOthersAreRefused) {
  TestKey key;
  auto parsed = parse_update_key(key.config_text());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->key_id, key.key().key_id);
  EXPECT_EQ(parsed->public_key, key.key().public_key);
  EXPECT_EQ(key.config_text().size(), 152u);

  // The committed development key has the same form; nothing signed verifies against it.
  std::ifstream in(VL_DEV_KEY_FILE);
  std::string dev;
  // Only the file's first line is read, and that single line is what parse_update_key gets.
  std::getline(in, dev);
  auto dev_key = parse_update_key(dev);
  ASSERT_TRUE(dev_key) << dev_key.error();
  TempDir dir;
  const std::string content = "anything";
  // Our key signs but labels the signature with the development key's id. The id check therefore
  // passes, and the refusal must come from the global signature.
  auto r = verify(dir, content, *dev_key, key.signature(content, SignOptions{.key_id = dev_key->key_id}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, SignatureFault::GlobalSignature);

  // The rows below vary this 42-byte record ("Ed" plus 40 bytes). "ED" in place of "Ed" and 39
  // bytes in place of 40 are each refused.
  const std::string record = base64(std::string("Ed") + std::string(40, 'k'));
  const std::string refused[] = {
      "",
      "not base64!",
      base64("untrusted comment: x\n"),                                                            // one line
      base64("comment: x\n" + record + "\n"),                                                      // no prefix
      base64("untrusted comment: x\n" + base64(std::string("ED") + std::string(40, 'k')) + "\n"),  // not "Ed"
      base64("untrusted comment: x\n" + base64(std::string("Ed") + std::string(39, 'k')) + "\n"),  // 41 bytes
      base64("untrusted comment: x\n" + record + "\nmore\n"),
  };
  for (const std::string& text : refused) EXPECT_FALSE(parse_update_key(text)) << text;
}

// ---------------------------------------------------------------------------------------------
// The downloads folder

using testing::names_in;

TEST(UpdateDownloads, OnlyAVerifiedDownloadIsKeptAndItIsPrivate) {
  TempDir dir;
  TestKey key;
  ::umask(022);
  // This path does not exist yet. updates_folder creates it and its updates subfolder, both 0700.
  const fs::path data = dir.path() / "share" / "app.kestrava.desktop";
  auto updates = updates_folder(data);
  ASSERT_TRUE(updates) << updates.error().message();
  EXPECT_EQ(*updates, data / "updates");
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(*updates), 0700u);

  // 3 << 20 is 3145728 bytes, delivered below as 48 pieces of 65536.
  const std::string content = sample(3 << 20);
  auto receive = [&](std::string_view bytes) {
    auto file = DownloadFile::create(*updates);
    EXPECT_TRUE(file);
    // Received in pieces, as a transfer delivers it; private from the first byte.
    for (std::size_t at = 0; at < bytes.size(); at += 65536) {
      EXPECT_TRUE(file->append(testing::bytes_of(bytes.substr(at, 65536))));
      // Checked after the first piece only: exactly one name besides the verified one exists by
      // then, and it is already 0600.
      if (at == 0) {
        std::size_t parts = 0;
        for (const std::string& name : names_in(*updates)) {
          if (name == VERIFIED_NAME) continue;
          ++parts;
          EXPECT_EQ(mode_of(*updates / name), 0600u) << name;
        }
        EXPECT_EQ(parts, 1u);
      }
    }
    // Moves the DownloadFile out of the expected, so each block below owns it and its destructor
    // runs at the block's end.
    return std::move(*file);
  };

  // A bad signature: refused, and nothing is left behind.
  {
    auto file = receive(content);
    std::string flipped = content;
    // The signature covers content with one byte changed, so it does not match the bytes received.
    flipped[12345] ^= 1;
    auto r = file.finish(key.key(), key.signature(flipped));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().failure, DownloadFailure::Signature);
    EXPECT_EQ(r.error().message(), SIGNATURE_INVALID);
    EXPECT_TRUE(names_in(*updates).empty());
  }
  // A good one: kept under one name, 0600.
  {
    auto file = receive(content);
    auto r = file.finish(key.key(), key.signature(content));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->path, *updates / VERIFIED_NAME);
    EXPECT_EQ(names_in(*updates), std::vector<std::string>{std::string(VERIFIED_NAME)});
    EXPECT_EQ(mode_of(r->path), 0600u);
    EXPECT_EQ(read_file(r->path), content);
  }
  // A download dropped half way (the transfer failed) leaves nothing but the verified one.
  { auto file = receive(content.substr(0, 100000)); }
  // Dropping the DownloadFile without finish removes its file, while the verified file from the
  // block above stays.
  EXPECT_EQ(names_in(*updates), std::vector<std::string>{std::string(VERIFIED_NAME)});
}

TEST(UpdateDownloads, PastTheCapTheFileGoesAndLaterCallsFail) {
  TempDir dir;
  auto updates = updates_folder(dir.path());
  ASSERT_TRUE(updates);
  // The second argument sets a 1000-byte cap for this file.
  auto file = DownloadFile::create(*updates, 1000);
  ASSERT_TRUE(file);
  // Exactly 1000 bytes is accepted, so the cap is inclusive; the 1001st byte fails.
  EXPECT_TRUE(file->append(testing::bytes_of(std::string(1000, 'a'))));
  auto over = file->append(testing::bytes_of("b"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().failure, DownloadFailure::TooLarge);
  EXPECT_EQ(over.error().message(), "update download failed: the archive is larger than 2 GiB");
  // The over-cap append has already removed the file. From then on append and finish both fail,
  // and nothing reappears.
  EXPECT_TRUE(names_in(*updates).empty());
  EXPECT_FALSE(file->append(testing::bytes_of("c")));
  TestKey key;
  EXPECT_FALSE(file->finish(key.key(), key.signature("")));
  EXPECT_TRUE(names_in(*updates).empty());
}

TEST(UpdateDownloads, TheFolderIsNeverReachedThroughALink) {
  TempDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  ::chmod((dir.path() / "elsewhere").c_str(), 0755);
  fs::create_directories(dir.path() / "data");
  // The updates name is a link to a real folder, and the ELOOP below shows it is not followed.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "data" / "updates");
  auto updates = updates_folder(dir.path() / "data");
  ASSERT_FALSE(updates);
  EXPECT_EQ(updates.error().value(), ELOOP);
  EXPECT_EQ(mode_of(dir.path() / "elsewhere"), 0755u);  // the link's target is untouched
  // DownloadFile::create must not pass through the link either, so its target stays empty.
  EXPECT_FALSE(DownloadFile::create(dir.path() / "data" / "updates"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));

  fs::create_directories(dir.path() / "d3");
  // A regular file standing where the folder belongs is refused as well.
  write_file(dir.path() / "d3" / "updates", "a file");
  EXPECT_FALSE(updates_folder(dir.path() / "d3"));
}

TEST(UpdateDownloads, LeftoversOfKilledDownloadsAreRemovedAndNothingElse) {
  TempDir dir;
  auto updates = updates_folder(dir.path());
  ASSERT_TRUE(updates);
  // A leftover named like a killed download; it must go while the verified file beside it stays.
  write_file(*updates / "download-0011223344556677.part", "partial");
  write_file(*updates / std::string(VERIFIED_NAME), "verified");
  write_file(dir.path() / "outside.part", "x");
  // A link named like a leftover. Removing it must remove only the link, and the outside file
  // keeps its content, as the last check shows.
  fs::create_symlink(dir.path() / "outside.part", *updates / "download-link.part");
  ASSERT_TRUE(remove_partial_downloads(*updates));
  EXPECT_EQ(names_in(*updates), std::vector<std::string>{std::string(VERIFIED_NAME)});
  EXPECT_EQ(read_file(dir.path() / "outside.part"), "x");
}

}  // namespace
}  // namespace vl::fw::updater
