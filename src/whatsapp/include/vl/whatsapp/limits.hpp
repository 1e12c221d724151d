#pragma once
// Sizes, times and counts of the messaging connector, each with where it comes from.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl::whatsapp {

// The largest whole number a page's JavaScript holds exactly (2^53 - 1). Every number the bridge
// hands to the page stays at or below it.
inline constexpr std::uint64_t SAFE_INTEGER_MAX = 9'007'199'254'740'991ULL;
// A start that would raise the bridge generation past this fails instead.
inline constexpr std::uint64_t MAX_BRIDGE_GENERATION = SAFE_INTEGER_MAX;
// A request that would raise the per-generation request counter past this fails instead.
inline constexpr std::uint64_t MAX_REQUEST_COUNTER = SAFE_INTEGER_MAX;
// The sequence number of the last event of a generation.
inline constexpr std::uint64_t MAX_EVENT_SEQUENCE = SAFE_INTEGER_MAX;

// A launch, from the accepted start until its child is registered, gets this long.
inline constexpr std::chrono::seconds LAUNCH_TIMEOUT{30};
// A registered connector's HELLO must have reached the page within this long.
inline constexpr std::chrono::seconds HELLO_TIMEOUT{8};
// A child that could not be registered is terminated again after this pause while it resists.
inline constexpr std::chrono::milliseconds ABORT_RETRY_PAUSE{10};
// From the third failed attempt on, such a child is handed to the bridge record, whose stop or
// forced kill deals with it.
inline constexpr unsigned ABORT_ATTEMPTS_BEFORE_HANDOVER = 3;

// The connector bundle's runtime manifest is read whole, up to this many bytes.
inline constexpr std::size_t MAX_RUNTIME_MANIFEST_BYTES = 65'536;
// Files are hashed in reads of at most this many bytes.
inline constexpr std::size_t FILE_HASH_CHUNK_BYTES = 65'536;
// The connector's own folder inside the resource folder, and its script and manifest there.
inline constexpr std::string_view CONNECTOR_RESOURCE_DIR = "resources/whatsapp-connector";
inline constexpr std::string_view CONNECTOR_SCRIPT_NAME = "index.mjs";
inline constexpr std::string_view RUNTIME_MANIFEST_NAME = "runtime.json";
// The connector program, found among the sidecar programs.
inline constexpr std::string_view CONNECTOR_PROGRAM_NAME = "vl-whatsapp-connector";
// What a renderer command's texts may hold: thread ids, bodies, reply ids (1 to this many bytes).
inline constexpr std::size_t MAX_COMMAND_TEXT_BYTES = 65'536;
// GET_MESSAGES asks for 1 to this many messages.
inline constexpr std::uint64_t MAX_GET_MESSAGES_LIMIT = 100;

// A frame written to the connector's input must be taken within this long, or the connector
// counts as offline (the late rest of the frame is written by a thread that then closes the
// descriptor).
inline constexpr std::chrono::milliseconds FRAME_WRITE_TIMEOUT{2000};
// One write call to the connector's input takes at most this many bytes (the largest write the
// protocol's writer makes at once, INT32_MAX).
inline constexpr std::size_t FRAME_WRITE_CALL_MAX_BYTES = 2'147'483'647;
// Once a stopping connector's process tree is gone, its output must end within this long.
inline constexpr std::chrono::milliseconds READER_END_WAIT{2000};
// A stop looks at the tree and the reader this often.
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{10};
// The grace of a stop the page asks for (shutdown, erase).
inline constexpr std::chrono::seconds PAGE_STOP_GRACE{5};
// The grace of a stop at the application's exit: after SHUTDOWN, or for a connector stopping
// already (any other gets none).
inline constexpr std::chrono::seconds EXIT_STOP_GRACE{3};
// The exit waits for a launch in flight in timed waits of this length, each releasing the lock
// once, and gives up after the cap (a launch gives up by itself after LAUNCH_TIMEOUT, so the cap
// only matters when something is broken; the child-process plugin's kill at exit still leaves
// nothing behind).
inline constexpr std::chrono::seconds EXIT_LAUNCH_WAIT_STEP{10};
inline constexpr std::chrono::seconds EXIT_LAUNCH_WAIT_CAP{35};

// A QR code may expire at most this long after it arrives (milliseconds).
inline constexpr std::uint64_t QR_WINDOW_MILLIS = 120'000;

// The page event that carries every connector event.
inline constexpr std::string_view WHATSAPP_EVENT_NAME = "vl://whatsapp-event";

// A frame, either way, is compact JSON of 1 to this many bytes, then a line feed; a longer line is a
// protocol violation, and the event reader never holds more than this of one line.
inline constexpr std::size_t MAX_FRAME_BYTES = 1'048'576;

// Identifiers of the line protocol (event ids, request ids, batch ids): 1 to this many bytes.
inline constexpr std::size_t MAX_PROTOCOL_ID_BYTES = 128;
// A code the connector reports is refused unread past this length.
inline constexpr std::size_t MAX_ERROR_CODE_BYTES = 64;
// Texts of event payloads: thread, message, sender and recipient ids, display names, message
// bodies, media types and file names.
inline constexpr std::size_t MAX_EVENT_TEXT_BYTES = 65'536;
// The pairing QR text of a QR_CHANGED event.
inline constexpr std::size_t MAX_QR_TEXT_BYTES = 16'384;
// The recovery action a CONNECTOR_ERROR event suggests.
inline constexpr std::size_t MAX_RECOVERY_ACTION_BYTES = 256;

// The connector's diagnostic output is read in pieces of this size and dropped.
inline constexpr std::size_t STDERR_CHUNK_BYTES = 8192;
// Its event output is read in pieces of this size into a fixed buffer.
inline constexpr std::size_t EVENT_READ_CHUNK_BYTES = 8192;

// The owned process tree: how often its exit is polled, and how long a tree may take to vanish
// after SIGKILL before terminating it counts as failed.
inline constexpr std::chrono::milliseconds TREE_POLL_INTERVAL{10};
inline constexpr std::chrono::milliseconds TREE_KILL_WAIT{1000};

// Thread names. Linux keeps 15 bytes of a name, so "vl-whatsapp-stdout" and its siblings go by
// these shorter forms.
inline constexpr std::string_view STDOUT_THREAD_NAME = "vl-wa-stdout";
inline constexpr std::string_view STDERR_THREAD_NAME = "vl-wa-stderr";
inline constexpr std::string_view STDIN_THREAD_NAME = "vl-wa-stdin";
inline constexpr std::string_view QR_EXPIRY_THREAD_NAME = "vl-wa-qr-expiry";
static_assert(QR_EXPIRY_THREAD_NAME.size() <= 15 && STDOUT_THREAD_NAME.size() <= 15);

}  // namespace vl::whatsapp
