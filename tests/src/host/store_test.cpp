// The key-value store on a real file system: exact bytes and modes, every road of the older
// store's migration, damaged files that are never written over, and a client data key that is
// never replaced while one may be stored.
#include "store.hpp"
#include "vl/host/commands.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/test/full_disk.hpp"

#include "host_fixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace vl::host::testing {
namespace {

// String copies of the three key constants the cases treat as allowed, so they concatenate and
// compare as std::string below.
const std::string SESSION(SESSION_KEY);
const std::string DATA_KEY(CLIENT_DATA_KEY);
const std::string AI(KESTRAVA_AI_KEY);

// Each test gets a fresh scratch home from HostFixture and one StoreState, which every helper
// passes to the commands, so calls within a test share it.
class Store : public HostFixture {
protected:
  // Answers are compared as JSON text: "true" or "false" for a set, "null" or a quoted string for
  // a get; value_of fails the test if a get or set ever answers an error.
  std::string get(const std::string& key) { return value_of(vl_store_get(m_store, key)); }
  std::string set(const std::string& key, const std::string& value) {
    return value_of(vl_store_set(m_store, key, crypto::SecretBytes::from_text(value)));
  }
  // Delete is the one command that answers errors, so instead of value_of it folds both outcomes
  // into one string, prefixing errors with "error: " so a case can expect either with a single
  // comparison.
  std::string del(const std::string& key) {
    auto answer = vl_store_delete(m_store, key);
    return answer.ok ? answer.json : "error: " + answer.json;
  }
  // Answers the client data key as a quoted JSON string, or "null" when the store cannot be read
  // or written.
  std::string secret() { return value_of(vl_secret_get_or_create(m_store)); }

  // Creates the parent folders first, so a case can plant a legacy file before the state folder
  // exists.
  void put(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    write_file(path, content);
  }
  // The file as a JSON value's compact text (none when absent), so cases compare contents.
  std::optional<std::string> json_of(const fs::path& path) {
    // Parsing and re-encoding makes a pretty file written by the store equal to a compact
    // expectation, e.g. the two-space indented session store compares equal to
    // {"vl-astrologer-session":"S"}; a file that does not parse comes back as "unreadable: " plus
    // its bytes, so a mismatch shows what was there.
    auto content = content_of(path);
    if (!content) return std::nullopt;
    auto doc = json::read_json(*content);
    if (!doc) return "unreadable: " + *content;
    return json::encode_json_value(*doc).value();
  }

  // Shared by all helpers; TheLockMakesOneKeyForCallsAtOnce uses it from eight threads at once.
  StoreState m_store;
};

// With umask 022 a plain create would give 0755 and 0644, so seeing 0700 and 0600 shows the store
// sets the modes itself.
TEST_F(Store, ExactBytesAndModes) {
  ::umask(022);
  EXPECT_EQ(set(SESSION, "s1"), "true");
  EXPECT_EQ(mode_of(state()), 0700u);
  EXPECT_EQ(mode_of(secure_store()), 0600u);
  EXPECT_EQ(read_file(secure_store()), "{\n  \"vl-astrologer-session\": \"s1\"\n}");
  // The write goes through this temporary name, which must be gone once the set has answered.
  EXPECT_FALSE(exists_no_follow(state() / "secure-store.json.tmp"));

  // Members the store holds beyond ours stay, in byte order, pretty at every depth.
  write_file(secure_store(),
             R"({"z":{"b":[],"a":[1,-2,2.5,{},"\u0001\""]},"other":null,"vl-astrologer-session":"s1"})");
  EXPECT_EQ(set(DATA_KEY, "k\u00e9y"), "true");
  EXPECT_EQ(read_file(secure_store()),
            "{\n"
            "  \"other\": null,\n"
            "  \"vl-astrologer-session\": \"s1\",\n"
            "  \"vl-client-data-key\": \"k\u00e9y\",\n"
            "  \"z\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      -2,\n"
            "      2.5,\n"
            "      {},\n"
            "      \"\\u0001\\\"\"\n"
            "    ],\n"
            "    \"b\": []\n"
            "  }\n"
            "}");
  EXPECT_EQ(get(DATA_KEY), "\"k\u00e9y\"");

  // An older, looser folder and file are tightened by the next write.
  ::chmod(state().c_str(), 0755);
  ::chmod(secure_store().c_str(), 0644);
  // Both were loosened just above; a set of any allowed key restores 0700 and 0600.
  EXPECT_EQ(set(AI, "a"), "true");
  EXPECT_EQ(mode_of(state()), 0700u);
  EXPECT_EQ(mode_of(secure_store()), 0600u);
}

