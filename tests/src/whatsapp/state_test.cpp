// The bridge record: its starting values, the generation rule, the counters at their bounds, the
// record operations shared by the connector's work, and the status read.
#include "vl/whatsapp/state.hpp"
#include "command_bodies.hpp"
#include "vl/whatsapp/limits.hpp"

#include <gtest/gtest.h>

#include "reader_support.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace vl::whatsapp;
using namespace std::chrono_literals;
using vl::os::Fd;
using vl::whatsapp::test::RecordFields;

// fcntl(F_GETFD) fails with -1 on a descriptor that is not open, so this shows whether the code
// under test closed a descriptor without the test touching it.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe whose write end the test keeps as a raw descriptor and whose read end stays with it.
struct Pipe {
  // Owned by the Pipe and closed by its destructor.
  int read_end = -1;
  // The Pipe never closes this end. It is handed to an Fd or to the record, and whether they close
  // it is what the tests check through writers_closed.
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    // Only the read end is released here; the write end belongs to whichever Fd took it.
    if (is_open(read_end)) ::close(read_end);
  }
  // The read end sees the end of input exactly when every write end is closed.
  bool writers_closed() const {
    char byte = 0;
    // The read end is switched to non-blocking and left that way. While a writer is still open and
    // nothing is buffered, read fails with EAGAIN instead of waiting, which gives false.
    const int flags = ::fcntl(read_end, F_GETFL);
    ::fcntl(read_end, F_SETFL, flags | O_NONBLOCK);
    // A return of 1, a buffered byte, also counts as not closed; only 0 means the end of input.
    return ::read(read_end, &byte, 1) == 0;
  }
};

// A failed write is reported as a non-fatal test failure, and the partial text is still returned
// for the comparison.
std::string status_json(const WhatsAppStatus& status) {
  std::string out;
  EXPECT_TRUE(vl::json::write_record(out, status));
  return out;
}

// The status read's second argument shows here as hasLocalSession false. Its third is the time
// that is compared with a QR's expiresAt in the last test.
TEST(BridgeRecord, AFreshBridgeIsStoppedDisconnectedAndEmpty) {
  WhatsAppBridgeState bridge;
  const BridgeRecord& r = bridge.shared().record;
  EXPECT_EQ(r.bridge_generation(), 0u);
  EXPECT_EQ(r.process_state(), ConnectorProcessState::stopped);
  EXPECT_EQ(r.connector_state(), ConnectorState::disconnected);
  EXPECT_EQ(r.reader_outcome(), ReaderOutcome::none());
  EXPECT_FALSE(r.handshake_complete() || r.launch_in_progress() || r.stop_requested() || r.kill_sent() ||
               r.exit_observed());
  EXPECT_FALSE(r.holds_tree() || r.connector_stdin() || r.launch_data_root() || r.pending_erase_generation() ||
               r.stop_forced() || r.exit_succeeded() || r.current_qr() || r.last_error_code());
  EXPECT_FALSE(r.launch_deadline() || r.hello_deadline() || r.reader_end_deadline() || r.kill_deadline());
  // Copies of the handle share the one record.
  WhatsAppBridgeState copy = bridge;
  // Equal addresses show that the copy shares state with the original rather than holding its own
  // record.
  EXPECT_EQ(&copy.shared().record, &r);
  EXPECT_EQ(status_json(read_status(bridge, false, 0)),
            R"({"supported":true,"bridgeGeneration":0,"lastEventSequence":0,"processState":"stopped",)"
            R"("connectorState":"disconnected","handshakeComplete":false,"hasLocalSession":false,)"
            R"("lastErrorCode":null,"currentQr":null})");
}

