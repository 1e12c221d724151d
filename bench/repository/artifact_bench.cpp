// A 16 MiB artifact put and read back through vl-harness (the whole page road: the request line,
// dispatch, validation, sealing, the store, the answers), against two floors, each alternated with
// its subject in the same benchmark (the subject's counters give its floor's time and the ratio):
//
//   BM_ArtifactPutGetStoreFloor, the floor of the road: what a put and a get must do at the least,
//   done bare in this process. The put's request line carried through a pipe of the client's
//   size; the arguments read as JSON once (as the bridge must); the payload's compact text written
//   once, into the put's answer that carries it back; sealed with AES-256-GCM under a key and
//   associated data made as the product makes them; SHA-256 of the ciphertext (the checksum that
//   is stored); the row inserted into an SQLCipher store with the store's own key and connection
//   settings and committed (every page encrypted into the log, and copied into the database when
//   SQLite's automatic checkpoint comes due, as a bare connection does); the answer line carried
//   back. The get: the row selected back on a read-only connection (every page read and
//   decrypted), SHA-256 of the ciphertext again against the stored checksum, the payload opened
//   straight into the get's answer, checked in one pass to be one compact JSON value (what may be
//   answered as it lies), and that line carried back. Without the lines, the same is the
//   floor of the command bodies called directly (BM_ArtifactPutGetDirect).
//
//   BM_ArtifactPutGetFloor, the least cipher and JSON work alone, in memory: reading the
//   arguments, writing the payload's compact text, sealing it, SHA-256 of the ciphertext and
//   opening it again; no store and no lines. It stays as it was, for runs of other revisions.
//
// Every floor runs warm: its large buffers are kept from call to call, and it runs once before it
// is measured. The harness's client does not read the answers as JSON (it checks each one's
// head), which would be measured as the application's cost.
//
// Also here: the resident memory of vl-harness after the first and the eighth 16 MiB put and get;
// and the harness's 16 MiB answer line, from its first byte to its last as the client reads it,
// alternated with one write of the same bytes from a kept buffer through a pipe of the same size,
// read into a kept buffer.
//
// Run pinned and repeated, for example:
//   taskset -c 0,1 build/bin/repository_artifact_bench --benchmark_repetitions=3
#include "vl/test/harness_client.hpp"
#include "vl/test/spatial/revision.hpp"
#include "vl/test/temp_dir.hpp"

#include "vl/spatial/repository/artifacts.hpp"
#include "vl/spatial/repository/commands.hpp"
#include "vl/spatial/repository/home.hpp"
#include "vl/spatial/repository/projects.hpp"
#include "vl/spatial/repository/revisions.hpp"

#include "vl/spatial/canonical.hpp"
#include "vl/spatial/limits.hpp"
#include "vl/spatial/sealing.hpp"

#include "bringup.hpp"  // the store's own key and connection settings, for the floor
#include "harness_project.hpp"
#include "sqlite.hpp"
#include "vl/bench/alternate.hpp"
#include "vl/crypto/digest.hpp"
#include "vl/crypto/random.hpp"
#include "vl/json/compact_text.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"
#include "vl/os/fd.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace vl;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PAYLOAD_TARGET_BYTES = 16u * 1024u * 1024u - 64u;
constexpr std::size_t PIPE_BYTES = 1u << 20;
constexpr int MEMORY_CALLS = 8;

// A payload of many small records, just under 16 MiB in compact form.
const std::string& payload_text() {
  static const std::string text = [] {
    std::string out = "{\"points\":[";
    for (std::size_t i = 0;; ++i) {
      std::string item = "{\"i\":" + std::to_string(i) + ",\"x\":" + std::to_string(i % 997) + ".25,\"tag\":\"p" +
                         std::to_string(i % 31) + "\"}";
      if (out.size() + item.size() + 3 > PAYLOAD_TARGET_BYTES) break;
      if (i != 0) out += ',';
      out += item;
    }
    out += "]}";
    return out;
  }();
  return text;
}

