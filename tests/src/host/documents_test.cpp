// The documents folder on a real file system: names made safe, saves that never cost the previous
// copy, listings that only ever read regular UTF-8 files, the roster's condensed entries.
#include "vl/host/documents.hpp"
#include "vl/host/commands.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/test/full_disk.hpp"

#include "host_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace vl::host::testing {
namespace {

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

std::size_t scalar_count(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TEST(SanitizeFileName, KeepsLettersAndNumbersOfEveryScript) {
  struct Case {
    std::string name;
    std::string stem;
  } cases[] = {
      {"", "chart"},
      {"...", "chart"},
      {" . ", "chart"},
      {". .", " "},  // spaces go before dots, so the one between them stays
      {". a .", " a "},
      {"../secret", "_secret"},
      {"a/b:c", "a_b_c"},
      {"  My Chart  ", "My Chart"},
      {"a..b", "a..b"},
      {"-_x_-", "-_x_-"},
      {"tab\there", "tab_here"},
      {"line\nbreak\r", "line_break_"},
      {"a\xC2\xA0"
       "b",
       "a_b"},  // no-break space: white space, not a space
      {"Ren\xC3\xA9"
       "e \xC3\x9Cnal",
       "Ren\xC3\xA9"
       "e \xC3\x9Cnal"},  // precomposed letters
      {"Rene\xCC\x81"
       "e",
       "Rene_e"},  // a combining acute is no letter
      {"\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE",
       "\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE"},                            // Devanagari vowel sign: alphabetic
      {"\xE6\x9D\xB1\xE4\xBA\xAC 2024", "\xE6\x9D\xB1\xE4\xBA\xAC 2024"},  // Han, and digits
      {"\xD9\xA3\xD9\xA4", "\xD9\xA3\xD9\xA4"},                            // Arabic-Indic digits (Nd)
      {"\xE2\x85\xAB", "\xE2\x85\xAB"},                                    // Roman numeral twelve (Nl)
      {"\xC2\xBD\xC2\xB2", "\xC2\xBD\xC2\xB2"},                            // one half, superscript two (No)
      {"\xF0\x9F\x98\x80!", "__"},                                         // an emoji and punctuation
      {"a\xFF"
       "b\xE2\x82"
       "c",
       "a_b_c"},  // bytes that are not UTF-8
      {"100%", "100_"},
      {"a\0b", "a_b"},
  };
  cases[std::size(cases) - 1].name = std::string("a\0b", 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_file_name(c.name), c.stem);
  }
}

TEST(SanitizeFileName, CutsByCharactersThenByBytes) {
  // 200 ASCII characters keep 120; nothing is trimmed after the cut, so a space there stays.
  EXPECT_EQ(sanitize_file_name(repeat("a", 200)), repeat("a", 120));
  EXPECT_EQ(sanitize_file_name(repeat("a", 119) + " tail"), repeat("a", 119) + " ");
  // Characters, not bytes: 120 two-byte letters are all kept (240 bytes).
  EXPECT_EQ(sanitize_file_name(repeat("\xC3\xA9", 130)), repeat("\xC3\xA9", 120));
  // Three-byte letters: 246 bytes hold 82 of them.
  const std::string deva = "\xE0\xA4\x95";  // KA
  EXPECT_EQ(sanitize_file_name(repeat(deva, 120)), repeat(deva, 82));
  // Four-byte letters never split: 61 of them (244 bytes), and one ASCII letter before them fits.
  const std::string script_a = "\xF0\x9D\x92\x9C";  // MATHEMATICAL SCRIPT CAPITAL A
  EXPECT_EQ(sanitize_file_name(repeat(script_a, 100)), repeat(script_a, 61));
  EXPECT_EQ(sanitize_file_name("b" + repeat(script_a, 100)), "b" + repeat(script_a, 61));
  for (const std::string& long_name : {repeat(deva, 300), repeat(script_a, 300), repeat("x", 300)}) {
    std::string stem = sanitize_file_name(long_name);
    EXPECT_LE(stem.size(), STEM_MAX_BYTES);
    EXPECT_LE(scalar_count(stem), STEM_MAX_CHARS);
    EXPECT_LE(stem.size() + std::string_view(".json.tmp").size(), 255u);
  }
}

class Documents : public HostFixture {};

TEST_F(Documents, SaveBackupAndDeleteCycles) {
  const fs::path file = charts() / "Client A.json";
  const fs::path bak = charts() / "Client A.json.bak";
  const fs::path tmp = charts() / "Client A.json.tmp";
  // Each step: the command, and what the three files hold afterwards.
  enum class Op { Save, Delete };
  struct Step {
    Op op;
    std::string content;
    std::string answer;
    std::optional<std::string> file, bak;
  } steps[] = {
      {Op::Save, "{\"v\":1}", quoted_path(file), "{\"v\":1}", std::nullopt},  // the first save makes no backup
      {Op::Save, "{\"v\":2}", quoted_path(file), "{\"v\":2}", "{\"v\":1}"},
      {Op::Save, "", quoted_path(file), "", "{\"v\":2}"},  // the page's text as it is, even empty
      {Op::Save, "not json at all", quoted_path(file), "not json at all", ""},
      {Op::Delete, "", "true", std::nullopt, std::nullopt},
      {Op::Delete, "", "false", std::nullopt, std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.answer + " " + s.content);
    std::string answer = s.op == Op::Save ? value_of(save_chart_file("  Client A  ", s.content))
                                          : value_of(delete_chart_file("Client A"));
    EXPECT_EQ(answer, s.answer);
    EXPECT_EQ(content_of(file), s.file);
    EXPECT_EQ(content_of(bak), s.bak);
    EXPECT_FALSE(exists_no_follow(tmp));
  }
  // Any one companion left is enough for a delete to count.
  for (const fs::path& only : {bak, tmp}) {
    write_file(only, "left");
    EXPECT_EQ(value_of(delete_chart_file("Client A")), "true");
    EXPECT_FALSE(exists_no_follow(only));
  }
  // Sessions go to their own folder, by the same rules.
  EXPECT_EQ(value_of(save_session_file("../s", "x")), quoted_path(sessions() / "_s.json"));
  EXPECT_EQ(read_file(sessions() / "_s.json"), "x");
  EXPECT_EQ(value_of(delete_chart_file("../s")), "false");
  EXPECT_EQ(value_of(delete_session_file("../s")), "true");
}

TEST_F(Documents, SavedFilesKeepTheUmaskAndBackupsTheirMode) {
  ::umask(077);
  ASSERT_NE(value_of(save_chart_file("m", "1")), "null");
  EXPECT_EQ(mode_of(charts() / "m.json"), 0600u);
  ::umask(022);
  ::chmod((charts() / "m.json").c_str(), 0640);
  ASSERT_NE(value_of(save_chart_file("m", "2")), "null");
  EXPECT_EQ(mode_of(charts() / "m.json.bak"), 0640u);
  EXPECT_EQ(mode_of(charts() / "m.json"), 0644u);
}

TEST_F(Documents, LongNamesOfAnyScriptCanBeSaved) {
  for (const std::string& piece : {std::string("\xE0\xA4\x95"), std::string("\xF0\x9D\x92\x9C"), std::string("w")}) {
    std::string name = repeat(piece, 200);
    std::string stem = sanitize_file_name(name);
    SCOPED_TRACE(stem.size());
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(value_of(save_chart_file(name, "x")), quoted_path(charts() / (stem + ".json")));
    EXPECT_EQ(read_file(charts() / (stem + ".json.bak")), "x");
    EXPECT_EQ(value_of(delete_chart_file(name)), "true");
  }
}

TEST_F(Documents, WhatStandsInAFilesPlaceIsNeverWrittenThrough) {
  write_file(scratch() / "victim", "untouched");
  struct Case {
    const char* name;
    fs::path planted;
    enum { Link, Folder, Fifo } kind;
    bool saved;
  } cases[] = {
      // A link at the staging name: refused, left alone, nothing saved.
      {"a", charts() / "a.json.tmp", Case::Link, false},
      // A link at the backup name: no backup, the save goes on.
      {"b", charts() / "b.json.bak", Case::Link, true},
      // A link in the target's place: replaced by the file, its target neither read nor written.
      {"c", charts() / "c.json", Case::Link, true},
      // A FIFO in the target's place: never opened for the backup (that would hang), replaced.
      {"d", charts() / "d.json", Case::Fifo, true},
      // A folder named like the file: the rename fails, no staging file stays, the folder stays.
      {"e", charts() / "e.json", Case::Folder, false},
  };
  value_of(save_chart_file("prime", ""));  // makes the folders
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == Case::Link) fs::create_symlink(scratch() / "victim", c.planted);
    if (c.kind == Case::Folder) {
      fs::create_directory(c.planted);
      write_file(c.planted / "inside", "kept");
    }
    if (c.kind == Case::Fifo) {
      ASSERT_EQ(::mkfifo(c.planted.c_str(), 0600), 0);
    }
    std::string answer = value_of(save_chart_file(c.name, "new"));
    const fs::path target = charts() / (std::string(c.name) + ".json");
    EXPECT_EQ(answer, c.saved ? quoted_path(target) : "null");
    EXPECT_EQ(read_file(scratch() / "victim"), "untouched");
    if (c.saved) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      EXPECT_EQ(read_file(target), "new");
    }
    if (c.kind == Case::Link && c.planted != target) {
      EXPECT_TRUE(fs::is_symlink(c.planted));
    }
    EXPECT_FALSE(exists_no_follow(charts() / (std::string(c.name) + ".json.bak")) && c.name != std::string("b"));
    if (c.kind == Case::Folder) {
      EXPECT_EQ(read_file(c.planted / "inside"), "kept");
      EXPECT_EQ(value_of(delete_chart_file(c.name)), "false") << "only names are removed";
      EXPECT_TRUE(fs::is_directory(c.planted));
    }
    if (std::string(c.name) != "a") {
      EXPECT_FALSE(exists_no_follow(charts() / (std::string(c.name) + ".json.tmp")));
    }
  }
}

TEST_F(Documents, AFullDiskCostsNeitherTheFileNorItsBackup) {
  ASSERT_NE(value_of(save_chart_file("full", "first")), "null");
  ASSERT_NE(value_of(save_chart_file("full", "second")), "null");
  const std::string answer = [&] {
    test::FullDisk full(4096);
    EXPECT_TRUE(full.active());
    return value_of(save_chart_file("full", std::string(64 * 1024, 'x')));
  }();
  EXPECT_EQ(answer, "null");
  EXPECT_EQ(read_file(charts() / "full.json"), "second");
  EXPECT_EQ(read_file(charts() / "full.json.bak"), "first");
  EXPECT_FALSE(exists_no_follow(charts() / "full.json.tmp"));
}

std::vector<std::string> texts_of(const std::string& answer) {
  auto doc = json::read_json(answer);
  EXPECT_TRUE(doc && doc->is_array()) << answer;
  std::vector<std::string> texts;
  if (!doc) return texts;
  for (const json::Value& v : doc->items()) texts.emplace_back(v.as_string());
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST_F(Documents, ListingsReadOnlyRegularUtf8JsonFiles) {
  value_of(save_chart_file("prime", ""));
  fs::remove(charts() / "prime.json");
  write_file(scratch() / "outside", "outside");
  write_file(charts() / "a.json", "A");
  write_file(charts() / "..json", "dot-dot");  // its extension is "json"
  write_file(charts() / "\xFF\xFE.json", "name not UTF-8");
  write_file(charts() / "b.JSON", "upper");
  write_file(charts() / "c.json.bak", "bak");
  write_file(charts() / "c.json.tmp", "tmp");
  write_file(charts() / ".json", "dot only");
  write_file(charts() / "x.jsonx", "jsonx");
  write_file(charts() / "json", "no dot");
  write_file(charts() / "bad.json", "\xC3(");
  fs::create_directory(charts() / "d.json");
  ASSERT_EQ(::mkfifo((charts() / "f.json").c_str(), 0600), 0);
  // Links: followed to a regular file wherever it lies, never to anything else, and never waited
  // on (a FIFO opened for reading would wait for a writer, /dev/zero would never end).
  fs::create_symlink(scratch() / "outside", charts() / "l.json");
  fs::create_symlink(charts() / "a.json", charts() / "same.json");
  fs::create_symlink("/dev/zero", charts() / "z.json");
  ASSERT_EQ(::mkfifo((scratch() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(scratch() / "fifo", charts() / "lf.json");
  fs::create_directory(scratch() / "folder");
  fs::create_symlink(scratch() / "folder", charts() / "ld.json");
  fs::create_symlink(scratch() / "nothing", charts() / "dangling.json");
  fs::create_symlink(charts() / "loop.json", charts() / "loop.json");
  {
    // Past the size bound (sparse, so it costs no disk), through a link as in the folder.
    std::ofstream huge(scratch() / "huge");
    fs::resize_file(scratch() / "huge", DOCUMENT_MAX_BYTES + 1);
  }
  fs::create_symlink(scratch() / "huge", charts() / "huge.json");
  EXPECT_EQ(texts_of(value_of(list_chart_files())),
            (std::vector<std::string>{"A", "A", "dot-dot", "name not UTF-8", "outside"}));
  EXPECT_EQ(texts_of(value_of(list_chart_roster_files())),
            (std::vector<std::string>{"A", "A", "dot-dot", "name not UTF-8", "outside"}));
  EXPECT_EQ(value_of(list_session_files()), "[]");
  write_file(sessions() / "s.json", "\"quoted\"\n\\");
  EXPECT_EQ(value_of(list_session_files()), R"(["\"quoted\"\n\\"])");
}

// Whether `json` is the JSON string of `zeros` zero bytes followed by `plain` x's, spelled out.
bool is_zeros_then_plain(std::string_view json, std::size_t zeros, std::size_t plain) {
  if (json.size() != 2 + 6 * zeros + plain || !json.starts_with('"') || !json.ends_with('"')) return false;
  for (std::size_t i = 0; i < zeros; ++i) {
    if (json.substr(1 + 6 * i, 6) != "\\u0000") return false;
  }
  return json.find_first_not_of('x', 1 + 6 * zeros) == json.size() - 1;
}

TEST_F(Documents, AListingsAnswerTakesAtMostItsBudgetBracketsAndCommasIncluded) {
#if defined(__SANITIZE_THREAD__)
  // Nothing of a listing is threaded, and its instrumented writes of an answer of 256 MiB take
  // minutes under ThreadSanitizer.
  GTEST_SKIP() << "single-threaded writes of 512 MiB, which ThreadSanitizer slows past minutes";
#endif
  value_of(save_chart_file("a", "a"));
  // The big file's place in the folder's order, which decides which of the two a full listing keeps.
  const fs::path big = charts() / "big.json";
  write_file(big, "b");
  const std::string order = value_of(list_chart_files());
  ASSERT_TRUE(order == R"(["a","b"])" || order == R"(["b","a"])") << order;
  const bool a_first = order == R"(["a","b"])";
  // Zeros (a hole: no disk used), six bytes each in the answer, then plain bytes: `["a",` and `]`
  // with the big text's JSON string take the budget exactly, or one byte more.
  const std::size_t zeros = std::size_t{40} << 20;
  const std::size_t exact = LISTING_MAX_ANSWER_BYTES - std::string_view(R"(["a",""])").size() - 6 * zeros;
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over ? "one byte over" : "exactly the budget");
    const std::size_t plain = exact + (over ? 1 : 0);
    write_file(big, "");
    fs::resize_file(big, zeros);
    {
      std::ofstream out(big, std::ios::binary | std::ios::app);
      out << std::string(plain, 'x');
      ASSERT_TRUE(out.good());
    }
    const fw::Answer listed = list_chart_files();  // not copied: the answer is as large as the budget
    ASSERT_TRUE(listed.ok);
    const std::string& answer = listed.json;
    EXPECT_LE(answer.size(), LISTING_MAX_ANSWER_BYTES);
    // Within the budget both are listed; one byte over, the first in the folder's order is kept and
    // the other passed over.
    std::string_view head = a_first ? R"(["a",)" : "[";
    std::string_view tail = a_first ? "]" : R"(,"a"])";
    if (over) {
      if (a_first) {
        EXPECT_EQ(answer, R"(["a"])");
        continue;
      }
      tail = "]";
    }
    ASSERT_TRUE(answer.starts_with(head) && answer.ends_with(tail)) << answer.substr(0, 40);
    EXPECT_TRUE(is_zeros_then_plain(
        std::string_view(answer).substr(head.size(), answer.size() - head.size() - tail.size()), zeros, plain));
    EXPECT_EQ(answer.size() == LISTING_MAX_ANSWER_BYTES, !over) << answer.size();
  }
}

TEST_F(Documents, RosterCondensesWhatItCanAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string entry;  // empty: the text itself
  } cases[] = {
      {R"({"meta":{"schemaVersion":2,"b":1,"a":0},"input":{},"chart":[1,2,3]})",
       R"({"input":{},"meta":{"a":0,"b":1,"schemaVersion":2},"rosterStub":true})"},
      {R"( [ {"z":{"y":1,"x":2}}, {"schemaVersion":1.5} ] )",
       R"({"input":{"z":{"x":2,"y":1}},"meta":{"schemaVersion":1.5},"rosterStub":true})"},
      {R"({"input":{},"meta":{"schemaVersion":-1},"rosterStub":false})",
       R"({"input":{},"meta":{"schemaVersion":-1},"rosterStub":true})"},
      {R"({"input":{},"meta":{"schemaVersion":"1"}})", ""},
      {R"({"input":[],"meta":{"schemaVersion":1}})", ""},
      {R"({"input":{},"meta":[1]})", ""},
      {R"({"input":{},"meta":{"version":1}})", ""},
      {R"({"input":{},"meta":{"schemaVersion":null}})", ""},
      {R"({"input":{}})", ""},
      {R"({"meta":{"schemaVersion":1}})", ""},
      {R"({"input":{},"input":{},"meta":{"schemaVersion":1}})", ""},
      {R"({"input":{"a":1,"a":2},"meta":{"schemaVersion":1}})", ""},
      {R"({"input":{},"meta":{"schemaVersion":1}} x)", ""},
      {R"({"input":{},"meta":{"schemaVersion":1}}{})", ""},
      {"\xEF\xBB\xBF{\"input\":{},\"meta\":{\"schemaVersion\":1}}", ""},
      {R"([{}, {"schemaVersion":1}, 3])", ""},
      {R"([{}])", ""},
      {R"("text")", ""},
      {"", ""},
  };
  value_of(save_chart_file("prime", ""));
  fs::remove(charts() / "prime.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(roster_entry(c.text), c.entry.empty() ? c.text : c.entry);
    write_file(charts() / "one.json", c.text);
    std::string expected;
    ASSERT_TRUE(json::append_json_string(expected, c.entry.empty() ? c.text : c.entry));
    EXPECT_EQ(value_of(list_chart_roster_files()), "[" + expected + "]");
  }
}

