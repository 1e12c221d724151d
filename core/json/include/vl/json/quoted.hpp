#pragma once
// Outside text cited in an answer: a command name as a page sent it, an address a page asked
// for. Such text is not known to be UTF-8 (a name decoded from a percent-escaped address can hold
// any byte) and may be of any length up to the bridge's body cap. Every answer that cites it goes
// through `quoted`, so the page always gets valid JSON and never its whole input echoed back.
//
// Bytes that are not UTF-8 become U+FFFD, one per maximal subpart of an ill-formed sequence (the
// practice Unicode recommends and the WHATWG decoder follows): "\xE2\x82" is one U+FFFD, "\xFF\xFE"
// two, and a valid character right after a broken one is kept.
#include <cstddef>
#include <string>
#include <string_view>

namespace vl::json {

// At most this many bytes of outside text (counted after replacement, before JSON escaping) are
// cited. Every name that can match something here is far shorter (command names are 8 to 33
// bytes, plugin commands and window labels a few dozen), so a name is cut only when it matches
// nothing, and enough of it stays to recognise it.
inline constexpr std::size_t QUOTED_MAX_BYTES = 128;
// Follows a cut text, so a reader sees that the name went on.
inline constexpr std::string_view QUOTED_CUT_MARKER = "...";

// Call these as `json::quoted`: unqualified, a std::string argument makes argument lookup pick
// std::quoted, a stream manipulator, instead.
//
// The JSON string (quotes included) of outside text: replaced where it is not UTF-8, and cut to
// QUOTED_MAX_BYTES on a character boundary followed by QUOTED_CUT_MARKER when it is longer.
std::string quoted(std::string_view text);

// The JSON string of `before`, the outside text and `after`, for a message that cites outside
// text between texts of our own ("Command <name> not found"). Only `outside` is cut; all three
// get the same replacement.
std::string quoted(std::string_view before, std::string_view outside, std::string_view after);

// The JSON string of a text this system wrote (a message that may carry parts a page sent, such as
// an argument refusal): the same replacement, never cut.
inline std::string quoted_whole(std::string_view text) { return json::quoted(text, {}, {}); }

// Outside bytes as text, by the same replacement, neither quoted nor cut: a line a child wrote, a
// path that must become text.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace vl::json
