/*
 * Answers the page's engine commands: the engine base and port as one JSON object, a health check
 * of the running engine, and a post forwarded to it. The health check and the post get the engine
 * link from the runtime. The plain engine_health hands that link to engine_health_with, which does
 * the work.
 */
#include "vl/engine/commands.hpp"

#include "client.hpp"
#include "endpoint.hpp"
#include "proxy.hpp"
#include "token.hpp"
#include "vl/crypto/token.hpp"
#include "vl/engine/limits.hpp"
#include "vl/fw/fatal.hpp"
#include "vl/json/writer.hpp"

#include <cstdint>

namespace vl::engine {

fw::Answer engine_base() {
  EndpointSnapshot endpoint = engine_endpoint_snapshot();
  std::string out;
  // Base and port both come from the same snapshot, so they always agree. For example, port 0
  // gives {"base":"in-process","port":0}. A writer that cannot finish ends the process instead of
  // sending a partial answer.
  if (!json::ObjectWriter(out)
           .text("base", format_engine_base(endpoint.port))
           .unsigned_integer("port", static_cast<std::uint64_t>(endpoint.port))
           .finish()) {
    fw::fatal("engine base could not be written");
  }
  return fw::answer_value(std::move(out));
}

fw::Answer engine_health_with(const EngineLink& link) {
  const EndpointSnapshot snapshot = link.endpoint.snapshot();
  // Port 0 means no engine is listening, so the command fails before a nonce is drawn.
  if (snapshot.port == 0) return answer_error(EngineError::unavailable);
  auto nonce = crypto::generate_state_nonce();
  if (!nonce) return answer_error(EngineError::nonce_unavailable);
  // The check targets the snapshot read above, not whatever the endpoint holds by the time the
  // check runs.
  auto health = check_engine_health(link, HEALTH_BUDGET, init_engine_token(), *nonce, snapshot);
  if (!health) return answer_error(health.error());
  return fw::answer_value(write_engine_health(*health));
}

fw::Answer engine_health(fw::Runtime& runtime, fw::CallerWindow) { return engine_health_with(engine_link(runtime)); }

fw::Answer engine_post(fw::Runtime& runtime, fw::CallerWindow, std::string endpoint, json::Document body,
                       std::optional<std::uint64_t> timeout_ms, std::string_view arguments) {
  return engine_post_with(engine_link(runtime), endpoint, body, timeout_ms, arguments);
}

}  // namespace vl::engine
