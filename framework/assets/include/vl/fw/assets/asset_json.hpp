#pragma once
// An asset response as one JSON object, the form the headless driver prints for its "asset" op:
// {"bodyBase64":..,"headers":{name: value, ..},"status":..} (members in ascending key order).
#include "vl/fw/assets/asset_server.hpp"
#include "vl/json/writer.hpp"

#include <expected>
#include <string>

namespace vl::fw {

std::expected<std::string, json::WriteError> asset_response_json(const AssetResponse& response);

}  // namespace vl::fw