// next_request_id builds "native_<generation>_<counter + 1>" and advances the counter; at or above
// MAX_REQUEST_COUNTER it refuses with the protocol code. For example, generation 7 with counter 1
// gives "native_7_2" and leaves the counter at 2. The third case shows that the largest id number
// equals MAX_REQUEST_COUNTER itself.
TEST(BridgeRecord, CountersAtTheirBounds) {
  struct Case {
    const char* name;
    std::uint64_t generation;
    std::uint64_t counter;
    std::string expected;  // empty: the protocol code, with the counter unchanged
  };
  const Case cases[] = {
      {"first of generation 3", 3, 0, "native_3_1"},
      {"second of generation 7", 7, 1, "native_7_2"},
      {"the last the page can hold", 9, MAX_REQUEST_COUNTER - 1, "native_9_9007199254740991"},
      {"at the bound", 9, MAX_REQUEST_COUNTER, ""},
      {"past the bound (never reached, still refused)", 9, std::numeric_limits<std::uint64_t>::max(), ""},
      {"generation at its own bound", MAX_BRIDGE_GENERATION, 0, "native_9007199254740991_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRecord r;
    // RecordFields writes the record's fields directly, so the counters are placed at their bounds
    // without issuing that many ids.
    RecordFields f(r);
    f.bridge_generation = c.generation;
    f.request_counter = c.counter;
    auto id = r.next_request_id();
    if (c.expected.empty()) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error(), WhatsAppErrorCode::protocol);
      // A refused id consumes nothing: the counter keeps the value it had.
      EXPECT_EQ(r.request_counter(), c.counter);
    } else {
      ASSERT_TRUE(id);
      EXPECT_EQ(*id, c.expected);
      EXPECT_EQ(r.request_counter(), c.counter + 1);
    }
  }

  // The change counter is internal and wraps, skipping 0 (here as a state change clears the QR).
  const std::pair<std::uint64_t, std::uint64_t> revisions[] = {
      {0, 1},
      {41, 42},
      {std::numeric_limits<std::uint64_t>::max() - 1, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<std::uint64_t>::max(), 1}};
  for (auto [before, after] : revisions) {
    BridgeRecord r;
    RecordFields(r).state_revision = before;
    // The record starts disconnected, so this call changes the state once and each case sees a
    // single step of the revision.
    r.apply_connector_state(ConnectorState::connecting, std::nullopt);
    EXPECT_EQ(r.state_revision(), after) << before;
  }
}

// start_generation moves from generation 4 to 5 and wipes what the old one left: counters, QR,
// error code, stop and kill flags, the reader outcome, a pending erase, and the connector's input,
// which it also closes.
TEST(BridgeRecord, AnAcceptedStartBeginsAFreshGeneration) {
  const auto now = std::chrono::steady_clock::now();
  Pipe input;
  BridgeRecord r;
  {
    RecordFields f(r);
    f.bridge_generation = 4;
    f.process_state = ConnectorProcessState::failed;
    f.connector_state = ConnectorState::needs_relink;
    f.request_counter = 12;
    f.event_sequence = 30;
    f.last_event_sequence = 29;
    f.state_revision = 8;
    f.current_qr = CurrentQr{"qr", 1, 2, 3};
    f.last_error_code = "VL-WA-LOCAL-UPSTREAM";
    f.stop_forced = true;
    f.kill_sent = true;
    f.reader_outcome = ReaderOutcome::failed(WhatsAppErrorCode::offline);
    f.pending_erase_generation = 4;
    f.connector_stdin = Fd(input.write_end);
  }

  auto started = r.start_generation(now);
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, 5u);
  // A default record supplies the expected connector state, so the reset matches a fresh record's.
  BridgeRecord expected;
  EXPECT_EQ(r.bridge_generation(), 5u);
  EXPECT_EQ(r.process_state(), ConnectorProcessState::starting);
  EXPECT_TRUE(r.launch_in_progress());
  // The launch deadline is the given time plus 30 seconds, not the clock read at the call.
  EXPECT_EQ(r.launch_deadline(), now + 30s);
  EXPECT_EQ(r.connector_state(), expected.connector_state());
  EXPECT_EQ(r.request_counter(), 0u);
  EXPECT_EQ(r.event_sequence(), 0u);
  EXPECT_EQ(r.last_event_sequence(), 0u);
  EXPECT_EQ(r.state_revision(), 0u);
  EXPECT_FALSE(r.current_qr() || r.last_error_code() || r.stop_forced() || r.pending_erase_generation() ||
               r.connector_stdin());
  EXPECT_FALSE(r.kill_sent());
  EXPECT_EQ(r.reader_outcome(), ReaderOutcome::none());
  // The write end placed in the record was closed, not merely dropped from it.
  EXPECT_TRUE(input.writers_closed());

  // At the bound nothing changes.
  BridgeRecord last;
  // Two temporary RecordFields each set one field; at MAX_BRIDGE_GENERATION a new start would pass
  // the bound.
  RecordFields(last).bridge_generation = MAX_BRIDGE_GENERATION;
  RecordFields(last).last_error_code = "VL-WA-LOCAL-OFFLINE";
  // The refusal leaves every field as it was, the earlier error code included, and no launch
  // begins.
  auto refused = last.start_generation(now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), WhatsAppErrorCode::protocol);
  EXPECT_EQ(last.bridge_generation(), MAX_BRIDGE_GENERATION);
  EXPECT_EQ(last.process_state(), ConnectorProcessState::stopped);
  EXPECT_EQ(last.last_error_code(), "VL-WA-LOCAL-OFFLINE");
  EXPECT_FALSE(last.launch_in_progress());
}

