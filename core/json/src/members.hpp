#pragma once
// Finding one member of an object's text without reading the rest: the walk the plain and the
// compact member lookups share.
#include <string_view>

namespace vl::json::detail {

// Where the value of the member named `key` begins in an object's text (past the white space
// before it), walking the members as they stand and checking nothing but the separators on the
// way; null when the walk meets something else first or there is no such member. A key with
// escapes is compared by what it decodes to.
const char* member_value_begin(std::string_view object_text, std::string_view key);

}  // namespace vl::json::detail
