// A process that runs the real repository code on a home given to it and reports on standard
// output, one line at a time and flushed, what it was answered; the durability tests kill it.
//
//   append HOME LAST        unlock, report the chain found ("chain ok N" and "have N HASH" lines or
//                           "chain bad ..."), then append revisions up to LAST, "ack N HASH" each
//   checkpoint-kill HOME N  unlock, append N revisions, export a recovery envelope ("envelope JSON"),
//                           then lock with SIGKILL at the checkpoint's first write to the database
//   unwritable HOME         as the user "nobody" when started as root: unlock, append one revision,
//                           report each answer and the database file's mode
//   short-checkpoint HOME N unlock, append N revisions, hold a reader's snapshot while N more are
//                           appended and a checkpoint copies what it may, report the database
//                           file's pages that are holes ("holes K"), then die by SIGKILL
//   hold-snapshot HOME      another program reading the database: a read-only connection with the
//                           database key holds a read snapshot ("holding"), until it is killed
//   large-put-kill HOME N   unlock, append one revision, then put up to N large artifacts
//                           ("ack ID" each); from the first answer on, SIGKILL at the 40th page
//                           that the copy of the log behind them writes into the database
#include "durability_fixture.hpp"

#include "bringup.hpp"
#include "fault_vfs.hpp"
#include "pool.hpp"

#include "vl/spatial/repository/errors.hpp"
#include "vl/spatial/repository/recovery.hpp"
#include "vl/spatial/sealing.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace vl;
using namespace vl::spatial;

