#pragma once
// The fixed sizes, texts and times of the engine sidecar's contract with the engine program. The
// engine program is built against the same values: none of them may change while engines built
// against the old value are in use.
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

}  // namespace vl::engine
