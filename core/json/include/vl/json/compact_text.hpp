#pragma once
// Telling, in one pass and without building a value, whether a JSON text is already exactly what
// the compact writer would make of it: a caller that would read a text only to write it again
// compactly can pass the text on as it stands, with every byte the same.
//
// A text is in compact form when the strict reader accepts it and write_compact_json of the value
// it reads as gives back the same bytes: no white space; members in strictly ascending byte order
// of their keys (which also leaves no key repeated); strings escaped only where the writer escapes
// (the quote, the backslash, \b \t \n \f \r, and the other C0 controls as \u00xx in lower case),
// in well-formed UTF-8; integers in plain digits that fit their kind (no "-0"); other numbers in
// the writer's shortest round-trip form (2.0, 1.5e-7, 1e+21).
#include "vl/json/reader.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace vl::json {

// True exactly when read_json(text) with this nesting bound succeeds and writing the value it
// reads as compactly gives `text` itself.
bool is_compact_json(std::string_view text, std::size_t max_depth = MAX_DEPTH) noexcept;

// The text of the member `key` of the object `object_text` when that member's value is in compact
// form (is_compact_json, with this nesting bound for the member's own value); nothing when it is
// not, or has no such member. For a text the reader has accepted already (an invocation's
// arguments): the members before `key` are passed over without being checked, and the object
// itself may have white space anywhere. Any other text is scanned as far as it goes and never past
// its end.
std::optional<std::string_view> compact_member_text(std::string_view object_text, std::string_view key,
                                                    std::size_t max_depth = MAX_DEPTH) noexcept;

}  // namespace vl::json