TEST_F(Store, KeysAndValuesRefusedBeforeTheDiskIsTouched) {
  // Case, a trailing space and the empty key are all refused; the check on root() shows a refused
  // key never even creates the documents folder.
  for (const char* key : {"other", "VL-ASTROLOGER-SESSION", "vl-astrologer-session ", ""}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(get(key), "null");
    EXPECT_EQ(set(key, "v"), "false");
    EXPECT_FALSE(exists_no_follow(root())) << "nothing resolved, nothing created";
  }
  EXPECT_EQ(set(SESSION, ""), "false");
  EXPECT_FALSE(exists_no_follow(root()));
  // Unlike get and set, delete answers a refused key with an error rather than false.
  EXPECT_EQ(del("other"), R"(error: "Secure storage key is not allowed")");

  // An empty value runs no migration either: a legacy value stays where it is.
  put(legacy_store(), R"({"vl-astrologer-session":"L"})");
  // The empty value is refused before the legacy file is read, so the legacy session stays and no
  // secure store appears.
  EXPECT_EQ(set(SESSION, ""), "false");
  EXPECT_EQ(json_of(legacy_store()), R"({"vl-astrologer-session":"L"})");
  EXPECT_FALSE(exists_no_follow(secure_store()));
}

// One road of the older store's migration: the three files before, one command, its answer and
// the three files after (as compact JSON; none when absent).
struct MigrationCase {
  // Each optional file holds compact JSON, and none means the file is absent; value is used only
  // by Set, and answer is the text as the helpers return it.
  const char* name;
  std::optional<std::string> secure, legacy, leftover;
  enum { Get, Set, Delete } op;
  std::string key, value;
  std::string answer;
  std::optional<std::string> secure_after, legacy_after, leftover_after;
};

