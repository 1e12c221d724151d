// The connector's event reader over real pipes, with a page sink that records what reaches the
// pages and a wall clock the test sets: framing, envelopes and payloads, the handshake, connection
// states, events while stopping, the QR window and its expiry, sequence numbers, and what happens
// when the pages cannot be reached.
#include "event_reader.hpp"

#include "clock.hpp"
#include "vl/json/reader.hpp"
#include "vl/os/fd.hpp"
#include "vl/whatsapp/limits.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_fixtures.hpp"
#include "reader_support.hpp"

namespace {

using namespace vl::whatsapp;
using namespace vl::whatsapp::test;
using namespace std::chrono_literals;
namespace json = vl::json;
namespace os = vl::os;

// Name of the thread the reader starts to withdraw a stored QR at its expiry; the tests count live
// threads of this name with threads_named and wait_for_threads to see that at most one waits and
// that it ends when its QR goes.
constexpr std::string_view QR_THREAD = "vl-wa-qr-expiry";

// A whole SYNC_PROGRESS frame with id "sync-1" and a trailing line feed, used throughout as an
// event that needs no particular connection state, so it is accepted right after HELLO.
const std::string SYNC = event_line(
    "SYNC_PROGRESS",
    R"({"completedThreads":1,"estimatedThreads":null,"completedMessages":2,"estimatedMessages":null,"firstPageReady":false})",
    "sync-1");

// The SYNC frame without its line feed, padded with blanks (white space around the value) to
// `size` bytes.
std::string sync_padded_to(std::size_t size) {
  // Drops the line feed so the blanks land after the JSON value, where they are white space inside
  // the same frame.
  std::string line = SYNC.substr(0, SYNC.size() - 1);
  // `size` must be at least the frame's own length. With MAX_FRAME_BYTES the result is exactly the
  // largest frame, and adding "\n" makes a full line one byte longer.
  line.append(size - line.size(), ' ');
  return line;
}

// One connector generation with its reader running over a pipe on a thread of the test.
class ReaderRun {
public:
  // The reader serves the generation of the `registrations`-th registration.
  explicit ReaderRun(EpochClock wall_clock = {}, int registrations = 1) {
    ::signal(SIGPIPE, SIG_IGN);  // as the application does: a closed reader gives EPIPE
    // The reader takes the read end; the run keeps the write end so it can feed bytes and later
    // close it to signal the end of the output.
    auto pipe = os::make_pipe();
    EXPECT_TRUE(pipe);
    m_write = std::move(pipe->write);
    // Each call registers a newer generation and `generation` keeps the last, so with 3
    // registrations the reader serves generation 3, as SequenceNumbers checks.
    for (int i = 0; i < registrations; ++i) generation = register_connector(bridge);
    // With no clock given, the reader reads the settable clock, so expiries move only when a test
    // sets it.
    if (!wall_clock) wall_clock = clock.clock();
    // The lambda captures `this`, which is why the class can be neither copied nor moved; the read
    // end and the clock move into the thread.
    m_thread = std::thread([this, fd = std::move(pipe->read), wall_clock = std::move(wall_clock)]() mutable {
      run_event_reader(bridge, generation, std::move(fd), sink, std::move(wall_clock));
      // Set once run_event_reader returns, so ended() can wait with a timeout instead of blocking
      // in join.
      m_finished.set_value();
    });
    // The future is taken once here; ended() may then be called any number of times.
    m_ended = m_finished.get_future();
  }
  // Closing the input first lets a reader still blocked in its read see the end and return, so the
  // join below cannot hang on a reader that waits for more bytes.
  ~ReaderRun() {
    end_input();
    // A reader still running after the timeout is reported, and the join below then waits for it
    // anyway.
    if (!ended()) ADD_FAILURE() << "the reader did not end";
    m_thread.join();
    // A QR still waiting for its expiry ends at once when its generation is gone.
    with_record(bridge, [](RecordFields r) { r.bridge_generation += 1000; });
  }
  // Copying would leave two objects behind the one `this` the reader thread uses.
  ReaderRun(const ReaderRun&) = delete;
  ReaderRun& operator=(const ReaderRun&) = delete;

  // False when the reader already closed its end.
  bool send(std::string_view bytes) { return os::write_all(m_write.get(), bytes).has_value(); }
  void end_input() { (void)m_write.close(); }
  // Ten seconds by default; EndOfOutput passes 100 ms to show that the reader has not ended yet.
  bool ended(std::chrono::milliseconds timeout = 10s) { return m_ended.wait_for(timeout) == std::future_status::ready; }

  // Lets AStraySignalIsNoEnd direct a signal at the reader's own thread.
  pthread_t reader_thread() { return m_thread.native_handle(); }

  // HELLO, delivered.
  void handshake() { deliver(hello_line(), 1); }
  // Sends `line` and waits for it to reach the pages as the `count`-th event, and to be counted
  // as delivered.
  void deliver(const std::string& line, std::size_t count) {
    // A refused write means the reader already closed its end.
    ASSERT_TRUE(send(line));
    // The sink holding `count` payloads shows the event reached the pages.
    ASSERT_TRUE(sink->wait_for(count)) << line;
    // The record's delivered count is waited for separately, since the payload being in the sink
    // does not show it. Checks made after deliver() can then rely on the record too.
    ASSERT_TRUE(wait_for_record(bridge, [count](const BridgeRecord& r) { return r.last_event_sequence() >= count; }));
  }

  template <class Getter>
  auto read(Getter getter) {
    // `getter` is a member of BridgeRecord, such as &BridgeRecord::process_state, read under the
    // record's lock by test::read_record.
    return test::read_record(bridge, getter);
  }

