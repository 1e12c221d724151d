#pragma once
// The older web version's stored values, judged per key: `parse_legacy_payload` answers the
// normalised payload of a well-formed value, or nothing. Nothing is never an error to the caller: the
// source is then kept only in the sealed backup. The small checks below serve the whole migration;
// each refusal is VALIDATION and says nothing about which rule failed.
#include "vl/spatial/error.hpp"

#include "vl/json/value.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vl::migration {

using spatial::SpatialRepositoryError;
using Check = std::expected<void, SpatialRepositoryError>;

// The property types of the older version, in its order.
inline constexpr std::array<std::string_view, 7> PROPERTY_TYPES{"home", "apartment", "office", "factory",
                                                                "shop", "land",      "farm"};

// The payload of a web-storage value `text` (nothing when the stored bytes were not UTF-16) stored
// under `source_key`; nothing when the text does not fit that key, or the key is not one of the
// eleven web-storage keys of the catalogue.
std::optional<json::Document> parse_legacy_payload(std::optional<std::string_view> text, std::string_view source_key);

// One JSON value (white space around it allowed), nested at most 128 deep, with every number
// written in floating form that is integral rewritten as an integer: zero (either sign) as 0, a
// positive one up to 2^64 as an unsigned integer (2^64 itself as 18446744073709551615), a negative
// one down to -2^63 as a signed integer. Other numbers stay floating.
std::expected<json::Document, SpatialRepositoryError> parse_legacy_json(std::string_view text);

// The value as an object holding every required key and nothing outside required and optional.
std::expected<const json::Value*, SpatialRepositoryError> object_with_keys(
    const json::Value& value, std::initializer_list<std::string_view> required,
    std::initializer_list<std::string_view> optional);
// The value as an object holding exactly the listed keys.
std::expected<const json::Value*, SpatialRepositoryError> exact_key_object(
    const json::Value& value, std::initializer_list<std::string_view> keys);
// True when the value is an array of exactly these texts, in this order.
bool json_texts_equal(const json::Value& value, std::span<const std::string> texts);
bool json_texts_equal(const json::Value& value, std::initializer_list<std::string_view> texts);

// A point is exactly {x, y}, both finite numbers.
Check check_legacy_point(const json::Value& value);
// At least three points; with the area rule the shoelace area must be at least 1e-6.
Check check_legacy_polygon(const json::Value& value, bool with_area);

// The ids of one collection of a floor plan; views into the document being checked.
using IdSet = std::unordered_set<std::string_view>;
// The record's `id` must be a non-empty string not yet in `ids`; it is added.
Check check_unique_id(const json::Value& record, IdSet& ids);

struct DoshaPlacement {
  std::string_view item;  // a room-use label (a view into the parsed payload)
  std::string dir_key;    // normalised: trimmed, ASCII letters upper-cased
};
// One placement: `item` a room-use label not yet in `items` (it is added), `dir_key` a string that
// names a direction once trimmed and upper-cased; the placement is appended to `out`.
Check check_room_use_label(IdSet& items, std::vector<DoshaPlacement>& out, std::string_view item,
                           const json::Value& dir_key);

// The direction keys of a placement: the sixteen compass points, CENTER, and N, E, S or W followed
// by a digit 1 to 8.
bool is_direction_key(std::string_view key) noexcept;

// The built-in room-use vocabulary: 219 labels, each followed by a line feed, ascending by bytes.
std::string_view room_use_vocabulary() noexcept;
// True when the text equals one label exactly.
bool is_room_use_label(std::string_view text) noexcept;

// The image data URL that a capture payload holds: a string of at least 11 characters beginning
// with "data:image/"; in an object the first such value of `dataUrl`, `image`, `imageData`,
// `capture`; in an array the first element that is such a string or such an object.
std::optional<std::string_view> capture_data_url(const json::Value& payload);

}  // namespace vl::migration
