#pragma once
// The host's lifecycle work on a running connector: sending it START and BEGIN_PAIRING, or the
// frames that end it, recording a failure, stopping a generation's process tree within a grace,
// then committing how it ended into the bridge record, and the forced kill.
//
// Every operation is bound to the generation it was started for: a newer generation is never
// touched (the offline code, or nothing at all). Locks are taken in the bridge's order,
// `lifecycle_mutex` before `state_mutex`; a frame write holds `lifecycle_mutex` for at most the
// bridge's frame-write time and never `state_mutex` (but for the write that never waits, one
// write(2) under both: connector_input.hpp), and a stop holds `state_mutex` only for each short look
// and `lifecycle_mutex` only for its commit.
#include "frames.hpp"
#include "vl/json/record.hpp"
#include "vl/whatsapp/codes.hpp"
#include "vl/whatsapp/state.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vl::whatsapp {

// The answer of a lifecycle command, written to the page with its keys in this order.
struct ConnectorCommandResult {
  bool accepted = true;                 // always true: a refusal is a code instead
  std::uint64_t bridge_generation = 0;  // the generation the frame was written to
  std::string request_id;               // the frame's id
  friend bool operator==(const ConnectorCommandResult&, const ConnectorCommandResult&) = default;
};
constexpr auto json_record(const ConnectorCommandResult*) {
  using R = ConnectorCommandResult;
  return json::describe<R>("ConnectorCommandResult", json::field("accepted", &R::accepted),
                           json::field("bridgeGeneration", &R::bridge_generation),
                           json::field("requestId", &R::request_id));
}

// The answer of a stop the page asked for (shutdown, erase), keys in this order.
struct ConnectorStopResult {
  std::uint64_t bridge_generation = 0;  // the generation that was stopped
  bool graceful = true;                 // false exactly when its process tree had to be killed
  bool erased = false;                  // the login session is proven gone (erase only)
  friend bool operator==(const ConnectorStopResult&, const ConnectorStopResult&) = default;
};
constexpr auto json_record(const ConnectorStopResult*) {
  using R = ConnectorStopResult;
  return json::describe<R>("ConnectorStopResult", json::field("bridgeGeneration", &R::bridge_generation),
                           json::field("graceful", &R::graceful), json::field("erased", &R::erased));
}

// The lifecycle commands the host sends to a running connector and expects to keep running.
enum class LifecycleCommand : std::uint8_t { start, begin_pairing };

// Writes one lifecycle frame ({"id","payload":{},"type","v":1}) to the running connector of
// `generation`, whose HELLO was accepted. Refused with nothing written and no request id used:
// another generation, or a connector not running with its handshake done (offline); START while
// the connector reports that it needs a new pairing (relink). The request counter at its bound is
// the protocol code. A failed or late write, or a connector input that is gone, fails the
// connector (fail_connector) with the write's code and answers it.
std::expected<ConnectorCommandResult, WhatsAppErrorCode> send_lifecycle_command(WhatsAppBridgeState& bridge,
                                                                                std::uint64_t generation,
                                                                                LifecycleCommand command);

// The frames that end a connector: SHUTDOWN alone, or DISCONNECT_AND_ERASE then SHUTDOWN (an
// erase).
inline constexpr std::string_view SHUTDOWN_FRAMES[] = {SHUTDOWN_COMMAND};
inline constexpr std::string_view ERASE_FRAMES[] = {DISCONNECT_AND_ERASE_COMMAND, SHUTDOWN_COMMAND};

// Writes `types` (exactly one of the two lists above; anything else is the protocol code) to the
// running connector of `generation`, whose HELLO was accepted, in one write, each frame with its
// own request id; then closes the connector's input and commits the stop (commit_lifecycle_stop).
// Refused with nothing written: another generation, or not running with its handshake (offline).
// A failed or late write, or a failed commit, fails the connector with that code and answers it.
std::expected<void, WhatsAppErrorCode> send_lifecycle_frames(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                             std::span<const std::string_view> types);

// After the lifecycle frames were written (the caller holds `lifecycle_mutex`): the connector of
// `generation`, whose input is out of the record and whose tree is still held, is now stopping
// (BridgeRecord::mark_stopping); with `erase` its erase is pending too (a second pending erase is
// the duplicate code). Takes `state_mutex` and notifies. Offline for another generation, an input
// back in the record, or no tree.
std::expected<void, WhatsAppErrorCode> commit_lifecycle_stop(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                             bool erase);

// The application's exit asks the connector of `generation`, running with its handshake, to
// leave: SHUTDOWN through send_lifecycle_frames. Any failure kills the connector
// (kill_connector) and is the answer; a kill that fails itself answers its own code instead.
std::expected<void, WhatsAppErrorCode> shutdown_connector_on_exit(WhatsAppBridgeState& bridge,
                                                                  std::uint64_t generation);

// Records that `generation` failed with `code` and stops it: its input is closed, its handshake
// forgotten, its QR dropped, no new child may register, and `code` (normalised) is its last
// error. With a process tree the connector is `stopping` while the tree is stopped at once (no
// grace), and `failed` afterwards whatever the stop answered; without one it is `failed` at once.
// For another generation nothing changes.
void fail_connector(WhatsAppBridgeState& bridge, std::uint64_t generation, WhatsAppErrorCode code);

// The same, but only while the connector of `generation` runs with its handshake; whether it
// applied.
bool fail_connector_if_running(WhatsAppBridgeState& bridge, std::uint64_t generation, WhatsAppErrorCode code);

// Stops the process tree of `generation`; never writes to the connector (callers send SHUTDOWN
// first). Until `grace` has passed the tree may end by itself; then its group gets SIGKILL (again
// on a later pass should nothing have been signalled) and must be gone within the bridge's kill
// wait. Once the tree is gone the event reader must report the end of the output within the
// bridge's reader-end wait. Then the result is committed: the tree and input released, the QR
// dropped, the connector `disconnected` and `stopped` (graceful; `stopping` while an erase of
// this generation is pending), or `failed` with the internal failure when it had to be killed.
// Answers whether the tree had to be killed (`forced`).
//
// A stop that already finished for this generation answers its result at once (or the reader's
// code when the reader failed). Failures, each recorded as the generation's failure: no tree or a
// failed look at it or kill (internal failure); a tree still there after the kill wait (internal
// failure); a connector that exited unsuccessfully without being killed (internal failure); an
// output that did not end in time (protocol); a reader that ended on a code (that code). Another
// generation is the offline code.
std::expected<bool, WhatsAppErrorCode> stop_connector(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                                      std::chrono::milliseconds grace);

// The hard stop of `generation`: its tree is taken out of the record, the connector marked failed
// with the internal failure (and a kill in progress, so that no erase closes meanwhile), the tree
// killed and waited for until it is gone, then the end recorded. Without a tree nothing changes;
// another generation is offline.
std::expected<void, WhatsAppErrorCode> kill_connector(WhatsAppBridgeState& bridge, std::uint64_t generation);

}  // namespace vl::whatsapp
