#pragma once
// The fixed sizes, texts and times of the engine sidecar's contract with the engine program. The
// engine program is built against the same values: none of them may change while engines built
// against the old value are in use.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vl::engine {

// The start of the one standard-output line by which an engine announces its port (trailing space
// included); the engine's ready record follows it on the same line.
inline constexpr std::string_view READY_LINE_PREFIX = "VL_ENGINE_READY ";
static_assert(READY_LINE_PREFIX.size() == 16);

// The highest port a ready line may announce (a TCP port is 16 bits).
inline constexpr std::uint64_t READY_PORT_MAX = 65535;

// The label that begins every message an engine signs to prove that it holds the engine token:
// HMAC-SHA256 keyed by the token over this label followed directly by the challenge nonce. It is
// never sent; the stand-in engine of the tests is given it from here.
inline constexpr std::string_view READINESS_LABEL = "vl-engine-ready-v1:";
static_assert(READINESS_LABEL.size() == 19);

// The engine token: 32 random bytes as unpadded base64url text.
inline constexpr std::size_t ENGINE_TOKEN_LENGTH = 43;

// The validity of the engine's self-signed certificate, from 1 January 1975 to 1 January 4096,
// both at 00:00:00 UTC: wide enough that no clock, however wrong, puts the engine out of date.
// RFC 5280 forms: UTCTime up to 2049, GeneralizedTime from 2050.
inline constexpr std::string_view ENGINE_CERT_NOT_BEFORE = "750101000000Z";
inline constexpr std::string_view ENGINE_CERT_NOT_AFTER = "40960101000000Z";

// The engine runtime's options (its NODE_OPTIONS): a heap of up to 4096 MiB.
inline constexpr std::string_view ENGINE_RUNTIME_OPTIONS = "--max-old-space-size=4096";

// A challenge nonce: 22 to 128 bytes of the base64url alphabet (a fresh state nonce is 43).
inline constexpr std::size_t NONCE_MIN_BYTES = 22;
inline constexpr std::size_t NONCE_MAX_BYTES = 128;

// The identity challenge waits at most this long for its answer, whatever its caller's budget.
inline constexpr std::chrono::milliseconds CHALLENGE_TIMEOUT_MAX{1500};

// The body of a challenge answer and of a health answer: at most this many bytes.
inline constexpr std::size_t SMALL_BODY_MAX_BYTES = 8192;

// The budget of one health check (the page's and the supervisor's): 3 s + 500,000,000 ns.
inline constexpr std::chrono::nanoseconds HEALTH_BUDGET =
    std::chrono::seconds(3) + std::chrono::nanoseconds(500'000'000);

// A proxied request: its body (the compact JSON text the page gave) and the engine's answer body
// are each at most 64 MiB.
inline constexpr std::size_t PROXY_BODY_MAX_BYTES = 64u * 1024u * 1024u;

// A proxied request's whole operation, challenge included: 120,000 ms unless the page names a
// time from 1 to 600,000 ms.
inline constexpr std::uint64_t PROXY_TIMEOUT_DEFAULT_MS = 120'000;
inline constexpr std::uint64_t PROXY_TIMEOUT_MAX_MS = 600'000;

// The supervisor: consecutive passes whose port probe failed before a restart; consecutive passes
// whose health check failed while the port took connections before a restart; restarts done
// before it gives up; the pause between passes; the probe's connect time.
inline constexpr std::uint32_t SUPERVISOR_FAILED_PROBE_LIMIT = 2;
inline constexpr std::uint32_t SUPERVISOR_UNHEALTHY_REACHABLE_LIMIT = 24;
inline constexpr std::uint32_t SUPERVISOR_RESTART_LIMIT = 5;
inline constexpr std::chrono::milliseconds SUPERVISOR_PAUSE{5000};
inline constexpr std::chrono::milliseconds PROBE_CONNECT_TIMEOUT{2000};

// At the application's exit, engine spawns in progress are waited for at most this long, and so
// are the output watchers to see their children end after the last kill: a termination that is
// never seen must not hang the quit (the child-process plugin kills whatever is left after it).
inline constexpr std::chrono::milliseconds EXIT_SPAWNS_WAIT{10'000};
inline constexpr std::chrono::milliseconds EXIT_WATCHERS_WAIT{10'000};

}  // namespace vl::engine
