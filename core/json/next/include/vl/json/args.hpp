#pragma once
// Texts with which a refused command argument is answered to the page. The dispatcher and every
// strict record reader produce exactly these, so a page sees one format whatever refused it.
#include "vl/json/value.hpp"

#include <string>
#include <string_view>

namespace vl::json {

// "invalid args `<key>` for command `<command>`: <reason>"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// Reason for a required key that the argument object lacks (or a body that is not an object).
std::string missing_key_reason(std::string_view command, std::string_view key);

// Reason for a keyed parameter asked of a raw byte body.
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// The reader's description of a member of the wrong type: "invalid type: <found>, expected <what>".
// Names only the kind of the value found, never its content (arguments may carry secrets).
std::string invalid_type_reason(const Value& found, std::string_view expected);

// The name of a value's kind as the descriptions use it ("null", "boolean", "unsigned integer",
// "negative integer", "floating-point number", "string", "array", "object").
std::string_view kind_name(const Value& value) noexcept;

}  // namespace vl::json