  // The event of each page payload, and its number.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& payload : sink->payloads()) {
      // A payload that fails to parse shows as "(not JSON)", so the comparison of types fails
      // readably instead of stopping the test.
      auto doc = json::read_json(payload);
      out.emplace_back(doc ? (*doc)["event"]["type"].as_string() : "(not JSON)");
    }
    return out;
  }
  std::vector<std::uint64_t> sequences() const {
    std::vector<std::uint64_t> out;
    // Each payload carries its number at the top level under "eventSequence", next to
    // "bridgeGeneration" and "event".
    for (const auto& payload : sink->payloads())
      out.push_back(json::read_json(payload).value()["eventSequence"].as_u64());
    return out;
  }

  // The shared record the reader updates and the tests inspect and change through with_record,
  // mark_stopping and register_connector.
  WhatsAppBridgeState bridge;
  // Shared with the reader, which emits each payload into it; has_main, refuse and on_emit let
  // tests make the pages unreachable or act during an emit.
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Used only when the constructor gets no clock of its own.
  SettableClock clock;
  // The generation of the last registration, which the reader serves and every payload carries.
  std::uint64_t generation = 0;

private:
  os::Fd m_write;
  std::promise<void> m_finished;
  std::future<void> m_ended;
  std::thread m_thread;
};

// How the reader ended, as the record shows it.
void expect_clean_end(ReaderRun& run) {
  ASSERT_TRUE(run.ended());
  // A clean end leaves the process in stopping, not failed, and asks for no stop.
  EXPECT_EQ(run.read(&BridgeRecord::reader_outcome), ReaderOutcome::clean_end());
  EXPECT_EQ(run.read(&BridgeRecord::process_state), ConnectorProcessState::stopping) << "not failed";
  EXPECT_FALSE(run.read(&BridgeRecord::stop_requested));
}
void expect_failed_with(ReaderRun& run, WhatsAppErrorCode code) {
  ASSERT_TRUE(run.ended());
  // A failure records the code in the outcome and, in wire form, as the last error, and it asks
  // for a stop.
  EXPECT_EQ(run.read(&BridgeRecord::reader_outcome), ReaderOutcome::failed(code));
  EXPECT_EQ(run.read(&BridgeRecord::process_state), ConnectorProcessState::failed);
  EXPECT_EQ(run.read(&BridgeRecord::last_error_code), std::string(wire_string(code)));
  // The handshake flag is cleared even when HELLO was delivered before the failure.
  EXPECT_FALSE(run.read(&BridgeRecord::handshake_complete));
  EXPECT_TRUE(run.read(&BridgeRecord::stop_requested));
}

TEST(EventReader, Framing) {
  const std::string SYNC_LINE = SYNC.substr(0, SYNC.size() - 1);
  // A display name of 20,000 bytes gives a frame far longer than the others, still well under the
  // 1 MiB limit.
  std::string large_thread =
      event_line("THREAD_UPSERTED", R"({"id":"t","kind":"group","displayName":")" + std::string(20'000, 'n') +
                                        R"(","unreadCount":0,"lastMessageAt":null})");
  struct Case {
    const char* name;
    // Writes are separate and spaced so the reader meets the frame in several pieces.
    std::vector<std::string> writes;  // each its own write, a pause between them
    bool end_input;
    std::vector<std::string> forwarded;
    // When set, the reader must fail with this code; when empty, it must end cleanly.
    std::optional<WhatsAppErrorCode> failure;  // none: the output ended cleanly
  };
  // The limit counts the bytes before the line feed. A carriage return ending the line is accepted
  // within it, and one byte more is refused even before any line feed arrives. After one final
  // carriage return is stripped, a line that is empty is refused. A second carriage return stays
  // as white space, while one inside the line is refused.
  const Case cases[] = {
      {"a frame of exactly 1 MiB", {sync_padded_to(MAX_FRAME_BYTES) + "\n"}, true, {"SYNC_PROGRESS"}, {}},
      {"1 MiB whose last byte is a carriage return",
       {sync_padded_to(MAX_FRAME_BYTES - 1) + "\r\n"},
       true,
       {"SYNC_PROGRESS"},
       {}},
      {"one byte more", {sync_padded_to(MAX_FRAME_BYTES + 1) + "\n"}, true, {}, WhatsAppErrorCode::protocol},
      {"one byte more ends the reader before any line feed",
       {sync_padded_to(MAX_FRAME_BYTES + 1)},
       false,
       {},
       WhatsAppErrorCode::protocol},
      {"CR LF", {SYNC_LINE + "\r\n"}, true, {"SYNC_PROGRESS"}, {}},
      {"two carriage returns: one stays, as white space", {SYNC_LINE + "\r\r\n"}, true, {"SYNC_PROGRESS"}, {}},
      {"a line of a lone carriage return", {"\r\n"}, true, {}, WhatsAppErrorCode::protocol},
      {"a carriage return inside a line", {SYNC_LINE + "\r" + SYNC}, true, {}, WhatsAppErrorCode::protocol},
      {"an empty line", {"\n"}, true, {}, WhatsAppErrorCode::protocol},
      {"a frame split over reads",
       {SYNC.substr(0, 7), SYNC.substr(7, 30), SYNC.substr(37, 1), SYNC.substr(38)},
       true,
       {"SYNC_PROGRESS"},
       {}},
      {"the line feed in a read of its own", {SYNC_LINE, "\n"}, true, {"SYNC_PROGRESS"}, {}},
      {"two frames in one read", {SYNC + SYNC}, true, {"SYNC_PROGRESS", "SYNC_PROGRESS"}, {}},
      {"a frame larger than a read", {large_thread}, true, {"THREAD_UPSERTED"}, {}},
      {"end of input inside a line", {SYNC_LINE}, true, {}, WhatsAppErrorCode::protocol},
      {"invalid UTF-8 in a string",
       {event_line("CONNECTOR_ERROR", "{\"code\":\"VL-WA-LOCAL-OFFLINE\",\"recoveryAction\":\"\xc3\x28\"}")},
       true,
       {},
       WhatsAppErrorCode::protocol},
      {"a byte that is not UTF-8 after the value", {SYNC_LINE + "\xff\n"}, true, {}, WhatsAppErrorCode::protocol},
      {"a NUL byte after the value", {SYNC_LINE + std::string(1, '\0') + "\n"}, true, {}, WhatsAppErrorCode::protocol},
      {"nothing after a refused frame is read", {"{}\n" + SYNC}, true, {}, WhatsAppErrorCode::protocol},
  };
  // Each case gets its own run, because every refusal ends the reader.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderRun run;
    // HELLO comes first so the case's frames are ordinary events, and it is always the first type
    // expected below.
    run.handshake();
    // Marked as stopping so the end of input counts as a clean end; without this, cases that
    // should succeed would fail as offline, as in EndOfOutput.
    mark_stopping(run.bridge);
    for (const auto& bytes : c.writes) {
      (void)run.send(bytes);  // a reader that refused the line closes its end early
      // The pause aims to make each piece arrive in a read of its own, as "a frame split over
      // reads" needs.
      std::this_thread::sleep_for(5ms);
    }
    // The case "one byte more ends the reader before any line feed" keeps the input open, so the
    // reader must end by itself on crossing the limit.
    if (c.end_input) run.end_input();
    ASSERT_TRUE(run.ended());
    std::vector<std::string> expected{"HELLO"};
    expected.insert(expected.end(), c.forwarded.begin(), c.forwarded.end());
    EXPECT_EQ(run.types(), expected);
    if (c.failure) {
      expect_failed_with(run, *c.failure);
    } else {
      expect_clean_end(run);
    }
  }
}

