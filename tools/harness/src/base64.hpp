#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vl::harness {

// Standard base64 with padding. Decoding accepts only canonical text.
std::string encode_base64(std::string_view bytes);
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace vl::harness