void say(const std::string& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

std::string answer_text(const CommandAnswer& answer) { return answer ? "ok" : std::string(answer.error().code_name()); }

int run_append(fw::Runtime& runtime, SpatialRepositoryState& state, std::int64_t last) {
  auto unlocked = spatial_project_unlock(runtime, "main", state);
  if (!unlocked) {
    say("unlock " + answer_text(unlocked));
    return 2;
  }
  testing::Chain chain;
  std::string problem = testing::read_and_verify_chain(state, chain);
  if (!problem.empty()) {
    say("chain bad " + problem);
    return 2;
  }
  for (const auto& [n, hash] : chain) say("have " + std::to_string(n) + " " + hash);
  say("chain ok " + std::to_string(chain.size()));
  if (chain.empty() && !testing::create_test_project(state)) {
    say("create failed");
    return 2;
  }
  for (std::int64_t n = static_cast<std::int64_t>(chain.size()) + 1; n <= last; ++n) {
    auto answer = testing::append_test_revision(state, n, chain);
    if (!answer) {
      say("append " + std::to_string(n) + " " + answer_text(answer));
      return 2;
    }
    say("ack " + std::to_string(n) + " " + chain.at(n));
  }
  return 0;
}

int run_checkpoint_kill(fw::Runtime& runtime, SpatialRepositoryState& state, std::int64_t count) {
  state.store_options.vfs = store::test::FaultVfs::NAME;
  if (!spatial_project_unlock(runtime, "main", state) || !testing::create_test_project(state)) return 2;
  testing::Chain chain;
  for (std::int64_t n = 1; n <= count; ++n) {
    if (!testing::append_test_revision(state, n, chain)) return 2;
    say("ack " + std::to_string(n) + " " + chain.at(n));
  }
  auto envelope =
      spatial_recovery_export(runtime, "main", state, crypto::SecretBytes::from_text("correct horse battery"));
  if (!envelope) return 2;
  say("envelope " + *envelope);
  store::test::FaultVfs::instance().arm(
      {store::test::FaultOp::Write, 1, store::test::FaultAction::Kill, store::test::FAULT_MAIN_DB, false});
  auto locked = spatial_project_lock("main", state);
  say("not killed: lock " + answer_text(locked));
  return 2;
}

int run_large_put_kill(fw::Runtime& runtime, SpatialRepositoryState& state, std::int64_t count) {
  state.store_options.vfs = store::test::FaultVfs::NAME;
  testing::Chain chain;
  if (!spatial_project_unlock(runtime, "main", state) || !testing::create_test_project(state) ||
      !testing::append_test_revision(state, 1, chain)) {
    return 2;
  }
  for (std::int64_t n = 1; n <= count; ++n) {
    const std::string id = "large-" + std::to_string(n);
    auto put = spatial_artifact_put("main", state, testing::test_artifact(id, 1, testing::LARGE_PAYLOAD_BYTES));
    if (!put) {
      say("put " + id + " " + answer_text(put));
      return 2;
    }
    say("ack " + id);
    // Armed once one put is answered: the copy behind it may be under way already.
    if (n == 1) {
      store::test::FaultVfs::instance().arm(
          {store::test::FaultOp::Write, 40, store::test::FaultAction::Kill, store::test::FAULT_MAIN_DB, false});
    }
  }
  // The copy behind the last put may still be to come.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  say("not killed");
  return 2;
}

// Pages of the database file that hold nothing but zeros: never an encrypted page.
int holes_in(const std::filesystem::path& database) {
  std::ifstream in(database, std::ios::binary);
  std::string page(4096, '\0');
  int holes = 0;
  while (in.read(page.data(), static_cast<std::streamsize>(page.size()))) {
    if (page.find_first_not_of('\0') == std::string::npos) ++holes;
  }
  return holes;
}

int run_short_checkpoint(fw::Runtime& runtime, SpatialRepositoryState& state, std::int64_t count) {
  if (!spatial_project_unlock(runtime, "main", state) || !testing::create_test_project(state)) return 2;
  testing::Chain chain;
  std::int64_t n = 1;
  const auto append = [&](std::int64_t last) {
    for (; n <= last; ++n) {
      if (!testing::append_test_revision(state, n, chain)) return false;
      say("ack " + std::to_string(n) + " " + chain.at(n));
    }
    return true;
  };
  if (!append(count)) return 2;
  auto& store = *state.repository->store;
  auto reader = store.pool().get();
  if (!reader || !(*reader)->execute_batch("BEGIN; SELECT count(*) FROM sqlite_master;")) return 2;
  if (!append(2 * count)) return 2;
  // The store's own copy behind the commits may hold the checkpoint's lock (the checkpoint then
  // answers busy, its first column): this one runs once that copy has ended, so that the file is
  // as the checkpoint cut short left it.
  for (int tries = 0;; ++tries) {
    auto busy = store.lock_writer()->query_one("PRAGMA wal_checkpoint(PASSIVE)", {}, store::map_int64);
    if (!busy || tries == 500) return 2;
    if (*busy == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  say("holes " + std::to_string(holes_in(state.database_path)));
  std::raise(SIGKILL);
  return 2;
}

int run_hold_snapshot(const SpatialPaths& paths) {
  auto root_key = RootKeyFileStore(paths.root_key).load();
  if (!root_key || !*root_key) return 2;
  auto key = derive_purpose_key((*root_key)->span(), labels::DATABASE_PURPOSE);
  if (!key) return 2;
  auto connection = store::Connection::open(paths.database.string(), store::POOL_OPEN_FLAGS, "");
  if (!connection) return 2;
  const crypto::SecretBytes hex = store::encode_key_hex(key->span());
  if (!store::bringup_with_secret_hex(*connection, hex.view(), store::ConnectionRole::Reader) ||
      !connection->execute_batch("BEGIN; SELECT count(*) FROM spatial_revisions;")) {
    return 2;
  }
  say("holding");
  for (;;) ::pause();
}

int run_unwritable(fw::Runtime& runtime, SpatialRepositoryState& state) {
  auto unlocked = spatial_project_unlock(runtime, "main", state);
  say("unlock " + answer_text(unlocked));
  if (!unlocked) return 0;
  testing::Chain chain;
  say("chain " + testing::read_and_verify_chain(state, chain));
  auto appended = testing::append_test_revision(state, static_cast<std::int64_t>(chain.size()) + 1, chain);
  say("append " + answer_text(appended));
  struct stat st {};
  ::stat(state.database_path.c_str(), &st);
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
  say(std::string("mode ") + mode);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  // Privileges go before any thread exists.
  if (mode == "unwritable" && ::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      say("cannot become nobody");
      return 2;
    }
  }
  store::test::FaultVfs::instance();
  auto paths = spatial_paths_for(argv[2]);
  auto state = testing::state_for(paths);
  fw::Runtime runtime(2);
  if (mode == "append" && argc == 4) return run_append(runtime, *state, std::atoll(argv[3]));
  if (mode == "checkpoint-kill" && argc == 4) return run_checkpoint_kill(runtime, *state, std::atoll(argv[3]));
  if (mode == "unwritable") return run_unwritable(runtime, *state);
  if (mode == "hold-snapshot") return run_hold_snapshot(paths);
  if (mode == "large-put-kill" && argc == 4) return run_large_put_kill(runtime, *state, std::atoll(argv[3]));
  if (mode == "short-checkpoint" && argc == 4) return run_short_checkpoint(runtime, *state, std::atoll(argv[3]));
  return 64;
}
