#include "ready.hpp"

#include "vl/engine/limits.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/reader.hpp"

#include <string>

namespace vl::engine {

std::optional<std::uint16_t> parse_engine_ready_line(std::string_view line) {
  // The prefix is ASCII, so it survives the replacement exactly when the raw bytes carry it; the
  // rest is read as text, as the engine's output is text.
  if (!line.starts_with(READY_LINE_PREFIX)) return std::nullopt;
  const std::string record = json::replace_invalid_utf8(line.substr(READY_LINE_PREFIX.size()));
  // The strict reader allows exactly JSON whitespace (space, tab, LF, CR) around the value,
  // nothing after it, and refuses a repeated key.
  auto document = json::read_json(record);
  if (!document || !document->is_object() || document->size() != 1) return std::nullopt;
  const json::Value* port = document->find("port");
  // An integer by its text: 8123.0, 8.123e3, -0 and "8123" are not.
  if (port == nullptr || !port->is_unsigned() || port->as_u64() > READY_PORT_MAX) return std::nullopt;
  return static_cast<std::uint16_t>(port->as_u64());
}

std::optional<std::uint16_t> EngineReadyWatch::offer(std::string_view line) {
  const auto port = parse_engine_ready_line(line);
  if (!port || *port == 0) return std::nullopt;
  if (m_accepted != 0 && *port != m_accepted) return std::nullopt;
  m_accepted = *port;
  return m_accepted;
}

}  // namespace vl::engine
