/*
 * Converts between the page's JSON and the fetch types. fetch_request_from_json checks a parsed
 * request object and copies it into a FetchRequest, stopping at the first bad field with a reason.
 * rid_json, response_json and chunk_json write their answers straight into text rather than
 * building a JSON value. Text fields go through json::quoted_whole, and body bytes travel as
 * base64 in both directions: decoded from the request, encoded into each chunk.
 */
#include "fetch_json.hpp"

#include "vl/crypto/base64.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/writer.hpp"

#include <span>

namespace vl::fw::http {

std::expected<FetchRequest, std::string> fetch_request_from_json(const json::Value& request) {
  // Only a JSON object is accepted. Method and url are required texts and are checked in that
  // order, so a request missing both reports the method.
  if (!request.is_object()) return std::unexpected("expected an object");
  FetchRequest out;
  const json::Value* method = request.find("method");
  if (method == nullptr || !method->is_string()) return std::unexpected("`method` must be a text");
  out.method = std::string(method->as_string());
  const json::Value* url = request.find("url");
  if (url == nullptr || !url->is_string()) return std::unexpected("`url` must be a text");
  out.url = std::string(url->as_string());
  // An absent or null headers field leaves out.headers empty. Every entry must be a two-element
  // array of texts, and one bad pair fails the whole request.
  if (const json::Value* headers = request.find("headers"); headers != nullptr && !headers->is_null()) {
    if (!headers->is_array()) return std::unexpected("`headers` must be a list of [name, value] pairs");
    for (const json::Value& pair : headers->items()) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return std::unexpected("`headers` must be a list of [name, value] pairs");
      }
      out.headers.emplace_back(std::string(pair[0].as_string()), std::string(pair[1].as_string()));
    }
  }
  if (const json::Value* body = request.find("body"); body != nullptr && !body->is_null()) {
    // A body that is not a string and text that does not decode both give nullopt here, so both
    // reach the same error. Decoded bytes are copied byte for byte into the std::string body.
    auto bytes = body->is_string() ? crypto::decode_base64(body->as_string()) : std::nullopt;
    if (!bytes) return std::unexpected("`body` must be base64 text or null");
    out.body = std::string(bytes->begin(), bytes->end());
  }
  return out;
}

std::string rid_json(RequestId rid) {
  std::string out = "{\"rid\":";
  json::append_json_integer(out, static_cast<std::uint64_t>(rid));
  out += '}';
  return out;
}

std::string response_json(const FetchResponse& response) {
  std::string out = "{\"status\":";
  json::append_json_integer(out, static_cast<std::int64_t>(response.status));
  out += ",\"url\":";
  out += json::quoted_whole(response.url);
  out += ",\"headers\":[";
  bool first = true;
  for (const auto& [name, value] : response.headers) {
    if (!first) out += ',';
    first = false;
    out += '[';
    out += json::quoted_whole(name);
    out += ',';
    out += json::quoted_whole(value);
    out += ']';
  }
  out += "]}";
  return out;
}

std::string chunk_json(const BodyChunk& chunk) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(chunk.bytes.data());
  constexpr std::string_view head = "{\"chunk\":\"";
  constexpr std::string_view tail_done = "\",\"done\":true}";
  constexpr std::string_view tail_more = "\",\"done\":false}";
  // Sized once: a 1 MiB piece is encoded straight into the answer.
  std::string out;
  // Base64 of n bytes takes (n + 2) / 3 * 4 characters, and room is kept for the longer false
  // tail. For a 1 MiB chunk, 1048576 bytes give 349526 * 4 = 1398104 characters, plus 10 for the
  // head and 15 for the tail.
  out.reserve(head.size() + (chunk.bytes.size() + 2) / 3 * 4 + tail_more.size());
  out += head;
  crypto::append_base64(out, std::span<const std::uint8_t>(data, chunk.bytes.size()));
  out += chunk.done ? tail_done : tail_more;
  return out;
}

}  // namespace vl::fw::http