// Operations of an older generation leave a newer one untouched.
TEST(BridgeRecord, StaleGenerationsChangeNothing) {
  WhatsAppBridgeState bridge;
  BridgeRecord& r = bridge.shared().record;
  RecordFields f(r);
  f.bridge_generation = 5;
  // Generation 5 is current and running with its reader active. The cases below act on 4, which is
  // older, on 5, and for the failure on 6.
  f.process_state = ConnectorProcessState::running;
  f.reader_outcome = ReaderOutcome::running();

  {
    SCOPED_TRACE("putting the input back");
    Pipe stale;
    Fd stale_end(stale.write_end);
    // A descriptor from generation 4 is refused with the offline code and is not taken, so the
    // caller's Fd keeps it.
    auto put = restore_connector_stdin(bridge, 4, stale_end);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), WhatsAppErrorCode::offline);
    EXPECT_FALSE(r.connector_stdin());
    EXPECT_TRUE(stale_end.valid() && is_open(stale.write_end));  // still the caller's to close

    Pipe current;
    Fd current_end(current.write_end);
    // For the current generation the record takes ownership and the caller's Fd is emptied.
    ASSERT_TRUE(restore_connector_stdin(bridge, 5, current_end));
    EXPECT_EQ(r.connector_stdin(), current.write_end);
    EXPECT_FALSE(current_end.valid()) << "the record holds it now";
    // A second descriptor never replaces the one in place.
    Pipe second;
    Fd second_end(second.write_end);
    auto again = restore_connector_stdin(bridge, 5, second_end);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), WhatsAppErrorCode::offline);
    EXPECT_EQ(r.connector_stdin(), current.write_end);
    EXPECT_TRUE(second_end.valid());
    (void)r.take_connector_stdin();
    // Taking the input back out and discarding the returned Fd closed the descriptor.
    EXPECT_TRUE(current.writers_closed());
  }
  {
    SCOPED_TRACE("the reader's outcome");
    // An outcome reported for generation 4 is ignored; only the current generation's outcome
    // replaces running.
    record_reader_outcome(bridge, 4, ReaderOutcome::failed(WhatsAppErrorCode::protocol));
    EXPECT_EQ(r.reader_outcome(), ReaderOutcome::running());
    record_reader_outcome(bridge, 5, ReaderOutcome::clean_end());
    EXPECT_EQ(r.reader_outcome(), ReaderOutcome::clean_end());
  }
  {
    SCOPED_TRACE("a failed stop");
    // A generation other than the current one, whether older or newer, is refused with the offline
    // code.
    EXPECT_EQ(mark_connector_failed(bridge, 4, WhatsAppErrorCode::upstream), WhatsAppErrorCode::offline);
    EXPECT_EQ(mark_connector_failed(bridge, 6, WhatsAppErrorCode::upstream), WhatsAppErrorCode::offline);
    // With an erase pending for another generation, even the current generation's failure is
    // refused with the store code, and nothing in the record changes.
    f.pending_erase_generation = 3;
    EXPECT_EQ(mark_connector_failed(bridge, 5, WhatsAppErrorCode::upstream), WhatsAppErrorCode::store);
    EXPECT_EQ(r.process_state(), ConnectorProcessState::running);
    EXPECT_FALSE(r.last_error_code());
    EXPECT_FALSE(r.stop_forced());
  }
}

