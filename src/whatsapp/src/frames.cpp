#include "vl/whatsapp/frames.hpp"

#include "vl/json/writer.hpp"
#include "vl/whatsapp/limits.hpp"

namespace vl::whatsapp {

std::expected<std::string, WhatsAppErrorCode> encode_ndjson_frame(const json::Value& value) {
  std::string frame;
  if (!json::write_compact_json(value, frame)) return std::unexpected(WhatsAppErrorCode::protocol);
  if (frame.empty() || frame.size() > MAX_FRAME_BYTES) return std::unexpected(WhatsAppErrorCode::protocol);
  frame.push_back('\n');
  return frame;
}

json::Document native_frame(std::string_view request_id, std::string_view type) {
  return json::object({{"v", FRAME_VERSION}, {"id", request_id}, {"type", type}, {"payload", json::object()}});
}

}  // namespace vl::whatsapp