// The arguments of a put; the artifact identifier has a fixed width, so that one text serves every
// call with its identifier written over in place.
constexpr std::string_view ID_PREFIX = "artifact-";
constexpr std::size_t ID_DIGITS = 8;
std::string artifact_id(std::uint64_t n) {
  std::string digits = std::to_string(n);
  return std::string(ID_PREFIX) + std::string(ID_DIGITS - digits.size(), '0') + digits;
}
std::string put_args(const std::string& id, const std::string& revision_id) {
  return R"({"input":{"artifactId":")" + id + R"(","ownerId":"owner-1","projectId":"proj-1","revisionId":")" +
         revision_id +
         R"(","kind":"analysis","label":"Bench","engineVersion":"1","engineProvenance":{},)"
         R"("createdAt":"2026-02-01T00:00:00Z","payload":)" +
         payload_text() + "}}";
}
std::string get_args(const std::string& id) { return R"({"ownerId":"owner-1","artifactId":")" + id + "\"}"; }

// AES-256-GCM into a buffer the caller keeps: the floor's cipher work without the allocation the
// product's own seal and open make for their results.
bool gcm(bool seal, std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
         std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
         std::span<const std::uint8_t> associated = {}) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::size_t body = seal ? in.size() : in.size() - 16;
  if (out.size() < body + 16) out.resize(body + 16);
  int n = 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(), seal ? 1 : 0) != 1 ||
      (!associated.empty() &&
       EVP_CipherUpdate(ctx.get(), nullptr, &n, associated.data(), static_cast<int>(associated.size())) != 1) ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(body)) != 1) {
    return false;
  }
  if (seal) {
    return EVP_CipherFinal_ex(ctx.get(), out.data() + body, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + body) == 1;
  }
  std::uint8_t tag[16];
  std::memcpy(tag, in.data() + body, 16);
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_CipherFinal_ex(ctx.get(), out.data() + body, &n) == 1;
}