TEST_F(Documents, PathsAndTheOpener) {
  EXPECT_EQ(value_of(vl_paths()), "{\"root\":" + quoted_path(root()) + ",\"charts\":" + quoted_path(charts()) +
                                      ",\"reports\":" + quoted_path(root() / "Reports") + "}");
  for (const char* folder : {"Charts", "Reports", "ClientSessions"}) EXPECT_TRUE(fs::is_directory(root() / folder));

  struct Case {
    std::optional<std::string> sub;
    fs::path opened;
  } cases[] = {
      {"charts", charts()}, {"reports", root() / "Reports"}, {"sessions", sessions()},
      {"Charts", root()},   {std::nullopt, root()},          {"", root()},
      {"../..", root()},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    SystemOpener opener = [&](std::string_view path) {
      calls.emplace_back(path);
      return true;
    };
    EXPECT_EQ(value_of(open_vl_folder_with(c.sub, opener)), "true");
    EXPECT_EQ(calls, std::vector<std::string>{c.opened.string()});
  }
  EXPECT_EQ(value_of(open_vl_folder_with("charts", [](std::string_view) { return false; })), "false");
  EXPECT_EQ(value_of(open_vl_folder_with("charts", SystemOpener{})), "false");
}

TEST_F(Documents, AnUnusableRootFailsEachCommandInItsOwnWay) {
  fs::create_directories(root().parent_path());
  write_file(root(), "a file where the folder belongs");
  EXPECT_EQ(value_of(vl_paths()), "{\"root\":" + quoted_path(root()) + ",\"charts\":" + quoted_path(charts()) +
                                      ",\"reports\":" + quoted_path(root() / "Reports") + "}");
  EXPECT_EQ(value_of(save_chart_file("x", "1")), "null");
  EXPECT_EQ(value_of(save_session_file("x", "1")), "null");
  EXPECT_EQ(value_of(delete_chart_file("x")), "false");
  EXPECT_EQ(value_of(list_chart_files()), "[]");
  EXPECT_EQ(value_of(list_chart_roster_files()), "[]");
  EXPECT_EQ(read_file(root()), "a file where the folder belongs");
}

TEST_F(Documents, AHomeThatIsNotUtf8IsAnsweredWithReplacementCharacters) {
  use_home(scratch() / "h\xE9me");
  const std::string shown = (scratch() / "h\xEF\xBF\xBDme").string();
  EXPECT_EQ(value_of(vl_paths()), "{\"root\":\"" + shown + "/Documents/Veloran Kestrava\",\"charts\":\"" + shown +
                                      "/Documents/Veloran Kestrava/Charts\",\"reports\":\"" + shown +
                                      "/Documents/Veloran Kestrava/Reports\"}");
  EXPECT_EQ(value_of(save_chart_file("n", "1")), "\"" + shown + "/Documents/Veloran Kestrava/Charts/n.json\"");
  EXPECT_EQ(read_file(charts() / "n.json"), "1");
  EXPECT_EQ(value_of(list_chart_files()), R"(["1"])");
  std::string opened;
  value_of(open_vl_folder_with(std::nullopt, [&](std::string_view p) {
    opened = p;
    return true;
  }));
  EXPECT_EQ(opened, root().string()) << "the opener gets the real bytes";
}

}  // namespace
}  // namespace vl::host::testing