TEST(EventReader, Envelopes) {
  const std::string PAYLOAD =
      R"({"completedThreads":1,"estimatedThreads":null,"completedMessages":2,"estimatedMessages":null,"firstPageReady":false})";
  // Builds an object envelope with `before_payload` as its leading keys and the SYNC_PROGRESS
  // payload as the last key, ending in a line feed.
  const auto with = [&](std::string_view before_payload) {
    return "{" + std::string(before_payload) + R"("payload":)" + PAYLOAD + "}\n";
  };
  struct Case {
    const char* name;
    std::string line;
    bool accepted;
  };
  // Accepted are an object of exactly the keys v, id, type and payload in any order, or the array
  // [v, id, type, payload]. v must be the integer 1 and type one of the ten upper-case names. id
  // must be 1 to 128 bytes of letters, digits and : . - _, not starting with _. Reusing HELLO's id
  // is allowed.
  const Case cases[] = {
      {"the object form", with(R"("v":1,"id":"e","type":"SYNC_PROGRESS",)"), true},
      {"keys in another order",
       R"({"payload":)" + PAYLOAD +
           R"(,"type":"SYNC_PROGRESS","id":"e","v":1})"
           "\n",
       true},
      {"white space around the value", " \t" + with(R"("v":1,"id":"e","type":"SYNC_PROGRESS",)").insert(0, " "), true},
      {"the four-element array form", R"([1,"e","SYNC_PROGRESS",)" + PAYLOAD + "]\n", true},
      {"the id HELLO had already", with(R"("v":1,"id":"hello-1","type":"SYNC_PROGRESS",)"), true},
      {"an id of 128 bytes", with(R"("v":1,"id":")" + std::string(128, 'a') + R"(","type":"SYNC_PROGRESS",)"), true},
      {"an id of letters, digits and : . - _", with(R"("v":1,"id":"a1:b.c-d_e","type":"SYNC_PROGRESS",)"), true},
      {"an array of three",
       R"([1,"e","SYNC_PROGRESS"])"
       "\n",
       false},
      {"an array of five", R"([1,"e","SYNC_PROGRESS",)" + PAYLOAD + ",1]\n", false},
      {"v 2", with(R"("v":2,"id":"e","type":"SYNC_PROGRESS",)"), false},
      {"v 1.0", with(R"("v":1.0,"id":"e","type":"SYNC_PROGRESS",)"), false},
      {"v as text", with(R"("v":"1","id":"e","type":"SYNC_PROGRESS",)"), false},
      {"a fifth key", with(R"("v":1,"id":"e","type":"SYNC_PROGRESS","extra":0,)"), false},
      {"no payload",
       R"({"v":1,"id":"e","type":"SYNC_PROGRESS"})"
       "\n",
       false},
      {"a key twice", with(R"("v":1,"v":1,"id":"e","type":"SYNC_PROGRESS",)"), false},
      {"a type in lower case", with(R"("v":1,"id":"e","type":"sync_progress",)"), false},
      {"a type outside the ten", with(R"("v":1,"id":"e","type":"PING",)"), false},
      {"an empty id", with(R"("v":1,"id":"","type":"SYNC_PROGRESS",)"), false},
      {"an id of 129 bytes", with(R"("v":1,"id":")" + std::string(129, 'a') + R"(","type":"SYNC_PROGRESS",)"), false},
      {"an id that begins with _", with(R"("v":1,"id":"_e","type":"SYNC_PROGRESS",)"), false},
      {"an id with a blank", with(R"("v":1,"id":"e 1","type":"SYNC_PROGRESS",)"), false},
      {"two values on one line", with(R"("v":1,"id":"e","type":"SYNC_PROGRESS",)").insert(0, "1 "), false},
      {"not an object or array", "\"SYNC_PROGRESS\"\n", false},
  };
  // These runs are not marked as stopping, so closing the input after an accepted event is an
  // unexpected end and fails as offline.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderRun run;
    run.handshake();
    ASSERT_TRUE(run.send(c.line));
    if (c.accepted) {
      // Waits for HELLO and the event both to be emitted before closing, so the end cannot
      // overtake the forwarding.
      ASSERT_TRUE(run.sink->wait_for(2));
    }
    run.end_input();
    ASSERT_TRUE(run.ended());
    if (c.accepted) {
      EXPECT_EQ(run.types(), (std::vector<std::string>{"HELLO", "SYNC_PROGRESS"}));
      // The output then ended while the connector ran: unexpected.
      expect_failed_with(run, WhatsAppErrorCode::offline);
    } else {
      EXPECT_EQ(run.types(), std::vector<std::string>{"HELLO"});
      // Number 1 went to HELLO; a refused event takes none.
      EXPECT_EQ(run.read(&BridgeRecord::event_sequence), 1u) << "a refused event changes nothing";
      expect_failed_with(run, WhatsAppErrorCode::protocol);
    }
  }
}