TEST_F(Store, EveryRoadOfTheMigration) {
  using C = MigrationCase;
  const std::optional<std::string> none;
  // Read a case as before, command, after: in the first, the legacy store holds the session "L"
  // and "x":1, a get answers "L", the session moves into the secure store and the legacy file
  // keeps only {"x":1}; a legacy file left with no members is deleted.
  const MigrationCase cases[] = {
      {"moves an allowed key, keeps the rest", none, R"({"vl-astrologer-session":"L","x":1})", none, C::Get, SESSION,
       "", "\"L\"", R"({"vl-astrologer-session":"L"})", R"({"x":1})", none},
      {"a store of allowed keys only is deleted", none, R"({"vl-astrologer-session":"L","vl-kestrava-ai":"A"})", none,
       C::Get, AI, "", "\"A\"", R"({"vl-astrologer-session":"L","vl-kestrava-ai":"A"})", none, none},
      {"the secure value wins", R"({"vl-astrologer-session":"S"})", R"({"vl-astrologer-session":"L"})", none, C::Get,
       SESSION, "", "\"S\"", R"({"vl-astrologer-session":"S"})", none, none},
      {"the leftover is a source", none, none, R"({"vl-client-data-key":"T"})", C::Get, DATA_KEY, "", "\"T\"",
       R"({"vl-client-data-key":"T"})", none, none},
      {"the store before the leftover", none, R"({"vl-astrologer-session":"L"})",
       R"({"vl-astrologer-session":"T","vl-kestrava-ai":"A","y":2})", C::Get, SESSION, "", "\"L\"",
       R"({"vl-astrologer-session":"L","vl-kestrava-ai":"A"})", none, none},
      {"a leftover without allowed keys is deleted", none, R"({"x":1})", R"({"y":2})", C::Get, SESSION, "", "null",
       none, R"({"x":1})", none},
      {"only exact keys move", none, R"({"VL-ASTROLOGER-SESSION":"L","vl-astrologer-session2":"M"})", none, C::Get,
       SESSION, "", "null", none, R"({"VL-ASTROLOGER-SESSION":"L","vl-astrologer-session2":"M"})", none},
      {"a set migrates after writing", none, R"({"vl-kestrava-ai":"A"})", none, C::Set, SESSION, "S", "true",
       R"({"vl-astrologer-session":"S","vl-kestrava-ai":"A"})", none, none},
      {"a set's own value wins over the legacy one", none, R"({"vl-astrologer-session":"L"})", none, C::Set, SESSION,
       "S", "true", R"({"vl-astrologer-session":"S"})", none, none},
      // A value this system never wrote blocks every get and set (the set's own write stays).
      {"a number blocks a get", none, R"({"vl-astrologer-session":5,"vl-kestrava-ai":"A"})", none, C::Get, AI, "",
       "null", none, R"({"vl-astrologer-session":5,"vl-kestrava-ai":"A"})", none},
      {"an empty text blocks a set", none, R"({"vl-astrologer-session":""})", none, C::Set, AI, "A", "false",
       R"({"vl-kestrava-ai":"A"})", R"({"vl-astrologer-session":""})", none},
      {"a null in the leftover blocks", none, none, R"({"vl-client-data-key":null})", C::Get, DATA_KEY, "", "null",
       none, none, R"({"vl-client-data-key":null})"},
      {"... until a delete repairs it", none, R"({"vl-astrologer-session":5,"vl-kestrava-ai":"A"})", none, C::Delete,
       SESSION, "", "true", R"({"vl-kestrava-ai":"A"})", none, none},
      {"a delete from the leftover", R"({"vl-kestrava-ai":"A"})", none, R"({"vl-client-data-key":"T","y":2})",
       C::Delete, DATA_KEY, "", "true", R"({"vl-kestrava-ai":"A"})", none, none},
      {"a delete from every file", R"({"vl-kestrava-ai":"S"})", R"({"vl-kestrava-ai":"L","x":1})",
       R"({"vl-kestrava-ai":"T"})", C::Delete, AI, "", "true", "{}", R"({"x":1})", none},
      {"a delete of a non-text member", R"({"vl-kestrava-ai":[1]})", none, none, C::Delete, AI, "", "true", "{}", none,
       none},
      {"a delete that finds nothing", R"({"vl-kestrava-ai":"S"})", R"({"x":1})", none, C::Delete, SESSION, "", "false",
       R"({"vl-kestrava-ai":"S"})", R"({"x":1})", none},
      {"a delete with no file at all", none, none, none, C::Delete, SESSION, "", "false", none, none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty state folder, so no file survives from the case before.
    fs::remove_all(state());
    if (c.secure) put(secure_store(), *c.secure);
    if (c.legacy) put(legacy_store(), *c.legacy);
    if (c.leftover) put(legacy_leftover(), *c.leftover);
    // Dispatches on op; only Set uses c.value.
    std::string answer = c.op == C::Get ? get(c.key) : c.op == C::Set ? set(c.key, c.value) : del(c.key);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(json_of(secure_store()), c.secure_after);
    EXPECT_EQ(json_of(legacy_store()), c.legacy_after);
    EXPECT_EQ(json_of(legacy_leftover()), c.leftover_after);
    // The migration may use this temporary name, but it must never be left behind.
    EXPECT_FALSE(exists_no_follow(state() / "store.json.migrating"));
    // Inputs are written compact, so an untouched legacy file compares equal and skips the mode
    // check; only a file the migration rewrote must be 0600.
    if (c.legacy_after && c.legacy_after != c.legacy) {
      EXPECT_EQ(mode_of(legacy_store()), 0600u) << "a rewritten older store is owner-only";
    }
  }
  // The repaired store lets everything through again.
  EXPECT_EQ(set(SESSION, "again"), "true");
  // The last case leaves no files, so this set and get run on a store built from nothing.
  EXPECT_EQ(get(SESSION), "\"again\"");
}

// Files a store cannot be read from: each is kept exactly as it is, whatever the command.
enum class Damage { NotJson, Array, Duplicate, ByteOrderMark, NotUtf8, TooLong, Fifo, LinkToFile, Folder };

// Each kind makes a store the commands must refuse: TooLong's value alone is STORE_MAX_BYTES long,
// so with its wrapper the file exceeds the limit; LinkToFile points at a valid store elsewhere, so
// the refusal comes from the link, not the content; Fifo and Folder are not regular files.
void plant(const fs::path& path, Damage damage, const fs::path& elsewhere) {
  fs::create_directories(path.parent_path());
  switch (damage) {
    case Damage::NotJson: write_file(path, "{\"vl-client-data-key\": \"K\""); break;
    case Damage::Array: write_file(path, "[\"vl-client-data-key\"]"); break;
    case Damage::Duplicate: write_file(path, R"({"vl-client-data-key":"K","vl-client-data-key":"K2"})"); break;
    case Damage::ByteOrderMark: write_file(path, "\xEF\xBB\xBF{\"vl-client-data-key\":\"K\"}"); break;
    case Damage::NotUtf8: write_file(path, "{\"vl-client-data-key\":\"K\xFF\"}"); break;
    case Damage::TooLong: write_file(path, "{\"x\":\"" + std::string(STORE_MAX_BYTES, 'x') + "\"}"); break;
    case Damage::Fifo: ::mkfifo(path.c_str(), 0600); break;
    case Damage::LinkToFile:
      write_file(elsewhere, R"({"vl-client-data-key":"K"})");
      fs::create_symlink(elsewhere, path);
      break;
    case Damage::Folder: fs::create_directory(path); break;
  }
}

// Uses lstat, so a link is described, not followed; fifos and folders are compared by their kind
// rather than read.
std::string snapshot(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISDIR(st.st_mode)) return "folder";
  return read_file(path);
}

