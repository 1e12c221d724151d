// The database library we link must be SQLCipher with the codec on, writing pages that are
// unreadable without the key, and it must stay silent when the key is wrong.
#include "vl/test/temp_dir.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using vl::test::TempDir;

namespace fs = std::filesystem;

// Opens or creates the file. A failed open is only recorded by EXPECT, and db is still returned.
sqlite3* open_db(const fs::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  EXPECT_EQ(rc, SQLITE_OK);
  return db;
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

std::string first_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  // Returns the first column of the first row. It returns an empty string when the statement fails
  // to prepare, gives no row, or gives NULL.
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    if (auto* t = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(st);
  return out;
}

// Raw 32-byte hex key in SQLCipher's x'...' form. WRONG_KEY differs from it only in its first
// byte.
constexpr const char* KEY = "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\";";
constexpr const char* WRONG_KEY =
    "PRAGMA key = \"x'ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\";";

void create_keyed(const fs::path& file) {
  sqlite3* db = open_db(file);
  // The key is set before any statement touches the file, so every page written afterwards is
  // encrypted.
  ASSERT_EQ(exec(db, KEY), SQLITE_OK);
  ASSERT_EQ(exec(db, "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('floor plan secret');"), SQLITE_OK);
  sqlite3_close(db);
}

TEST(SqlCipher, CipherVersionAnswersAndFileIsEncrypted) {
  TempDir dir;
  fs::path file = dir.path() / "enc.db";
  create_keyed(file);

  sqlite3* db = open_db(file);
  ASSERT_EQ(exec(db, KEY), SQLITE_OK);
  // cipher_version answers only when the linked library is SQLCipher; plain SQLite gives no row.
  EXPECT_FALSE(first_text(db, "PRAGMA cipher_version;").empty());
  EXPECT_EQ(first_text(db, "SELECT v FROM t;"), "floor plan secret");
  sqlite3_close(db);

  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(bytes.size(), 16u);
  // A plain SQLite file begins with this 16-byte header. Neither that header nor the stored text
  // may appear in the raw bytes.
  EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(bytes.find("floor plan secret"), std::string::npos);
}

TEST(SqlCipher, WrongKeyFailsWithNotADatabaseAndPrintsNothing) {
  TempDir dir;
  fs::path file = dir.path() / "enc.db";
  create_keyed(file);

  // Capture everything written to descriptor 2 while the wrong key is tried.
  fs::path err_file = dir.path() / "stderr.txt";
  // stderr is flushed first so earlier buffered output does not land in the capture file. dup
  // keeps the real descriptor so it can be restored.
  std::fflush(stderr);
  int saved = dup(2);
  FILE* capture = std::fopen(err_file.c_str(), "w");
  ASSERT_NE(capture, nullptr);
  dup2(fileno(capture), 2);

  sqlite3* db = open_db(file);
  // Setting a wrong key succeeds. The mismatch shows only at the first read, as SQLITE_NOTADB.
  int key_rc = exec(db, WRONG_KEY);
  int read_rc = exec(db, "SELECT count(*) FROM sqlite_master;");
  int extended = sqlite3_extended_errcode(db);
  sqlite3_close(db);

  // Flush before restoring, so anything the library buffered goes to the capture file and not to
  // the real stderr.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(capture);

  EXPECT_EQ(key_rc, SQLITE_OK);
  EXPECT_EQ(read_rc, SQLITE_NOTADB);
  EXPECT_EQ(extended, SQLITE_NOTADB);
  // An empty capture file means the library wrote nothing to stderr during the failed read.
  EXPECT_EQ(fs::file_size(err_file), 0u);
}

TEST(SqlCipher, UnkeyedDatabaseIsPlainSqlite) {
  // The same library without a key writes an ordinary SQLite file: the codec is per connection.
  TempDir dir;
  fs::path file = dir.path() / "plain.db";
  sqlite3* db = open_db(file);
  ASSERT_EQ(exec(db, "CREATE TABLE t(v TEXT);"), SQLITE_OK);
  sqlite3_close(db);
  std::ifstream in(file, std::ios::binary);
  std::array<char, 16> head{};
  in.read(head.data(), head.size());
  // With no key, the file begins with the plain header.
  EXPECT_EQ(std::string(head.data(), 16), std::string("SQLite format 3\0", 16));
}

}  // namespace