// What the pages receive is the record as its writer gives it back: compact, keys ascending.
TEST(EventReader, PayloadsReachThePagesAsTheirRecordsWriteThem) {
  ReaderRun run;
  run.handshake();
  // The page payload wraps the event as {bridgeGeneration, eventSequence, event}, written
  // compactly with keys in ascending order at every level, including inside "event".
  EXPECT_EQ(
      run.sink->payloads().at(0),
      R"({"bridgeGeneration":1,"eventSequence":1,"event":{"id":"hello-1","payload":{"browserVersion":"146.0.7680.31",)"
      R"("capabilities":["qr_pairing","paged_sync","live_message_deltas","ordered_send","profile_erasure"],)"
      R"("connectorVersion":"0.1.0","protocolVersion":1,"whatsappWebJsVersion":"1.34.7"},"type":"HELLO","v":1}})");
  // HELLO took number 1, so the first fixture event is number 2.
  std::size_t count = 1;
  for (const auto& f : payload_fixtures()) {
    // The events that need no particular connection state.
    if (f.type == "HELLO" || f.type == "STATE_CHANGED" || f.type == "QR_CHANGED" || f.type == "CONNECTOR_ERROR")
      continue;
    SCOPED_TRACE(f.type);
    // Each fixture is sent twice, once with every field and once with the fewest allowed, and each
    // must come back in its own written form.
    for (std::string_view payload : {f.full, f.minimal}) {
      ++count;
      // The id "data-N" is chosen to match the number N the event should get. For example, the
      // first fixture's full form gets id "data-2" and eventSequence 2.
      run.deliver(event_line(f.type, payload, "data-" + std::to_string(count)), count);
      // Compares by content: the minimal form gets minimal_written, everything else full_written.
      const std::string expected_written(payload == f.full ? f.full_written : f.minimal_written);
      EXPECT_EQ(run.sink->payloads().back(), R"({"bridgeGeneration":1,"eventSequence":)" + std::to_string(count) +
                                                 R"(,"event":{"id":"data-)" + std::to_string(count) +
                                                 R"(","payload":)" + expected_written + R"(,"type":")" +
                                                 std::string(f.type) + R"(","v":1}})");
    }
  }
  // A SYNC_PROGRESS may also come as the array of its values.
  run.deliver(event_line("SYNC_PROGRESS", "[2,5,30,40,true]", "arr"), ++count);
  // Only the payload part is matched; the rest of the wrapper was checked above.
  EXPECT_NE(
      run.sink->payloads().back().find(
          R"("payload":{"completedMessages":30,"completedThreads":2,"estimatedMessages":40,"estimatedThreads":5,"firstPageReady":true})"),
      std::string::npos);

  struct Refused {
    const char* name;
    std::string line;
  };
  // Each must fail the connector as a protocol error with nothing forwarded after HELLO. Among the
  // reasons are null for an optional key, an unknown key, 3.0 where an unsigned integer is
  // required, and a count of 9007199254740992, one past the largest integer a double holds
  // exactly.
  const Refused cases[] = {
      {"an optional key given as null", event_line("STATE_CHANGED", R"({"state":"pairing","reasonCode":null})")},
      {"a record given as an array where an object is required",
       event_line("THREAD_UPSERTED", R"(["t","direct","n",0,null,"m",false,false])")},
      {"an unknown key", event_line("MESSAGE_REVOKED", R"({"id":"m","threadId":"t","extra":1})")},
      {"an unsigned integer written 3.0",
       event_line("THREAD_UPSERTED",
                  R"({"id":"t","kind":"direct","displayName":"n","unreadCount":3.0,"lastMessageAt":null})")},
      {"a negative count",
       event_line("THREAD_UPSERTED",
                  R"({"id":"t","kind":"direct","displayName":"n","unreadCount":-1,"lastMessageAt":null})")},
      {"an image without media",
       event_line("MESSAGE_UPSERTED", R"({"id":"m","threadId":"t","senderId":"s","direction":"inbound","kind":"image",)"
                                      R"("body":"","sentAt":null,"delivery":"received","replyToId":null})")},
      {"an error code outside the nine", event_line("CONNECTOR_ERROR", R"({"code":"VL-WA-LOCAL-NOPE"})")},
      {"a count past the safe maximum",
       event_line("BATCH_PROGRESS", R"({"batchId":"b","state":"sending","total":9007199254740992,"completed":0,)"
                                    R"("sent":0,"failed":0,"cancelled":0})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate run per case, since each refusal ends its reader while `run` stays alive.
    ReaderRun other;
    other.handshake();
    ASSERT_TRUE(other.send(c.line));
    ASSERT_TRUE(other.ended());
    EXPECT_EQ(other.types(), std::vector<std::string>{"HELLO"});
    EXPECT_EQ(other.read(&BridgeRecord::connector_state), ConnectorState::disconnected);
    expect_failed_with(other, WhatsAppErrorCode::protocol);
  }
}

TEST(EventReader, Handshake) {
  {
    ReaderRun run;
    // Before HELLO the process is only starting.
    EXPECT_EQ(run.read(&BridgeRecord::process_state), ConnectorProcessState::starting);
    run.handshake();
    EXPECT_EQ(run.sequences(), std::vector<std::uint64_t>{1});
    ASSERT_TRUE(wait_for_record(run.bridge, [](const BridgeRecord& r) { return r.last_event_sequence() == 1; }));
    EXPECT_EQ(run.read(&BridgeRecord::process_state), ConnectorProcessState::running);
    EXPECT_TRUE(run.read(&BridgeRecord::handshake_complete));
    // HELLO's delivery clears the deadline by which it had to arrive.
    EXPECT_FALSE(run.read(&BridgeRecord::hello_deadline)) << "cleared once HELLO was delivered";
    EXPECT_EQ(run.read(&BridgeRecord::event_sequence), 1u);
  }

  struct Case {
    const char* name;
    bool hello_first;
    // Applied to the record after any HELLO and before the case's frame is sent.
    std::function<void(WhatsAppBridgeState&)> before;  // a change of the record before the frame
    std::string line;
    WhatsAppErrorCode failure;
  };
  // The same HELLO as hello_line() except for connectorVersion "0.1.1", so only the pinned
  // connector version differs.
  const std::string wrong_pins = event_line(
      "HELLO", R"({"protocolVersion":1,"connectorVersion":"0.1.1","whatsappWebJsVersion":"1.34.7",)"
               R"("browserVersion":"146.0.7680.31","capabilities":["qr_pairing","paged_sync","live_message_deltas",)"
               R"("ordered_send","profile_erasure"]})");
  // A generation that is stopped, or one already failed, ends the reader as offline; an
  // out-of-order or repeated HELLO, a wrong pin, or HELLO during stopping ends it as a protocol
  // error.
  const Case cases[] = {
      {"an event before HELLO", false, nullptr, SYNC, WhatsAppErrorCode::protocol},
      {"a second HELLO", true, nullptr, hello_line(), WhatsAppErrorCode::protocol},
      {"HELLO with another connector version", false, nullptr, wrong_pins, WhatsAppErrorCode::protocol},
      {"HELLO once the connector is being stopped", false, [](WhatsAppBridgeState& b) { mark_stopping(b); },
       hello_line(), WhatsAppErrorCode::protocol},
      {"an event for a connector already stopped", true,
       [](WhatsAppBridgeState& b) {
         with_record(b, [](RecordFields r) { r.process_state = ConnectorProcessState::stopped; });
       },
       SYNC, WhatsAppErrorCode::offline},
      {"an event for a failed connector", false,
       [](WhatsAppBridgeState& b) {
         with_record(b, [](RecordFields r) { r.process_state = ConnectorProcessState::failed; });
       },
       hello_line(), WhatsAppErrorCode::offline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderRun run;
    if (c.hello_first) run.handshake();
    // Taken after any HELLO, so it counts only what the case's own frame would add.
    const std::size_t before = run.sink->payloads().size();
    if (c.before) c.before(run.bridge);
    ASSERT_TRUE(run.send(c.line));
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(run.sink->payloads().size(), before) << "nothing forwarded";
    expect_failed_with(run, c.failure);
  }

  // A generation that moved on: the old reader ends at its next frame and changes nothing of the
  // new one.
  ReaderRun run;
  run.handshake();
  // The record now belongs to a newer generation, while the running reader still serves the old
  // one.
  const std::uint64_t newer = register_connector(run.bridge);
  ASSERT_TRUE(run.send(SYNC));
  ASSERT_TRUE(run.ended());
  // Only HELLO: the old reader's SYNC is never forwarded.
  EXPECT_EQ(run.sink->payloads().size(), 1u);
  EXPECT_EQ(run.read(&BridgeRecord::bridge_generation), newer);
  // The newer generation keeps its fresh state, untouched by the old reader's end: starting, still
  // running, no error and no stop.
  EXPECT_EQ(run.read(&BridgeRecord::process_state), ConnectorProcessState::starting);
  EXPECT_EQ(run.read(&BridgeRecord::reader_outcome), ReaderOutcome::running());
  EXPECT_FALSE(run.read(&BridgeRecord::last_error_code));
  EXPECT_FALSE(run.read(&BridgeRecord::stop_requested));
}

TEST(EventReader, ConnectionStates) {
  ReaderRun run;
  run.handshake();
  std::size_t count = 1;
  run.deliver(state_line("pairing"), ++count);
  // The revision counts changes of the QR slot. Entering pairing with no QR leaves it at 0, and
  // storing the QR below makes it 1.
  EXPECT_EQ(run.read(&BridgeRecord::state_revision), 0u) << "pairing keeps the QR slot as it is";
  run.deliver(qr_line("qr-1", *run.clock.now + 60'000), ++count);
  EXPECT_EQ(run.read(&BridgeRecord::state_revision), 1u);
  ASSERT_TRUE(run.read(&BridgeRecord::current_qr));

  // Pairing to connecting drops the QR.
  run.deliver(state_line("connecting"), ++count);
  EXPECT_EQ(run.read(&BridgeRecord::connector_state), ConnectorState::connecting);
  EXPECT_FALSE(run.read(&BridgeRecord::current_qr));
  EXPECT_EQ(run.read(&BridgeRecord::state_revision), 2u);

  // Connecting to pairing keeps whatever QR is held, and the revision.
  with_record(run.bridge, [](RecordFields r) { r.current_qr = CurrentQr{"held", 1'800'000'000'000, 9, 2}; });
  run.deliver(state_line("pairing"), ++count);
  EXPECT_TRUE(run.read(&BridgeRecord::current_qr));
  EXPECT_EQ(run.read(&BridgeRecord::state_revision), 2u);

  // A reason code is the last error; a state without one clears it.
  run.deliver(state_line("connecting", "VL-WA-LOCAL-RELINK"), ++count);
  EXPECT_EQ(run.read(&BridgeRecord::last_error_code), "VL-WA-LOCAL-RELINK");
  EXPECT_FALSE(run.read(&BridgeRecord::current_qr));
  run.deliver(state_line("initial_sync"), ++count);
  EXPECT_FALSE(run.read(&BridgeRecord::last_error_code));
  run.deliver(state_line("ready"), ++count);
  // Repeating the current state is accepted and forwarded.
  run.deliver(state_line("ready"), ++count);  // the current state again
  run.deliver(state_line("disconnected"), ++count);
  EXPECT_EQ(run.read(&BridgeRecord::connector_state), ConnectorState::disconnected);

  // Ready is reached only through a sync: refused from disconnected, and nothing changes.
  const std::uint64_t revision = run.read(&BridgeRecord::state_revision);
  ASSERT_TRUE(run.send(state_line("ready")));
  ASSERT_TRUE(run.ended());
  // `count` events were forwarded, and the refused one adds no payload and takes no number.
  EXPECT_EQ(run.sink->payloads().size(), count);
  EXPECT_EQ(run.read(&BridgeRecord::connector_state), ConnectorState::disconnected);
  EXPECT_EQ(run.read(&BridgeRecord::event_sequence), count);
  // The failure's own clearing of the QR slot accounts for the one step.
  EXPECT_EQ(run.read(&BridgeRecord::state_revision), revision + 1) << "only the failure's own QR clearing";
  expect_failed_with(run, WhatsAppErrorCode::protocol);
}

TEST(EventReader, EventsWhileStopping) {
  {
    // Live states are applied silently; everything else is forwarded with the next number.
    ReaderRun run;
    run.handshake();
    std::size_t count = 1;
    run.deliver(state_line("connecting"), ++count);
    run.deliver(state_line("initial_sync"), ++count);
    // From here on, live connection states change the record without being forwarded.
    mark_stopping(run.bridge);
    // Not forwarded, so the wait is on the record's state instead of the sink.
    ASSERT_TRUE(run.send(state_line("ready")));
    ASSERT_TRUE(wait_for_record(run.bridge,
                                [](const BridgeRecord& r) { return r.connector_state() == ConnectorState::ready; }));
    ASSERT_TRUE(run.send(state_line("reconnecting", "VL-WA-LOCAL-OFFLINE")));
    // Getting number 4 shows the two silent states took no number.
    run.deliver(SYNC, ++count);
    EXPECT_EQ(run.read(&BridgeRecord::connector_state), ConnectorState::reconnecting);
    EXPECT_EQ(run.read(&BridgeRecord::last_error_code), "VL-WA-LOCAL-OFFLINE");
    // failed is still forwarded during stopping, and gets number 5.
    run.deliver(state_line("failed"), ++count);
    EXPECT_EQ(run.types(),
              (std::vector<std::string>{"HELLO", "STATE_CHANGED", "STATE_CHANGED", "SYNC_PROGRESS", "STATE_CHANGED"}));
    EXPECT_EQ(run.sequences(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(run.read(&BridgeRecord::last_event_sequence), 5u);
    run.end_input();
    // Input ends after the stop was marked, so the end is the clean one.
    expect_clean_end(run);
  }
  {
    // A QR while pairing is dropped with no change at all.
    ReaderRun run;
    run.handshake();
    run.deliver(state_line("pairing"), 2);
    mark_stopping(run.bridge);
    // Taken after the stop is marked, to show the late QR changes nothing.
    const std::uint64_t revision = run.read(&BridgeRecord::state_revision);
    ASSERT_TRUE(run.send(qr_line("late", *run.clock.now + 60'000)));
    // The SYNC getting number 3 shows the dropped QR took no number.
    run.deliver(SYNC, 3);
    EXPECT_FALSE(run.read(&BridgeRecord::current_qr));
    EXPECT_EQ(run.read(&BridgeRecord::state_revision), revision);
    EXPECT_EQ(run.sequences(), (std::vector<std::uint64_t>{1, 2, 3}));
    run.end_input();
    expect_clean_end(run);
  }
  struct Case {
    const char* name;
    std::vector<std::string> before_stop;
    std::string line;
  };
  // During stopping, a QR outside pairing, or a state move the connector may not make (ready right
  // after HELLO), still fails it as a protocol error.
  const Case refused[] = {
      {"a QR while not pairing", {state_line("connecting")}, qr_line("q", 1'700'000'060'000)},
      {"a live state the connector may not move to", {}, state_line("ready")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ReaderRun run;
    run.handshake();
    std::size_t count = 1;
    for (const auto& line : c.before_stop) run.deliver(line, ++count);
    mark_stopping(run.bridge);
    ASSERT_TRUE(run.send(c.line));
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(run.sink->payloads().size(), count);
    expect_failed_with(run, WhatsAppErrorCode::protocol);
  }
}

TEST(EventReader, EndOfOutput) {
  {
    ReaderRun run;
    run.handshake();
    run.end_input();
    expect_failed_with(run, WhatsAppErrorCode::offline);  // while running: unexpected
  }
  {
    ReaderRun run;
    run.end_input();
    expect_failed_with(run, WhatsAppErrorCode::offline);  // before any HELLO
  }
  {
    // The connector exits on its SHUTDOWN before the stop is committed: the reader waits for the
    // lifecycle change in flight, and the end is the clean one.
    ReaderRun run;
    run.handshake();
    // Holding the lifecycle mutex stands for a stop being committed elsewhere; the reader's
    // handling of the end must wait for it.
    std::unique_lock lifecycle(run.bridge.shared().lifecycle_mutex);
    run.end_input();
    // The reader has seen the end but cannot decide clean or failed while the change is in flight.
    EXPECT_FALSE(run.ended(100ms)) << "the reader waits for the lifecycle change in flight";
    // The stop is recorded before the mutex is released, so the reader, once it gets the mutex,
    // finds the process stopping and ends cleanly.
    mark_stopping(run.bridge);
    lifecycle.unlock();
    expect_clean_end(run);
  }
}

// A signal that interrupts the reader's read is no end of the output.
TEST(EventReader, AStraySignalIsNoEnd) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  // The handler does nothing, and without SA_RESTART each signal makes the reader's blocked read
  // fail with EINTR, which must be read again rather than taken as the end.
  action.sa_flags = 0;  // no restart: the blocked read returns EINTR
  struct sigaction previous {};
  // The previous action is restored after the run has ended, so the reader thread is gone by then.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  {
    ReaderRun run;
    run.handshake();
    for (int i = 0; i < 5; ++i) {
      // The pause lets the reader return to its blocking read between signals, so each signal
      // interrupts a read.
      std::this_thread::sleep_for(20ms);  // the reader is back in its read by now
      ASSERT_EQ(::pthread_kill(run.reader_thread(), SIGUSR1), 0);
    }
    // The reader survived five interrupted reads and still forwards the next event as number 2.
    run.deliver(SYNC, 2);
    EXPECT_EQ(run.read(&BridgeRecord::process_state), ConnectorProcessState::running);
    EXPECT_EQ(run.read(&BridgeRecord::reader_outcome), ReaderOutcome::running());
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(EventReader, QrWindowAndExpiry) {
  {
    ReaderRun run;
    // Read before HELLO; the settable clock does not move by itself, so all expiries below are
    // measured from this value.
    const std::uint64_t now = *run.clock.now;
    run.handshake();
    run.deliver(state_line("pairing"), 2);
    // The latest expiry the window allows.
    run.deliver(qr_line("edge", now + QR_WINDOW_MILLIS), 3);
    auto qr = run.read(&BridgeRecord::current_qr);
    ASSERT_TRUE(qr);
    EXPECT_EQ(qr->qr, "edge");
    EXPECT_EQ(qr->expires_at, now + QR_WINDOW_MILLIS);
    // The held QR records the number of the event that brought it (3) and the slot revision it
    // made (1).
    EXPECT_EQ(qr->event_sequence, 3u);
    EXPECT_EQ(qr->state_revision, 1u);
    EXPECT_EQ(run.read(&BridgeRecord::state_revision), 1u);
    // A millisecond more is refused.
    ASSERT_TRUE(run.send(qr_line("late", now + QR_WINDOW_MILLIS + 1)));
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(run.sink->payloads().size(), 3u);
    expect_failed_with(run, WhatsAppErrorCode::protocol);
  }
  {
    // A QR outside pairing.
    ReaderRun run;
    run.handshake();
    // After HELLO alone the connector is not pairing, so any QR is refused.
    ASSERT_TRUE(run.send(qr_line("q", *run.clock.now + 1000)));
    expect_failed_with(run, WhatsAppErrorCode::protocol);
  }
  {
    // Expired on arrival: forwarded, but never held, and no thread waits for it.
    ReaderRun run;
    run.handshake();
    run.deliver(state_line("pairing"), 2);
    // An expiry equal to now counts as expired: the QR is forwarded but not stored.
    run.deliver(qr_line("old", *run.clock.now), 3);
    EXPECT_FALSE(run.read(&BridgeRecord::current_qr));
    // The revision ends at 2 even though no QR is held.
    EXPECT_EQ(run.read(&BridgeRecord::state_revision), 2u);
    std::this_thread::sleep_for(20ms);
    // The pause gives a wrongly started expiry thread time to show up before the count is taken.
    EXPECT_EQ(threads_named(QR_THREAD), 0);
  }
  {
    // Expired while it was being forwarded: dropped at once after delivery.
    ReaderRun run;
    run.handshake();
    run.deliver(state_line("pairing"), 2);
    const std::uint64_t expires = *run.clock.now + 1000;
    // The clock reaches the expiry while the payload is being emitted, so the reader finds the QR
    // expired once delivery returns.
    run.sink->on_emit = [&run, expires] { run.clock.now->store(expires); };
    run.deliver(qr_line("brief", expires), 3);
    ASSERT_TRUE(wait_for_record(run.bridge, [](const BridgeRecord& r) { return r.last_event_sequence() == 3; }));
    EXPECT_FALSE(run.read(&BridgeRecord::current_qr));
    EXPECT_EQ(run.read(&BridgeRecord::state_revision), 2u);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(threads_named(QR_THREAD), 0);
  }
}

TEST(EventReader, StoredQrExpiresAtItsTime) {
  ReaderRun run;
  const std::uint64_t now = *run.clock.now;
  run.handshake();
  run.deliver(state_line("pairing"), 2);
  run.deliver(qr_line("first", now + 60'000), 3);
  // Storing a QR starts one expiry thread.
  ASSERT_TRUE(wait_for_threads(QR_THREAD, 1));

  // A second QR replaces the first, whose thread ends at once without any change.
  run.deliver(qr_line("second", now + 90'000), 4);
  // The revision is 2: 1 for the first QR and 2 for its replacement.
  EXPECT_EQ(run.read(&BridgeRecord::current_qr)->qr, "second");
  EXPECT_EQ(run.read(&BridgeRecord::state_revision), 2u);
  std::this_thread::sleep_for(50ms);
  // Still exactly one thread, because the first QR's thread ended when it was replaced.
  EXPECT_TRUE(wait_for_threads(QR_THREAD, 1));
  // Reaching the first QR's expiry changes nothing, since the slot now holds the second.
  run.clock.set(run.bridge, now + 60'000);  // the first one's time: nothing happens
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(run.read(&BridgeRecord::current_qr)->qr, "second");
  EXPECT_EQ(run.read(&BridgeRecord::state_revision), 2u);

  // Its own time: gone, the revision advanced and waiters told; no page event.
  run.clock.set(run.bridge, now + 90'000);
  ASSERT_TRUE(wait_for_record(run.bridge, [](const BridgeRecord& r) { return !r.current_qr(); }));
  EXPECT_EQ(run.read(&BridgeRecord::state_revision), 3u);
  EXPECT_EQ(run.sink->payloads().size(), 4u);
  EXPECT_TRUE(wait_for_threads(QR_THREAD, 0));

  // A connector that floods QR codes leaves one thread waiting, not one per code.
  std::size_t count = 4;
  // All fifty expire at now + 100,001, after the clock's now + 90,000, so each is stored and
  // replaces the one before; a single thread stays.
  for (int i = 0; i < 50; ++i) run.deliver(qr_line("flood-" + std::to_string(i), now + 100'001), ++count);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(wait_for_threads(QR_THREAD, 1)) << threads_named(QR_THREAD);

  // A state that drops the QR ends its thread too.
  run.deliver(state_line("connecting"), ++count);
  EXPECT_TRUE(wait_for_threads(QR_THREAD, 0));
}

// On the real wall clock the thread's own timed wait withdraws the QR, with nothing else happening.
TEST(EventReader, StoredQrExpiresOnTheWallClock) {
  // The real wall clock: expiry relies on the thread's timed wait, and nothing sets a clock.
  ReaderRun run(now_epoch_millis);
  run.handshake();
  run.deliver(state_line("pairing"), 2);
  run.deliver(qr_line("brief", now_epoch_millis() + 300), 3);
  ASSERT_TRUE(wait_for_record(run.bridge, [](const BridgeRecord& r) { return !r.current_qr(); }));
  // One step for storing and one for the withdrawal at expiry.
  EXPECT_EQ(run.read(&BridgeRecord::state_revision), 2u);

  // A clock set before 1970 reads as the largest time, so every QR has expired on arrival.
  ReaderRun before_epoch([] { return epoch_millis_of(-1, 0); });
  before_epoch.handshake();
  before_epoch.deliver(state_line("pairing"), 2);
  // Even the largest expiry a QR may carry is not after the largest time, so it is not held.
  before_epoch.deliver(qr_line("q", SAFE_INTEGER_MAX), 3);
  EXPECT_FALSE(before_epoch.read(&BridgeRecord::current_qr));
  EXPECT_EQ(before_epoch.read(&BridgeRecord::state_revision), 2u);
}

TEST(EventReader, ConnectorErrors) {
  ReaderRun run;
  run.handshake();
  run.deliver(state_line("pairing"), 2);
  run.deliver(qr_line("q", *run.clock.now + 60'000), 3);
  // A non-fatal OFFLINE error only sets the last error; the QR and the revision stay.
  run.deliver(event_line("CONNECTOR_ERROR", R"({"code":"VL-WA-LOCAL-OFFLINE","fatal":false})"), 4);
  EXPECT_TRUE(run.read(&BridgeRecord::current_qr)) << "kept";
  EXPECT_EQ(run.read(&BridgeRecord::last_error_code), "VL-WA-LOCAL-OFFLINE");
  EXPECT_EQ(run.read(&BridgeRecord::state_revision), 1u);
  // QR-EXPIRED clears the held QR and advances the revision to 2.
  run.deliver(event_line("CONNECTOR_ERROR", R"({"code":"VL-WA-LOCAL-QR-EXPIRED","recoveryAction":"pair again"})"), 5);
  EXPECT_FALSE(run.read(&BridgeRecord::current_qr));
  EXPECT_EQ(run.read(&BridgeRecord::last_error_code), "VL-WA-LOCAL-QR-EXPIRED");
  EXPECT_EQ(run.read(&BridgeRecord::state_revision), 2u);
  EXPECT_EQ(run.read(&BridgeRecord::process_state), ConnectorProcessState::running) << "an error event is only news";
}

TEST(EventReader, SequenceNumbers) {
  // The third generation: its events are numbered from 1 again and carry its number.
  ReaderRun numbered({}, 3);
  ASSERT_EQ(numbered.generation, 3u);
  numbered.handshake();
  // Numbers 2 to 20, each waited for before the next.
  for (std::size_t i = 2; i <= 20; ++i) numbered.deliver(SYNC, i);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 1; i <= 20; ++i) expected.push_back(i);
  EXPECT_EQ(numbered.sequences(), expected);
  for (const auto& payload : numbered.sink->payloads()) {
    EXPECT_EQ(json::read_json(payload).value()["bridgeGeneration"].as_u64(), numbered.generation);
  }
  ASSERT_TRUE(wait_for_record(numbered.bridge, [](const BridgeRecord& r) { return r.last_event_sequence() == 20; }));

  // The last number the page can hold, then no more.
  with_record(numbered.bridge, [](RecordFields r) { r.event_sequence = MAX_EVENT_SEQUENCE - 1; });
  numbered.deliver(SYNC, 21);
  EXPECT_EQ(numbered.sequences().back(), MAX_EVENT_SEQUENCE);
  // The number after the largest is refused: nothing forwarded and a protocol failure.
  ASSERT_TRUE(numbered.send(SYNC));
  ASSERT_TRUE(numbered.ended());
  EXPECT_EQ(numbered.sink->payloads().size(), 21u);
  expect_failed_with(numbered, WhatsAppErrorCode::protocol);
}

TEST(EventReader, PagesOutOfReach) {
  {
    // No window "main": the first event that passes every check fails the connector.
    ReaderRun run;
    // Without the window, the emit fails even for HELLO.
    run.sink->has_main = false;
    ASSERT_TRUE(run.send(hello_line()));
    ASSERT_TRUE(run.ended());
    EXPECT_TRUE(run.sink->payloads().empty());
    // The number was assigned and the event applied before the send was tried; none was counted as
    // delivered.
    EXPECT_EQ(run.read(&BridgeRecord::event_sequence), 1u) << "the event was applied before it could not be sent";
    EXPECT_EQ(run.read(&BridgeRecord::last_event_sequence), 0u);
    expect_failed_with(run, WhatsAppErrorCode::upstream);
  }
  {
    ReaderRun run;
    run.handshake();
    // From now on the sink rejects emits; HELLO was already delivered as number 1.
    run.sink->refuse = true;
    ASSERT_TRUE(run.send(SYNC));
    expect_failed_with(run, WhatsAppErrorCode::upstream);
    EXPECT_EQ(run.read(&BridgeRecord::last_event_sequence), 1u);
  }
  {
    // A newer generation while the event was on its way: the reader ends, the newer one stays.
    ReaderRun run;
    run.handshake();
    // During the emit the record moves to a newer generation, so after it the reader finds its
    // generation gone.
    run.sink->on_emit = [&run] { with_record(run.bridge, [](RecordFields r) { ++r.bridge_generation; }); };
    ASSERT_TRUE(run.send(SYNC));
    ASSERT_TRUE(run.ended());
    // The reader ended without failing or stopping what now belongs to the newer generation: its
    // state, outcome and last error are left as they were.
    EXPECT_EQ(run.read(&BridgeRecord::bridge_generation), run.generation + 1);
    EXPECT_EQ(run.read(&BridgeRecord::process_state), ConnectorProcessState::running);
    EXPECT_EQ(run.read(&BridgeRecord::reader_outcome), ReaderOutcome::running());
    EXPECT_FALSE(run.read(&BridgeRecord::last_error_code));
  }
}

}  // namespace
