#pragma once
// The engine's page commands: bodies with the signatures their rows bind, and the refusals of the
// main-only ones.
#include "vl/engine/errors.hpp"
#include "vl/fw/command.hpp"
#include "vl/json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl::engine {

struct EngineLink;

// What a window other than the main one is answered by the health and request commands.
inline constexpr std::string_view HEALTH_REFUSAL = error_text(EngineError::health_refused);
inline constexpr std::string_view REQUEST_REFUSAL = error_text(EngineError::request_refused);

// The error answer of a page command: the error's text as a JSON string.
inline fw::Answer answer_error(EngineError error) { return fw::answer_error_text(error_text(error)); }

// {"base": the page's engine base, "port": the engine's port}, from one endpoint snapshot; the
// base is "in-process" while no engine listens.
fw::Answer engine_base();

// The published engine's health, {"ok"} with "ephemerisPresent" when the engine gave it, checked
// with a fresh nonce and the health budget; or the sentence of what failed. Waits on the network:
// its row is asynchronous. The row answers every window but the main one with HEALTH_REFUSAL (the
// requests' rows with REQUEST_REFUSAL) before a body runs.
fw::Answer engine_health(fw::Runtime& runtime, fw::CallerWindow);
fw::Answer engine_health_with(const EngineLink& link);

// A page's request for the engine (src/proxy.hpp): {"status", "body"} of the engine's
// answer, or the sentence of what failed. Its row is asynchronous; it takes the call's argument
// text too, so that a body the page wrote compactly is sent as the page wrote it.
fw::Answer engine_post(fw::Runtime& runtime, fw::CallerWindow, std::string endpoint, json::Document body,
                       std::optional<std::uint64_t> timeout_ms, std::string_view arguments);

}  // namespace vl::engine