// Whatever the damage, get answers null, set false, delete its own error and secret null, and the
// file stays byte for byte as planted.
TEST_F(Store, ADamagedSecureStoreIsNeverWrittenOver) {
  for (Damage damage : {Damage::NotJson, Damage::Array, Damage::Duplicate, Damage::ByteOrderMark, Damage::NotUtf8,
                        Damage::TooLong, Damage::Fifo, Damage::LinkToFile, Damage::Folder}) {
    // The trace shows the damage as its enum index, e.g. 6 for Fifo.
    SCOPED_TRACE(static_cast<int>(damage));
    fs::remove_all(state());
    plant(secure_store(), damage, scratch() / "elsewhere");
    const std::string before = snapshot(secure_store());
    EXPECT_EQ(get(DATA_KEY), "null");
    EXPECT_EQ(set(DATA_KEY, "new"), "false");
    EXPECT_EQ(del(DATA_KEY), R"(error: "Native secure storage deletion failed")");
    EXPECT_EQ(secret(), "null");
    EXPECT_EQ(snapshot(secure_store()), before);
    EXPECT_FALSE(exists_no_follow(state() / "secure-store.json.tmp"));
  }
}

// A secure store holding a key sits beside a damaged legacy store or leftover; the migration
// cannot read that source, so the key is withheld rather than answered or replaced.
TEST_F(Store, ADamagedLegacyStoreNeverCostsTheStoredKey) {
  for (const fs::path& damaged : {legacy_store(), legacy_leftover()}) {
    for (Damage damage : {Damage::NotJson, Damage::Array, Damage::Duplicate, Damage::Fifo, Damage::Folder}) {
      SCOPED_TRACE(damaged.filename().string() + " " + std::to_string(static_cast<int>(damage)));
      fs::remove_all(state());
      const std::string stored = R"({"vl-client-data-key":"the-stored-key"})";
      put(secure_store(), stored);
      plant(damaged, damage, scratch() / "elsewhere");
      const std::string before = snapshot(damaged);
      // Called twice so that anything a first call created or changed would show in the second and
      // in the checks that follow.
      for (int call = 0; call < 2; ++call) EXPECT_EQ(secret(), "null");
      EXPECT_EQ(json_of(secure_store()), stored) << "the stored key is kept";
      EXPECT_EQ(snapshot(damaged), before);
      EXPECT_EQ(get(DATA_KEY), "null");
      EXPECT_EQ(del(DATA_KEY), R"(error: "Native secure storage deletion failed")");
      EXPECT_EQ(json_of(secure_store()), stored);
    }
  }
  // A legacy value the migration refuses blocks the key too; nothing new is made.
  fs::remove_all(state());
  // A number where the key should be is a value the migration refuses, so no fresh key is made
  // over it.
  put(legacy_store(), R"({"vl-client-data-key":7})");
  EXPECT_EQ(secret(), "null");
  EXPECT_FALSE(exists_no_follow(secure_store()));
}

TEST_F(Store, TheClientDataKeyIsMadeOnceAndKept) {
  const std::string first = secret();
  // 45 is 43 characters plus the two quotes.
  ASSERT_EQ(first.size(), 45u) << first;  // 43 characters and the quotes
  // Searching from index 1, the first character outside the alphabet is at 44, the closing quote,
  // so indices 1 to 43 all lie in it.
  EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 1), 44u);
  EXPECT_EQ(secret(), first);
  EXPECT_EQ(get(DATA_KEY), first);
  EXPECT_EQ(read_file(secure_store()), "{\n  \"vl-client-data-key\": " + first + "\n}");
  // After a delete the next call makes a new key, which must differ from the first.
  EXPECT_EQ(del(DATA_KEY), "true");
  const std::string second = secret();
  EXPECT_EQ(second.size(), 45u);
  EXPECT_NE(second, first);
  // A key the older store still holds is taken over, never replaced.
  fs::remove_all(state());
  // The legacy file holds only an allowed key, so after the takeover it is deleted, as in the
  // migration table.
  put(legacy_store(), R"({"vl-client-data-key":"older-key"})");
  EXPECT_EQ(secret(), "\"older-key\"");
  EXPECT_FALSE(exists_no_follow(legacy_store()));
}

