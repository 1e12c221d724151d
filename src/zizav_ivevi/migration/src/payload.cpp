/*
 * Turns the stored text of a legacy source into a checked JSON document, choosing a parser by
 * source key, and returns nothing when the text does not fit that key's shape. parse_legacy_json
 * is the common reader: it caps nesting depth and rebuilds the value only when some float is
 * integral, so that 3.0 is kept as the integer 3. The per-key parsers build on it; the property
 * and capture parsers first try the raw text trimmed, and the placement parser rewrites both of
 * its accepted shapes into one sorted array. The exported helpers below (key checks, polygons,
 * unique ids, direction keys, room-use labels) are shared with the other payload parsers of the
 * module.
 */
#include "vl/migration/payload.hpp"

#include "parsers.hpp"

#include "vl/base/try.hpp"
#include "vl/migration/catalogue.hpp"
#include "vl/migration/limits.hpp"

#include "vl/json/reader.hpp"
#include "vl/spatial/document.hpp"
#include "vl/spatial/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vl::migration {

using detail::fail;
using detail::INVALID;
using detail::require;

namespace {

// The integer that an integral floating value stands for; nothing for a value that stays floating.
struct Integral {
  // negative selects which of the two fields holds the number; the other stays zero.
  bool negative = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
};

// Examples: 3.0 gives {false, 3, 0}, -2.0 gives {true, 0, -2}, 2.5 and NaN give nothing, and 1e19,
// which is integral and below 2^64, gives the unsigned integer 10000000000000000000.
std::optional<Integral> integral_of(double d) {
  if (d == 0) return Integral{};  // -0.0 as well
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // Both bounds are powers of two, so they are exact as doubles; -2^63 itself converts to int64
  // without overflow.
  constexpr double TWO_64 = 18446744073709551616.0;
  constexpr double MINUS_TWO_63 = -9223372036854775808.0;
  if (d > 0) {
    if (d > TWO_64) return std::nullopt;
    // 2^64 itself is one past the largest unsigned integer; it is kept as that largest one.
    return Integral{false, d == TWO_64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(d), 0};
  }
  // Below -2^63 no int64 holds the value, so it stays floating.
  if (d < MINUS_TWO_63) return std::nullopt;
  return Integral{true, 0, static_cast<std::int64_t>(d)};
}

// Walks the whole tree; any kind other than Float, Array or Object needs no rewrite.
bool holds_integral_float(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Float: return integral_of(v.as_double()).has_value();
    case json::Kind::Array: return std::any_of(v.items().begin(), v.items().end(), holds_integral_float);
    case json::Kind::Object:
      return std::any_of(v.members().begin(), v.members().end(),
                         [](const json::Member& m) { return holds_integral_float(m.value()); });
    default: return false;
  }
}

// Rebuilds the tree with the same member order, emitting each integral float as an integer and
// leaving every other float as it is.
void write_normalised(json::Builder& b, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Float:
      if (auto n = integral_of(v.as_double())) {
        if (n->negative) {
          b.signed_integer(n->negative_value);
        } else {
          b.unsigned_integer(n->unsigned_value);
        }
      } else {
        b.floating(v.as_double());
      }
      return;
    case json::Kind::Array:
      b.begin_array();
      for (const json::Value& item : v.items()) write_normalised(b, item);
      b.end_array();
      return;
    case json::Kind::Object:
      b.begin_object();
      for (const json::Member& m : v.members()) {
        b.key(m.key());
        write_normalised(b, m.value());
      }
      b.end_object();
      return;
    default: b.value(v); return;
  }
}

bool is_property_type(std::string_view text) {
  return std::find(PROPERTY_TYPES.begin(), PROPERTY_TYPES.end(), text) != PROPERTY_TYPES.end();
}

// "data:image/" is eleven characters, so a text that begins with it is long enough.
bool is_image_data_url(std::string_view text) { return text.starts_with(IMAGE_DATA_URL_PREFIX); }

// The keys are tried in this order, and the first one holding an image data URL wins; a key whose
// string is not such a URL is passed over.
std::optional<std::string_view> data_url_member(const json::Value& object) {
  for (std::string_view key : {"dataUrl", "image", "imageData", "capture"}) {
    const json::Value* v = object.find(key);
    if (v != nullptr && v->is_string() && is_image_data_url(v->as_string())) return v->as_string();
  }
  return std::nullopt;
}

// The string and object rules of a capture payload, not looking into arrays.
std::optional<std::string_view> direct_data_url(const json::Value& value) {
  // Arrays yield nothing here, so parse_capture rejects an array payload; capture_data_url
  // searches one array level itself.
  if (value.is_string()) {
    if (is_image_data_url(value.as_string())) return value.as_string();
    return std::nullopt;
  }
  if (value.is_object()) return data_url_member(value);
  return std::nullopt;
}

// Any array or object is accepted without looking inside; scalars are rejected.
std::optional<json::Document> parse_container(std::string_view text) {
  auto v = parse_legacy_json(text);
  if (!v || !(v->is_array() || v->is_object())) return std::nullopt;
  return std::move(*v);
}

std::optional<json::Document> parse_graph(std::string_view text) {
  auto v = parse_legacy_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* graph = v->find("graph");
  const json::Value* analysis = v->find("analysis");
  // Other members next to graph and analysis are allowed and kept.
  if (graph == nullptr || !graph->is_object() || analysis == nullptr || !analysis->is_object()) return std::nullopt;
  return std::move(*v);
}

std::optional<json::Document> parse_property(std::string_view text) {
  // A bare unquoted property type, possibly padded with Unicode white space, is accepted before
  // any JSON reading. The JSON fallback below accepts a string or a single-member object keyed by
  // id or type.
  const std::string_view bare = spatial::trim_unicode_white_space(text);
  if (is_property_type(bare)) return json::Document(bare);
  auto v = parse_legacy_json(text);
  if (!v) return std::nullopt;
  if (v->is_string()) {
    if (is_property_type(v->as_string())) return json::Document(v->as_string());
    return std::nullopt;
  }
  if (v->is_object() && v->size() == 1) {
    const json::Member& only = v->members()[0];
    if ((only.key() == "id" || only.key() == "type") && only.value().is_string() &&
        is_property_type(only.value().as_string())) {
      return json::Document(only.value().as_string());
    }
  }
  return std::nullopt;
}

// Two legacy shapes are accepted: an object mapping item to dirKey, or an array of objects with
// exactly item and dirKey. Both are rewritten as one array sorted by item, with each dirKey
// trimmed and upper-cased.
std::optional<json::Document> parse_dosha_placements(std::string_view text) {
  auto v = parse_legacy_json(text);
  if (!v) return std::nullopt;
  IdSet items;
  std::vector<DoshaPlacement> placements;
  if (v->is_object()) {
    items.reserve(v->size());
    placements.reserve(v->size());
    for (const json::Member& m : v->members()) {
      if (!check_room_use_label(items, placements, m.key(), m.value())) return std::nullopt;
    }
  } else if (v->is_array()) {
    items.reserve(v->size());
    placements.reserve(v->size());
    for (const json::Value& element : v->items()) {
      auto placement = exact_key_object(element, {"item", "dirKey"});
      if (!placement) return std::nullopt;
      const json::Value& item = (**placement)["item"];
      if (!item.is_string()) return std::nullopt;
      if (!check_room_use_label(items, placements, item.as_string(), (**placement)["dirKey"])) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Items are unique, since check_room_use_label rejects duplicates, so the order is fully decided
  // by item.
  std::stable_sort(placements.begin(), placements.end(),
                   [](const DoshaPlacement& a, const DoshaPlacement& b) { return a.item < b.item; });
  json::Builder b;
  b.begin_array();
  for (const DoshaPlacement& p : placements) {
    b.begin_object().key("item").string(p.item).key("dirKey").string(p.dir_key).end_object();
  }
  b.end_array();
  return b.finish();
}

// A finite number with no fraction, from 1 to `max`.
bool is_index(const json::Value& v, std::int64_t max) {
  if (!detail::is_finite_number(v)) return false;
  const double n = v.number();
  return std::trunc(n) == n && n >= 1 && n <= static_cast<double>(max);
}

std::optional<json::Document> parse_ayadi_dimensions(std::string_view text) {
  auto v = parse_legacy_json(text);
  if (!v) return std::nullopt;
  // lengthFt and widthFt are required, and the three others are optional.
  if (!object_with_keys(*v, {"lengthFt", "widthFt"}, {"heightFt", "ownerNakshatraIndex", "ownerRashiIndex"})) {
    return std::nullopt;
  }
  if (!detail::is_positive_number((*v)["lengthFt"]) || !detail::is_positive_number((*v)["widthFt"])) {
    return std::nullopt;
  }
  if (const json::Value* h = v->find("heightFt"); h != nullptr && !detail::is_positive_number(*h)) return std::nullopt;
  if (const json::Value* n = v->find("ownerNakshatraIndex"); n != nullptr && !is_index(*n, NAKSHATRA_INDEX_MAX)) {
    return std::nullopt;
  }
  if (const json::Value* r = v->find("ownerRashiIndex"); r != nullptr && !is_index(*r, RASHI_INDEX_MAX)) {
    return std::nullopt;
  }
  return std::move(*v);
}

bool is_remedy_label(std::string_view key) {
  // The label must be non-empty, carry no surrounding white space, and have at most
  // REMEDY_LABEL_MAX_CHARS scalar values, counted as scalar values rather than bytes.
  if (key.empty() || spatial::trim_unicode_white_space(key).size() != key.size()) return false;
  if (spatial::count_scalar_values(key) > REMEDY_LABEL_MAX_CHARS) return false;
  // Below U+0020 and U+007F are single bytes in UTF-8 and never part of a longer sequence.
  return std::none_of(key.begin(), key.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

std::optional<json::Document> parse_remedy_checklist(std::string_view text) {
  auto v = parse_legacy_json(text);
  if (!v || !v->is_object()) return std::nullopt;
  for (const json::Member& m : v->members()) {
    // Every entry must be exactly true: one false entry rejects the whole checklist, while an
    // empty object passes.
    if (!is_remedy_label(m.key()) || !(m.value() == true)) return std::nullopt;
  }
  return std::move(*v);
}

std::optional<json::Document> parse_capture(std::string_view text) {
  const std::string_view bare = spatial::trim_unicode_white_space(text);
  if (is_image_data_url(bare)) return json::Document(bare);
  auto v = parse_legacy_json(text);
  if (!v) return std::nullopt;
  if (auto url = direct_data_url(*v)) return json::Document(*url);
  return std::nullopt;
}

}  // namespace

// Reading fails on bad syntax or on nesting deeper than LEGACY_JSON_MAX_DEPTH, and both give
// INVALID.
std::expected<json::Document, SpatialRepositoryError> parse_legacy_json(std::string_view text) {
  json::ReadOptions options;
  options.max_depth = LEGACY_JSON_MAX_DEPTH;
  auto read = json::read_json(text, options);
  if (!read) return std::unexpected(INVALID);
  // Most stored values hold no integral float: they are answered as read, without a rebuild.
  if (!holds_integral_float(*read)) return std::move(*read);
  json::Builder b;
  write_normalised(b, *read);
  return b.finish();
}

std::optional<json::Document> parse_legacy_payload(std::optional<std::string_view> text, std::string_view source_key) {
  // An absent text gives nothing. The four container keys share one parser that checks only the
  // top-level shape.
  if (!text) return std::nullopt;
  const std::string_view t = *text;
  if (source_key == FLOORPLAN_KEY) return detail::parse_floor_plan(t);
  if (source_key == PLAN_KEY || source_key == CAD_KEY || source_key == PLAN_COMPARE_KEY ||
      source_key == WORLD_JOBS_KEY) {
    return parse_container(t);
  }
  if (source_key == GRAPH_KEY) return parse_graph(t);
  if (source_key == PROPERTY_KEY) return parse_property(t);
  if (source_key == DOSHA_PLACEMENTS_KEY) return parse_dosha_placements(t);
  if (source_key == AYADI_DIMS_KEY) return parse_ayadi_dimensions(t);
  if (source_key == REMEDY_CHECKLIST_KEY) return parse_remedy_checklist(t);
  if (source_key == LOCAL_CAPTURE_KEY) return parse_capture(t);
  return std::nullopt;  // the IndexedDB store and any key outside the catalogue
}

// The same value's address is returned, so callers can test the result or dereference it directly;
// every failure is INVALID.
std::expected<const json::Value*, SpatialRepositoryError> object_with_keys(
    const json::Value& value, std::initializer_list<std::string_view> required,
    std::initializer_list<std::string_view> optional) {
  if (!spatial::require_keys(value, required, optional)) return std::unexpected(INVALID);
  return &value;
}

std::expected<const json::Value*, SpatialRepositoryError> exact_key_object(
    const json::Value& value, std::initializer_list<std::string_view> keys) {
  if (!spatial::require_exact_keys(value, keys)) return std::unexpected(INVALID);
  return &value;
}

// The comparison is order-sensitive and needs equal lengths, so the same strings in another order
// do not match.
bool json_texts_equal(const json::Value& value, std::span<const std::string> texts) {
  if (!value.is_array() || value.size() != texts.size()) return false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!(value[i] == std::string_view(texts[i]))) return false;
  }
  return true;
}

bool json_texts_equal(const json::Value& value, std::initializer_list<std::string_view> texts) {
  if (!value.is_array() || value.size() != texts.size()) return false;
  std::size_t i = 0;
  for (std::string_view text : texts) {
    if (!(value[i++] == text)) return false;
  }
  return true;
}

// Exactly the keys x and y, both finite numbers.
Check check_legacy_point(const json::Value& value) {
  if (!exact_key_object(value, {"x", "y"})) return fail();
  return require(detail::is_finite_number(value["x"]) && detail::is_finite_number(value["y"]));
}

// Every point is checked before any area is computed, so the loop below can read x and y without
// further checks.
Check check_legacy_polygon(const json::Value& value, bool with_area) {
  if (!value.is_array() || value.size() < POLYGON_MIN_POINTS) return fail();
  for (const json::Value& point : value.items()) {
    VL_TRY(check_legacy_point(point));
  }
  if (!with_area) return {};
  // Shoelace formula, the last point paired with the first.
  const std::size_t n = value.size();
  double sum = 0;
  // Example: (0,0),(1,0),(1,1),(0,1) sums 0+1+1+0 = 2, giving an area of 1. fabs makes clockwise
  // and counter-clockwise outlines equal.
  for (std::size_t i = 0; i < n; ++i) {
    const json::Value& a = value[i];
    const json::Value& b = value[(i + 1) % n];
    sum += a["x"].number() * b["y"].number() - b["x"].number() * a["y"].number();
  }
  const double area = std::fabs(sum / 2);
  // Written so that an area that cannot be computed (huge coordinates overflow to NaN) fails too.
  return require(area >= OUTLINE_MIN_AREA);
}

// The set carries across calls, so one set per collection catches a repeated id; the id must be a
// non-empty string.
Check check_unique_id(const json::Value& record, IdSet& ids) {
  const json::Value& id = record["id"];
  if (!detail::is_non_empty_string(id)) return fail();
  return require(ids.insert(id.as_string()).second);
}

// Besides the 17 names, this accepts N, E, S or W followed by a digit 1 to 8, such as E3, while E9
// and X1 fail. The match is case-sensitive, so callers upper-case first.
bool is_direction_key(std::string_view key) noexcept {
  static constexpr std::array<std::string_view, 17> NAMED{
      "N", "E", "S", "W", "NE", "SE", "SW", "NW", "NNE", "ENE", "ESE", "SSE", "SSW", "WSW", "WNW", "NNW", "CENTER"};
  if (std::find(NAMED.begin(), NAMED.end(), key) != NAMED.end()) return true;
  return key.size() == 2 && std::string_view("NESW").find(key[0]) != std::string_view::npos && key[1] >= '1' &&
         key[1] <= '8';
}

// The item must be non-empty, untrimmed-equal to its trimmed form, within ROOM_USE_LABEL_MAX_CHARS
// scalar values, a room-use label, and not already seen.
Check check_room_use_label(IdSet& items, std::vector<DoshaPlacement>& out, std::string_view item,
                           const json::Value& dir_key) {
  if (item.empty() || spatial::trim_unicode_white_space(item).size() != item.size() ||
      spatial::count_scalar_values(item) > ROOM_USE_LABEL_MAX_CHARS) {
    return fail();
  }
  if (!is_room_use_label(item)) return fail();
  if (!items.insert(item).second) return fail();
  if (!dir_key.is_string()) return fail();
  // The trimmed direction key is upper-cased for ASCII letters only, so " ne " becomes NE before
  // it is checked.
  std::string key(spatial::trim_unicode_white_space(dir_key.as_string()));
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!is_direction_key(key)) return fail();
  out.push_back(DoshaPlacement{item, std::move(key)});
  return {};
}

// A non-array payload follows the string and object rules directly. For an array, the first
// element that yields a URL wins, and nested arrays are not searched.
std::optional<std::string_view> capture_data_url(const json::Value& payload) {
  if (!payload.is_array()) return direct_data_url(payload);
  for (const json::Value& element : payload.items()) {
    if (auto url = direct_data_url(element)) return url;
  }
  return std::nullopt;
}

}  // namespace vl::migration
