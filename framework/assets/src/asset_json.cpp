#include "vl/fw/assets/asset_json.hpp"

#include "vl/crypto/base64.hpp"

#include <map>
#include <string_view>

namespace vl::fw {

std::expected<std::string, json::WriteError> asset_response_json(const AssetResponse& response) {
  const std::string body = crypto::encode_base64(response.body);

  // A generic object: its members come out in byte order of their keys.
  json::Builder b;
  b.begin_object();
  b.key("bodyBase64").string(body);
  // A header set twice is answered with its last value.
  std::map<std::string_view, std::string_view> headers;
  for (const auto& [name, value] : response.headers) headers[name] = value;
  b.key("headers").begin_object();
  for (const auto& [name, value] : headers) b.key(name).string(value);
  b.end_object();
  b.key("status").unsigned_integer(static_cast<std::uint64_t>(response.status));
  b.end_object();
  return json::encode_json_value(b.finish());
}

}  // namespace vl::fw