TEST_F(Store, TheLockMakesOneKeyForCallsAtOnce) {
  // Without the lock each call could read an empty store and store a key of its own.
  constexpr int CALLERS = 8;
  std::vector<std::future<std::string>> calls;
  std::promise<void> start;
  // A shared future releases all callers at once, so their calls overlap as much as the scheduler
  // allows.
  std::shared_future<void> go = start.get_future().share();
  for (int i = 0; i < CALLERS; ++i) {
    calls.push_back(std::async(std::launch::async, [&, go] {
      go.wait();
      return secret();
    }));
  }
  start.set_value();
  std::set<std::string> answers;
  for (auto& call : calls) answers.insert(call.get());
  // One distinct answer across all eight callers means a single key was made and every caller got
  // it.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(*answers.begin(), "null");
  EXPECT_EQ(get(DATA_KEY), *answers.begin());
}

TEST_F(Store, WhatStandsInTheStoresPlaceIsNeverFollowed) {
  write_file(scratch() / "victim", "untouched");
  fs::create_directories(scratch() / "elsewhere-state");
  write_file(scratch() / "elsewhere-state" / "secure-store.json", R"({"vl-astrologer-session":"foreign"})");
  struct Case {
    const char* name;
    fs::path planted;
    fs::path target;
  } cases[] = {
      {"state folder", state(), scratch() / "elsewhere-state"},
      {"temporary file", state() / "secure-store.json.tmp", scratch() / "victim"},
  };
  // A link is planted once at the state folder and once at the temporary file; the set must
  // refuse, leave the link in place and leave both targets unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    fs::create_directories(c.planted.parent_path());
    fs::create_symlink(c.target, c.planted);
    EXPECT_EQ(set(SESSION, "mine"), "false");
    EXPECT_TRUE(fs::is_symlink(c.planted));
    EXPECT_EQ(read_file(scratch() / "victim"), "untouched");
    EXPECT_EQ(read_file(scratch() / "elsewhere-state" / "secure-store.json"), R"({"vl-astrologer-session":"foreign"})");
  }
  // The root exists and the state folder is a link to a folder holding a valid store with a
  // session, yet the get finds nothing.
  fs::remove_all(state());
  fs::create_directories(root());
  fs::create_directory_symlink(scratch() / "elsewhere-state", state());
  EXPECT_EQ(get(SESSION), "null") << "a linked state folder is not read through";
}

TEST_F(Store, AFullDiskOrAnOversizedStoreChangesNothing) {
  ASSERT_EQ(set(SESSION, "kept"), "true");
  const std::string before = read_file(secure_store());
  // A value of STORE_MAX_BYTES alone makes the whole file too long, so the set is refused and the
  // store keeps its bytes.
  EXPECT_EQ(set(AI, std::string(STORE_MAX_BYTES, 'v')), "false");
  EXPECT_EQ(read_file(secure_store()), before);

  // FullDisk lives only inside the lambda, so it is gone before the checks below read the store
  // again.
  const std::string answer = [&] {
    test::FullDisk full(4096);
    EXPECT_TRUE(full.active());
    return set(AI, std::string(64 * 1024, 'v'));
  }();
  EXPECT_EQ(answer, "false");
  EXPECT_EQ(read_file(secure_store()), before);
  EXPECT_FALSE(exists_no_follow(state() / "secure-store.json.tmp"));
  EXPECT_EQ(get(SESSION), "\"kept\"");
}

// A regular file stands where the documents root belongs: every command fails and the file is left
// as it was.
TEST_F(Store, AnUnusableDocumentsRoot) {
  fs::create_directories(root().parent_path());
  write_file(root(), "a file where the folder belongs");
  EXPECT_EQ(get(SESSION), "null");
  EXPECT_EQ(set(SESSION, "v"), "false");
  EXPECT_EQ(del(SESSION), R"(error: "Native secure storage deletion failed")");
  EXPECT_EQ(secret(), "null");
  EXPECT_EQ(read_file(root()), "a file where the folder belongs");
}

TEST_F(Store, AHomeThatIsNotUtf8) {
  // The path contains the byte 0xE9, which is not valid UTF-8; the store still works, with the
  // usual mode.
  use_home(scratch() / "h\xE9me");
  EXPECT_EQ(set(SESSION, "v"), "true");
  EXPECT_EQ(get(SESSION), "\"v\"");
  EXPECT_EQ(mode_of(secure_store()), 0600u);
}

}  // namespace
}  // namespace vl::host::testing
