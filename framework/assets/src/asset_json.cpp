#include "vl/fw/assets/asset_json.hpp"

#include <openssl/evp.h>

namespace vl::fw {

std::expected<std::string, json::WriteError> asset_response_json(const AssetResponse& response) {
  std::string body(4 * ((response.body.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(body.data()),
                                response.body.data(), static_cast<int>(response.body.size()));
  body.resize(static_cast<std::size_t>(n));

  json::Value headers = json::Value::object();
  for (const auto& [name, value] : response.headers) headers[name] = value;
  json::Value out = json::Value::object();
  out["status"] = static_cast<std::uint64_t>(response.status);
  out["headers"] = std::move(headers);
  out["bodyBase64"] = std::move(body);
  return json::encode_json_value(out);
}

}  // namespace vl::fw