// mark_connector_failed on the current generation returns the code it was given and changes the
// record in one step. Input, process tree and tree pipes are closed; handshake and QR are cleared;
// the process is failed and the connector disconnected; kill sent and stop forced are set; and the
// reader outcome and error code come from that code.
TEST(BridgeRecord, AFailedStopIsRecordedWhole) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> pending_erase;
    bool root_kept;
  };
  const Case cases[] = {
      {"no erase pending", std::nullopt, false},
      {"an erase of this generation pending", 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WhatsAppBridgeState bridge;
    BridgeRecord& r = bridge.shared().record;
    RecordFields f(r);
    Pipe input, output, errors, tree_input;
    f.bridge_generation = 5;
    f.process_state = ConnectorProcessState::stopping;
    f.connector_state = ConnectorState::ready;
    f.handshake_complete = true;
    f.state_revision = 2;
    f.current_qr = CurrentQr{"qr", 10, 1, 2};
    f.connector_stdin = Fd(input.write_end);
    OwnedProcessTree tree;
    tree.leader_pid = 999'999;  // never signalled: releasing a tree only closes its descriptors
    tree.process_group_id = 999'999;
    tree.stdin_pipe = Fd(tree_input.write_end);
    tree.stdout_pipe = Fd(output.write_end);
    tree.stderr_pipe = Fd(errors.write_end);
    f.process_tree = std::move(tree);
    // The data root is paired with generation 5. It survives the failure only when an erase of
    // that same generation is pending.
    f.launch_data_root = std::pair{std::make_shared<const ConnectorDataRoot>(), std::uint64_t{5}};
    f.pending_erase_generation = c.pending_erase;

    EXPECT_EQ(mark_connector_failed(bridge, 5, WhatsAppErrorCode::no_runtime), WhatsAppErrorCode::no_runtime);
    EXPECT_FALSE(r.connector_stdin());
    EXPECT_FALSE(r.holds_tree());
    // All four write ends, the record's input and the tree's three pipes, must now be closed.
    for (const Pipe* p : {&input, &output, &errors, &tree_input}) EXPECT_TRUE(p->writers_closed());
    EXPECT_FALSE(r.handshake_complete());
    // Clearing the handshake and the QR together moves the revision from 2 to 3, a single step.
    EXPECT_EQ(r.state_revision(), 3u);
    EXPECT_FALSE(r.current_qr());
    EXPECT_EQ(r.process_state(), ConnectorProcessState::failed);
    EXPECT_EQ(r.connector_state(), ConnectorState::disconnected);
    EXPECT_TRUE(r.kill_sent());
    EXPECT_EQ(r.stop_forced(), true);
    EXPECT_EQ(r.reader_outcome(), ReaderOutcome::failed(WhatsAppErrorCode::no_runtime));
    EXPECT_EQ(r.last_error_code(), "VL-WA-LOCAL-NO-RUNTIME");
    EXPECT_EQ(r.launch_data_root().has_value(), c.root_kept);
  }
}

// A QR is shown only while the connector is pairing and the given time is strictly before
// expiresAt, so at 2000 against 2000 it is already hidden. A hidden QR is also removed from the
// record, which advances the revision once, from 4 to 5.
TEST(BridgeStatus, AQrIsShownOnlyWhilePairingAndUnexpired) {
  struct Case {
    const char* name;
    ConnectorState state;
    std::uint64_t expires_at;
    std::uint64_t now;
    bool shown;
  };
  const Case cases[] = {
      {"pairing, expires later", ConnectorState::pairing, 2'000, 1'999, true},
      {"pairing, expires now", ConnectorState::pairing, 2'000, 2'000, false},
      {"pairing, expired", ConnectorState::pairing, 2'000, 2'001, false},
      {"no longer pairing", ConnectorState::connecting, 2'000, 1'000, false},
      {"a clock at the page's maximum", ConnectorState::pairing, SAFE_INTEGER_MAX, SAFE_INTEGER_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WhatsAppBridgeState bridge;
    BridgeRecord& r = bridge.shared().record;
    RecordFields f(r);
    f.bridge_generation = 2;
    f.last_event_sequence = 6;
    f.process_state = ConnectorProcessState::running;
    f.connector_state = c.state;
    f.handshake_complete = true;
    f.last_error_code = "VL-WA-LOCAL-QR-EXPIRED";
    f.state_revision = 4;
    // The QR text holds a double quote, so the output must escape it. The third value appears in
    // the output as eventSequence.
    f.current_qr = CurrentQr{"2@abc\"def", c.expires_at, 6, 4};
    const std::string json = status_json(read_status(bridge, true, c.now));
    // Everything except currentQr is the same in every case, with the case's state spelled by
    // wire_string.
    const std::string head = R"({"supported":true,"bridgeGeneration":2,"lastEventSequence":6,"processState":"running",)"
                             R"("connectorState":")" +
                             std::string(wire_string(c.state)) +
                             R"(","handshakeComplete":true,"hasLocalSession":true,)"
                             R"("lastErrorCode":"VL-WA-LOCAL-QR-EXPIRED","currentQr":)";
    if (c.shown) {
      EXPECT_EQ(json,
                head + R"({"qr":"2@abc\"def","expiresAt":)" + std::to_string(c.expires_at) + R"(,"eventSequence":6}})");
      // Showing a QR leaves the revision alone.
      EXPECT_EQ(r.state_revision(), 4u);
    } else {
      EXPECT_EQ(json, head + "null}");
      EXPECT_FALSE(r.current_qr());
      EXPECT_EQ(r.state_revision(), 5u);
      // Once cleared, a further read changes nothing.
      (void)read_status(bridge, true, c.now);
      EXPECT_EQ(r.state_revision(), 5u);
    }
  }
}

}  // namespace
