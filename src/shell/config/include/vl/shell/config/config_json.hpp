#pragma once
// The configuration as one JSON object, for the harness and for diagnostics. Members are in
// ascending key order (generic JSON); lists keep their configured order.
#include "vl/json/writer.hpp"
#include "vl/shell/config/package_info.hpp"

namespace vl::shell {

json::Document config_to_json(const CompiledConfig& config, const AppPackageInfo& package);
std::expected<std::string, json::WriteError> config_json(const CompiledConfig& config, const AppPackageInfo& package);

}  // namespace vl::shell