void BM_ArtifactPutGetFloor(benchmark::State& state) {
  const std::string request = put_args(artifact_id(0), spatial::testing::uuid7(1001));
  const std::vector<std::uint8_t> key(32, 7);
  const std::vector<std::uint8_t> nonce(12, 9);
  std::string compact;
  std::vector<std::uint8_t> sealed;
  std::vector<std::uint8_t> opened;
  auto once = [&] {
    auto args = json::read_json(request).value();
    compact.clear();
    if (!json::write_compact_json(args["input"]["payload"], compact)) return false;
    const std::span plain(reinterpret_cast<const std::uint8_t*>(compact.data()), compact.size());
    if (!gcm(true, key, nonce, plain, sealed)) return false;
    benchmark::DoNotOptimize(crypto::sha256(std::span<const std::uint8_t>(sealed.data(), compact.size() + 16)));
    if (!gcm(false, key, nonce, std::span<const std::uint8_t>(sealed.data(), compact.size() + 16), opened))
      return false;
    benchmark::DoNotOptimize(opened.data());
    return true;
  };
  if (!once()) return state.SkipWithError("floor failed");
  for (auto _ : state) {
    if (!once()) return state.SkipWithError("floor failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload_text().size()));
}
BENCHMARK(BM_ArtifactPutGetFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// A pipe of the client's size, through which a whole line goes from a buffer kept on one thread
// into a buffer kept on another, read in the client's pieces until its newline.
class LinePipe {
public:
  LinePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    m_in = os::Fd(fds[0]);
    m_out = os::Fd(fds[1]);
    (void)::fcntl(m_out.get(), F_SETPIPE_SZ, static_cast<int>(PIPE_BYTES));
  }

  // `line` ends with its newline. The time from the first byte read to the last; nothing when the
  // line did not come whole.
  std::optional<double> carry(std::string_view line, std::string& into) {
    std::thread writer([&] { (void)os::write_all(m_out.get(), line); });
    into.clear();
    Clock::time_point began{};
    bool whole = false;
    for (;;) {
      const std::size_t had = into.size();
      into.resize_and_overwrite(had + PIPE_BYTES, [](char*, std::size_t n) noexcept { return n; });
      const ssize_t got = ::read(m_in.get(), into.data() + had, PIPE_BYTES);
      into.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got <= 0) break;
      if (had == 0) began = Clock::now();
      if (std::memchr(into.data() + had, '\n', static_cast<std::size_t>(got)) != nullptr) {
        whole = true;
        break;
      }
    }
    const auto end = Clock::now();
    writer.join();
    if (!whole) return std::nullopt;
    return std::chrono::duration<double>(end - began).count();
  }

private:
  os::Fd m_in;
  os::Fd m_out;
};

// The row a put stores, as little of it as a get needs back.
constexpr const char* FLOOR_TABLE_SQL =
    "CREATE TABLE artifacts (id TEXT PRIMARY KEY, nonce BLOB NOT NULL, ciphertext BLOB NOT NULL, "
    "checksum TEXT NOT NULL)";
constexpr const char* FLOOR_INSERT_SQL =
    "INSERT INTO artifacts (id, nonce, ciphertext, checksum) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* FLOOR_SELECT_SQL = "SELECT nonce, ciphertext, checksum FROM artifacts WHERE id = ?1";
constexpr std::string_view FLOOR_PROJECT = "proj-1";
constexpr std::string_view CREATED_AT = "2026-02-01T00:00:00Z";

// The floor of a put and a get with the store's work (see the top of the file); `lines`: with the
// three 16 MiB lines of the road (the put's request, both answers) carried through a pipe.
class StoreFloor {
public:
  explicit StoreFloor(bool lines) : m_lines(lines), m_revision(spatial::testing::uuid7(1001)) {
    m_request =
        R"({"op":"invoke","id":1,"cmd":"spatial_artifact_put","args":)" + put_args(artifact_id(0), m_revision) + "}\n";
    m_id_at = m_request.find(artifact_id(0));
    const std::string file = (m_dir.path() / "floor.db").string();
    crypto::SecretBytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(0x40 + i);
    const crypto::SecretBytes hex = store::encode_key_hex(key.span());
    auto writer = store::Connection::open(file, store::WRITER_OPEN_FLAGS);
    if (!writer || !store::bringup_with_secret_hex(*writer, hex.view(), store::ConnectionRole::Writer) ||
        !writer->execute_batch(FLOOR_TABLE_SQL)) {
      throw std::runtime_error("floor store");
    }
    m_writer.emplace(std::move(*writer));
    // The get reads on a read-only connection, as the repository reads through its pool.
    auto reader = store::Connection::open(file, store::POOL_OPEN_FLAGS);
    if (!reader || !store::bringup_with_secret_hex(*reader, hex.view(), store::ConnectionRole::Reader)) {
      throw std::runtime_error("floor reader");
    }
    m_reader.emplace(std::move(*reader));
    m_begin = prepare(m_writer->handle(), "BEGIN IMMEDIATE");
    m_commit = prepare(m_writer->handle(), "COMMIT");
    m_insert = prepare(m_writer->handle(), FLOOR_INSERT_SQL);
    m_select = prepare(m_reader->handle(), FLOOR_SELECT_SQL);
    if (!crypto::fill_random(m_project_key.span())) throw std::runtime_error("no random bytes");
  }
  ~StoreFloor() {
    for (sqlite3_stmt* statement : {m_begin, m_commit, m_insert, m_select}) sqlite3_finalize(statement);
  }
  StoreFloor(const StoreFloor&) = delete;
  StoreFloor& operator=(const StoreFloor&) = delete;

  // The put and the get of artifact `n`.
  bool put_get(std::uint64_t n) {
    const std::string id = artifact_id(n);
    m_request.replace(m_id_at, id.size(), id);
    std::string_view request = m_request;
    if (m_lines) {
      if (!m_pipe.carry(m_request, m_received)) return false;
      request = m_received;
    }
    request.remove_suffix(1);  // its newline
    auto line = json::read_json(request);
    if (!line) return false;

    // The payload's compact text, written once where the put's answer carries it back.
    m_answer.clear();
    answer_head(id);
    const std::size_t at = m_answer.size();
    if (!json::write_compact_json((*line)["args"]["input"]["payload"], m_answer)) return false;
    const std::span payload(reinterpret_cast<const std::uint8_t*>(m_answer.data() + at), m_answer.size() - at);

    // Sealed under the artifact key of the project's key, with the artifact's associated data.
    auto key = spatial::derive_purpose_key(m_project_key.span(), spatial::labels::ARTIFACT_PURPOSE);
    auto associated = artifact_aad(id);
    if (!key || !associated || !crypto::fill_random(m_nonce) ||
        !gcm(true, key->span(), m_nonce, payload, m_sealed, *associated)) {
      return false;
    }
    const std::span sealed(m_sealed.data(), payload.size() + spatial::TAG_BYTES);
    const std::string checksum = spatial::sha256_hex(sealed);

    // Stored in one write transaction.
    sqlite3_bind_text64(m_insert, 1, id.data(), id.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_blob64(m_insert, 2, m_nonce.data(), m_nonce.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(m_insert, 3, sealed.data(), sealed.size(), SQLITE_STATIC);
    sqlite3_bind_text64(m_insert, 4, checksum.data(), checksum.size(), SQLITE_STATIC, SQLITE_UTF8);
    const bool stored = run(m_begin) && run(m_insert) && run(m_commit);
    if (!stored) return false;

    m_answer.append(R"(,"checksum":")").append(checksum).append(R"(","createdAt":")").append(CREATED_AT);
    m_answer.append("\"}}\n");
    if (m_lines && !m_pipe.carry(m_answer, m_received)) return false;
    return get(id);
  }

private:
  static sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    return statement;
  }
  static bool run(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc == SQLITE_DONE;
  }

  std::optional<std::vector<std::uint8_t>> artifact_aad(std::string_view id) const {
    const auto version = spatial::be32(spatial::SEAL_FORMAT_VERSION);
    const auto zero = spatial::be64(0);
    auto aad = spatial::encode_aad({spatial::as_bytes(spatial::labels::ARTIFACT_CHUNK_AAD), version,
                                    spatial::as_bytes(FLOOR_PROJECT), spatial::as_bytes(id), zero});
    if (!aad) return std::nullopt;
    return std::move(*aad);
  }

  // An answer's members before its payload.
  void answer_head(std::string_view id) {
    m_answer.append(R"({"id":1,"ok":true,"value":{"artifactId":")").append(id);
    m_answer.append(R"(","ownerId":"owner-1","projectId":")").append(FLOOR_PROJECT);
    m_answer.append(R"(","revisionId":")").append(m_revision);
    m_answer.append(R"(","kind":"analysis","label":"Bench","payload":)");
  }

  // The row read back, its checksum taken again, and its payload opened into the get's answer.
  bool get(std::string_view id) {
    sqlite3_bind_text64(m_select, 1, id.data(), id.size(), SQLITE_STATIC, SQLITE_UTF8);
    bool ok = sqlite3_step(m_select) == SQLITE_ROW;
    if (ok) {
      const std::span nonce(static_cast<const std::uint8_t*>(sqlite3_column_blob(m_select, 0)),
                            static_cast<std::size_t>(sqlite3_column_bytes(m_select, 0)));
      const std::span sealed(static_cast<const std::uint8_t*>(sqlite3_column_blob(m_select, 1)),
                             static_cast<std::size_t>(sqlite3_column_bytes(m_select, 1)));
      const std::string_view checksum(reinterpret_cast<const char*>(sqlite3_column_text(m_select, 2)),
                                      static_cast<std::size_t>(sqlite3_column_bytes(m_select, 2)));
      ok = sealed.size() >= spatial::TAG_BYTES && spatial::sha256_hex(sealed) == checksum;
      if (ok) {
        m_answer.clear();
        answer_head(id);
        const std::size_t at = m_answer.size();
        const std::size_t bytes = sealed.size() - spatial::TAG_BYTES;
        m_answer.resize_and_overwrite(at + bytes, [](char*, std::size_t n) noexcept { return n; });
        const std::span plain(reinterpret_cast<std::uint8_t*>(m_answer.data() + at), bytes);
        // The opened text is checked to be one compact JSON value before it is answered as it lies.
        ok = spatial::open_artifact_chunk_into(m_project_key.span(), FLOOR_PROJECT, id,
                                               spatial::ARTIFACT_ENCRYPTION_VERSION, nonce, sealed, plain)
                 .has_value() &&
             json::is_compact_json(std::string_view(m_answer).substr(at, bytes), spatial::STORED_JSON_MAX_DEPTH);
        m_answer.append(R"(,"checksum":")").append(checksum).append(R"(","createdAt":")").append(CREATED_AT);
        m_answer.append("\"}}\n");
      }
    }
    sqlite3_reset(m_select);
    sqlite3_clear_bindings(m_select);
    return ok && (!m_lines || m_pipe.carry(m_answer, m_received));
  }

  bool m_lines;
  std::string m_revision;
  vl::test::TempDir m_dir{"vl-artifact-floor"};
  std::optional<store::Connection> m_writer;
  std::optional<store::Connection> m_reader;
  sqlite3_stmt* m_begin = nullptr;
  sqlite3_stmt* m_commit = nullptr;
  sqlite3_stmt* m_insert = nullptr;
  sqlite3_stmt* m_select = nullptr;
  crypto::SecretBytes m_project_key{32};
  std::array<std::uint8_t, spatial::NONCE_BYTES> m_nonce{};
  LinePipe m_pipe;
  std::string m_request;
  std::size_t m_id_at = 0;
  std::string m_received;  // a line as the other end read it
  std::string m_answer;    // the answer being written
  std::vector<std::uint8_t> m_sealed;
};

void BM_ArtifactPutGetStoreFloor(benchmark::State& state) {
  StoreFloor floor(true);
  std::uint64_t n = 0;
  if (!floor.put_get(n++)) return state.SkipWithError("floor failed");
  for (auto _ : state) {
    if (!floor.put_get(n++)) return state.SkipWithError("floor failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload_text().size()));
}
BENCHMARK(BM_ArtifactPutGetStoreFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The real application on the headless backend, with an unlocked repository holding the project
// and revision that the artifacts name.
class Harness {
public:
  Harness() : m_client(vl::test::HarnessClient::Options{.program = VL_HARNESS_PATH}) {
    if (!m_client.wait_ready()) throw std::runtime_error("harness not ready");
    const std::string revision_args =
        R"({"ownerId":"owner-1","projectId":"proj-1","input":)" +
        json::encode_json_value(spatial::testing::revision_input_json(m_revision)).value() + "}";
    m_ready = bench::open_project_with_revision(m_client, revision_args);
    m_put = put_args(artifact_id(0), m_revision.revision.revision_id);
    m_id_at = m_put.find(artifact_id(0));
  }

  bool ready() const { return m_ready; }
  pid_t pid() const { return m_client.pid(); }
  vl::test::HarnessClient& client() { return m_client; }

  // One put and one get of artifact `n`; the answers' heads are checked, their bodies not read.
  bool put_get(std::uint64_t n) {
    const std::string id = artifact_id(n);
    m_put.replace(m_id_at, id.size(), id);
    return bench::answered_ok(m_client.invoke_raw_line("spatial_artifact_put", m_put)) &&
           bench::answered_ok(m_client.invoke_raw_line("spatial_artifact_get", get_args(id)));
  }

private:
  vl::test::HarnessClient m_client;
  spatial::SpatialRevisionAppendInput m_revision = spatial::testing::revision_input(1);
  bool m_ready = false;
  std::string m_put;
  std::size_t m_id_at = 0;
};

// Alternated with BM_ArtifactPutGetStoreFloor's work: ratio_store_floor.
void BM_ArtifactPutGetThroughHarness(benchmark::State& state) {
  Harness harness;
  std::uint64_t n = 0;
  if (!harness.ready() || !harness.put_get(n++)) return state.SkipWithError("repository set-up failed");
  StoreFloor floor(true);
  std::uint64_t floor_n = 0;
  bench::Alternation alternation(state, "store_floor", [&] { return floor.put_get(floor_n++); },
                                 {.unit = benchmark::kMillisecond});
  for (auto _ : state) {
    if (!alternation.subject([&] { return harness.put_get(n++); })) break;
  }
  alternation.finish();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload_text().size()));
}
BENCHMARK(BM_ArtifactPutGetThroughHarness)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_ArtifactPutGetDirect(benchmark::State& state) {
  const vl::test::TempDir dir("vl-artifact-direct");
  const fs::path& home = dir.path();
  {
    fw::Runtime runtime(2);
    auto paths = spatial::prepare_spatial_home(home / "app").value();
    spatial::SpatialRepositoryState repository(paths.database, paths.staging_dir,
                                               std::make_shared<spatial::RootKeyFileStore>(paths.root_key));
    auto revision = spatial::testing::revision_input(1);
    const std::string revision_id = revision.revision.revision_id;
    spatial::SpatialProjectCreateInput project{"proj-1",      "owner-1", std::nullopt, "Bench",
                                               "residential", "en",      "metre",      "2026-01-01T00:00:00Z"};
    if (!spatial::spatial_project_unlock(runtime, "main", repository) ||
        !spatial::spatial_project_create("main", repository, project) ||
        !spatial::spatial_revision_append("main", repository, "owner-1", "proj-1", std::move(revision))) {
      state.SkipWithError("repository set-up failed");
      return;
    }
    std::string body = put_args(artifact_id(0), revision_id);
    const std::size_t id_at = body.find(artifact_id(0));
    std::uint64_t n = 0;
    auto once = [&] {
      const std::string id = artifact_id(n++);
      body.replace(id_at, id.size(), id);
      auto args = json::read_json(body).value();
      auto input = spatial::read_artifact_put_input(args.share(args["input"])).value();
      return spatial::spatial_artifact_put("main", repository, input) &&
             spatial::spatial_artifact_get("main", repository, "owner-1", id);
    };
    if (!once()) return state.SkipWithError("put or get failed");
    // The floor of the same bodies: the store floor without the road's lines.
    StoreFloor floor(false);
    std::uint64_t floor_n = 0;
    bench::Alternation alternation(state, "store_floor", [&] { return floor.put_get(floor_n++); },
                                   {.unit = benchmark::kMillisecond});
    for (auto _ : state) {
      if (!alternation.subject(once)) break;
    }
    alternation.finish();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload_text().size()));
}
BENCHMARK(BM_ArtifactPutGetDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// Resident memory of vl-harness after the first and after the eighth 16 MiB put and get (the
// time is that of the eight calls).
void BM_ArtifactResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    Harness harness;
    if (!harness.ready()) return state.SkipWithError("repository set-up failed");
    const double started = resident_mib(harness.pid());
    double first = 0;
    double most = 0;
    for (int call = 0; call < MEMORY_CALLS; ++call) {
      if (!harness.put_get(static_cast<std::uint64_t>(call))) return state.SkipWithError("put or get failed");
      const double now = resident_mib(harness.pid());
      if (call == 0) first = now;
      most = std::max(most, now);
    }
    const double last = resident_mib(harness.pid());
    state.counters["started_MiB"] = started;
    state.counters["first_MiB"] = first;
    state.counters["eighth_MiB"] = last;
    state.counters["most_MiB"] = most;
    state.counters["growth_MiB"] = last - first;
  }
}
BENCHMARK(BM_ArtifactResidentMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The floor of the harness's answer line: one write of the same number of bytes from a kept buffer
// through a pipe of the client's size, read in the client's pieces into a kept buffer until its
// newline, timed from the first byte read to the last.
class AnswerLineFloor {
public:
  // An artifact answer's size: the payload and some 400 bytes around it.
  AnswerLineFloor() : m_line(payload_text().size() + 400, 'a') {
    m_line.back() = '\n';
    m_received.reserve(m_line.size() + PIPE_BYTES);
  }
  std::optional<double> once() { return m_pipe.carry(m_line, m_received); }
  std::size_t bytes() const { return m_line.size(); }

private:
  LinePipe m_pipe;
  std::string m_line;
  std::string m_received;
};

// The harness's answer line to the get of a 16 MiB artifact, from the first byte the client reads
// to the last, alternated with its floor: ratio_line_floor.
void BM_AnswerLineThroughHarness(benchmark::State& state) {
  Harness harness;
  if (!harness.ready() || !harness.put_get(0)) return state.SkipWithError("repository set-up failed");
  AnswerLineFloor floor;
  // Warm: the pipe's pages, both buffers and the writer's stack are in place before it is measured.
  bench::Alternation alternation(state, "line_floor", [&] { return floor.once(); },
                                 {.unit = benchmark::kMillisecond, .manual_time = true, .warmup = 3});
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto line = harness.client().invoke_raw_line("spatial_artifact_get", get_args(artifact_id(0)));
    const auto end = Clock::now();
    if (!line || line->size() < payload_text().size()) return state.SkipWithError("get failed");
    bytes = line->size() + 1;
    if (!alternation.subject_took(std::chrono::duration<double>(end - harness.client().line_began()).count())) break;
  }
  alternation.finish();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AnswerLineThroughHarness)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

// The floor alone.
void BM_AnswerLineFloor(benchmark::State& state) {
  AnswerLineFloor floor;
  // Warm: the pipe's pages, both buffers and the writer's stack are in place before it is measured.
  for (int warm = 0; warm < 3; ++warm) (void)floor.once();
  for (auto _ : state) {
    const auto took = floor.once();
    if (!took) return state.SkipWithError("the line did not come whole");
    state.SetIterationTime(*took);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(floor.bytes()));
}
BENCHMARK(BM_AnswerLineFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace
