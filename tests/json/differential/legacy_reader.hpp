#pragma once
// The reader this project used before its own: nlohmann's SAX parser with our refusals added. It is
// kept here only to run side by side with the current reader over the same texts.
#include "vl/json/reader.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string_view>

namespace vl::json::legacy {

using Value = nlohmann::json;
using vl::json::MAX_DEPTH;
using vl::json::ReadError;
using vl::json::ReadErrorKind;
using vl::json::ReadOptions;

std::expected<Value, ReadError> read_json(std::string_view text, const ReadOptions& options = {});

}  // namespace vl::json::legacy
