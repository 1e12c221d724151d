/*
 * Builds one table of stored legacy texts per storage key, each paired with the JSON its parse
 * must give, or nothing when the text must be judged malformed. Floor-plan rows come from applying
 * each PlanEdit to valid_floor_plan and storing the compact encoding. Two hand-written floor-plan
 * rows and a literal table for the other keys follow. parse aborts on bad JSON in the table
 * itself, so a typo in an expected payload cannot pass as a malformed case. The inventory tests
 * reuse the same rows as one-source inventories.
 */
#pragma once
// The legacy values of each storage key and what their parse must give, as one table: the parser
// tests run it directly, the inventory tests as one-source inventories.
#include "vl/json/reader.hpp"
#include "vl/json/value.hpp"
#include "vl/json/writer.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::migration::testing {

// payload is the normalised value, which may differ from text in layout, number form or shape.
struct PayloadCase {
  std::string name;
  std::string_view key;
  std::string text;
  std::optional<json::Document> payload;  // nothing: the value is malformed
};

// Aborts instead of returning an error: a fixture that fails to parse is a broken table, not a
// test outcome.
inline json::Document parse(std::string_view text) {
  auto r = json::read_json(text);
  if (!r) {
    std::fprintf(stderr, "payload cases: bad JSON in the table: %s\n", r.error().message.c_str());
    std::abort();
  }
  return std::move(*r);
}

// Compact JSON text of a value, used as the raw stored text for the generated floor-plan rows.
inline std::string compact(const json::Value& v) { return json::encode_json_value(v).value(); }

// A drawn plan that every rule accepts; a room and a wall share the id "r1", which is allowed.
inline json::Document valid_floor_plan() {
  // "r1" names a room, a wall and a furniture item at once and is accepted; the edits below refuse
  // repeats only within one list. The second wall also starts outside the outline and is still
  // accepted.
  return parse(R"({
    "id": "plan-1", "version": 1, "units": "m", "scale": 1.5, "northHeading": -12.5,
    "northConfidence": "med", "propertyType": "home",
    "outline": [{"x": 0, "y": 0}, {"x": 10, "y": 0}, {"x": 10, "y": 8}, {"x": 0, "y": 8}],
    "rooms": [
      {"id": "r1", "name": "Kitchen", "label": "", "polygon": [{"x": 0, "y": 0}, {"x": 4, "y": 0}, {"x": 4, "y": 3}]},
      {"id": "r2", "name": "Hall", "polygon": [{"x": 4, "y": 0}, {"x": 10, "y": 0}, {"x": 10, "y": 8}]}
    ],
    "walls": [
      {"id": "w1", "from": {"x": 0, "y": 0}, "to": {"x": 10, "y": 0}, "loadBearing": true},
      {"id": "r1", "from": {"x": 1.5, "y": -2}, "to": {"x": 10, "y": 8}}
    ],
    "openings": [
      {"id": "o1", "kind": "door", "center": {"x": 5, "y": 0}, "width": 0.9, "isMain": true},
      {"id": "o2", "kind": "window", "center": {"x": 10, "y": 4}, "isMain": false},
      {"id": "o3", "kind": "passage", "center": {"x": 4, "y": 1.5}}
    ],
    "source": "manual", "capturedAt": "2024-03-01T10:00:00Z",
    "furniture": [{"id": "r1", "category": "bed", "center": {"x": 2, "y": 2}, "w": 1.6, "d": 2, "rotation": -90}]
  })");
}

// accepted tells whether the edited plan must parse back unchanged or be refused as malformed.
struct PlanEdit {
  const char* name;
  std::function<void(json::Document&)> edit;
  bool accepted;
};

inline std::vector<PlanEdit> floor_plan_edits() {
  using D = json::Document;
  // Aborts when the pointer does not resolve, so a mistyped edit cannot silently leave the valid
  // plan in place and be counted as an accepted case.
  const auto set = [](const char* pointer, json::Document value) {
    return [pointer, value](D& d) {
      if (!d.set(pointer, value)) std::abort();
    };
  };
  const auto erase = [](const char* pointer) {
    return [pointer](D& d) {
      if (!d.erase(pointer)) std::abort();
    };
  };
  // Parses a literal point list, for replacing whole polygons and outlines.
  const auto pts = [](const char* text) { return parse(text); };
  // Area rows use the triangle with legs 1 and h, whose area is h/2. h = 2e-6 gives exactly 1e-6
  // and is accepted; h = 1.9999999e-6 gives 9.9999995e-7 and is refused. Clockwise order is
  // accepted, so the sign of the area is ignored. Coordinates of 1e300 overflow the area product.
  // A collinear room polygon is accepted, while a collinear outline is refused.
  return {
      {"valid as drawn", [](D&) {}, true},
      {"without furniture", erase("/furniture"), true},
      {"furniture not an array", set("/furniture", json::object()), false},
      {"units cm", set("/units", "cm"), false},
      {"version 2", set("/version", 2), false},
      {"version as text", set("/version", "1"), false},
      {"scale 0", set("/scale", 0), false},
      {"scale negative", set("/scale", -1.5), false},
      {"scale the smallest subnormal", set("/scale", 5e-324), true},
      {"scale as text", set("/scale", "1.5"), false},
      {"extra top-level key", set("/layers", json::array()), false},
      {"source missing", erase("/source"), false},
      {"north heading zero", set("/northHeading", 0), true},
      {"north heading as text", set("/northHeading", "N"), false},
      {"north confidence unknown", set("/northConfidence", "medium"), false},
      {"north confidence unset", set("/northConfidence", "unset"), true},
      {"property type villa", set("/propertyType", "villa"), false},
      {"property type farm", set("/propertyType", "farm"), true},
      {"source camera", set("/source", "camera"), false},
      {"source arcore", set("/source", "arcore"), true},
      {"captured date only", set("/capturedAt", "2024-03-01"), false},
      {"captured on a day that does not exist", set("/capturedAt", "2023-02-29T10:00:00Z"), false},
      {"captured with an offset", set("/capturedAt", "2024-03-01T10:00:00.5+05:30"), true},
      {"id empty", set("/id", ""), false},
      {"id a number", set("/id", 5), false},
      {"two main openings", set("/openings/1/isMain", true), false},
      {"no main opening", set("/openings/0/isMain", false), true},
      {"isMain as text", set("/openings/2/isMain", "yes"), false},
      {"opening width 0", set("/openings/0/width", 0), false},
      {"opening without width", erase("/openings/0/width"), true},
      {"opening kind arch", set("/openings/0/kind", "arch"), false},
      {"opening without center", erase("/openings/0/center"), false},
      {"two openings share an id", set("/openings/1/id", "o1"), false},
      {"two rooms share an id", set("/rooms/1/id", "r1"), false},
      {"two walls share an id", set("/walls/1/id", "w1"), false},
      {"room with an extra key", set("/rooms/0/area", 12), false},
      {"room name empty", set("/rooms/0/name", ""), false},
      {"room label null", set("/rooms/0/label", nullptr), false},
      {"room label a number", set("/rooms/0/label", 5), false},
      {"room polygon of two points", set("/rooms/0/polygon", pts(R"([{"x":0,"y":0},{"x":1,"y":1}])")), false},
      {"room polygon on one line", set("/rooms/0/polygon", pts(R"([{"x":0,"y":0},{"x":1,"y":1},{"x":2,"y":2}])")),
       true},
      {"rooms not an array", set("/rooms", json::object()), false},
      {"outline on one line", set("/outline", pts(R"([{"x":0,"y":0},{"x":1,"y":1},{"x":2,"y":2}])")), false},
      {"outline of two points", set("/outline", pts(R"([{"x":0,"y":0},{"x":1,"y":1}])")), false},
      {"outline area exactly 1e-6", set("/outline", pts(R"([{"x":0,"y":0},{"x":1,"y":0},{"x":0,"y":2e-6}])")), true},
      {"outline area just below 1e-6",
       set("/outline", pts(R"([{"x":0,"y":0},{"x":1,"y":0},{"x":0,"y":1.9999999e-6}])")), false},
      {"outline area negative orientation",
       set("/outline", pts(R"([{"x":0,"y":0},{"x":0,"y":8},{"x":10,"y":8},{"x":10,"y":0}])")), true},
      {"outline whose area overflows",
       set("/outline", pts(R"([{"x":1e300,"y":1e300},{"x":1e300,"y":1e300},{"x":0,"y":0}])")), false},
      {"point with a third member", set("/walls/0/from", pts(R"({"x":0,"y":0,"z":0})")), false},
      {"point with a text coordinate", set("/walls/0/to", pts(R"({"x":"0","y":0})")), false},
      {"loadBearing as text", set("/walls/0/loadBearing", "true"), false},
      {"wall without to", erase("/walls/0/to"), false},
      {"furniture with an extra key", set("/furniture/0/label", "x"), false},
      {"furniture without rotation", erase("/furniture/0/rotation"), false},
      {"furniture width 0", set("/furniture/0/w", 0), false},
      {"furniture depth negative", set("/furniture/0/d", -2), false},
      {"furniture rotation as text", set("/furniture/0/rotation", "0"), false},
      {"furniture category empty", set("/furniture/0/category", ""), false},
      {"furniture ids repeated",
       set("/furniture/-", parse(R"({"id":"r1","category":"desk","center":{"x":1,"y":1},"w":1,"d":1,"rotation":0})")),
       false},
  };
}

// Spelling for a row that must be judged malformed.
inline std::optional<json::Document> none() { return std::nullopt; }

// Builds labels of an exact character count. "ā" is two UTF-8 bytes, so 256 of them, accepted, is
// 512 bytes, and the label limit counts characters.
inline std::string repeat(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

inline std::vector<PayloadCase> payload_cases() {
  // Key strings used by the rows, written out here.
  constexpr std::string_view FLOORPLAN = "vl-vastu-floorplan";
  constexpr std::string_view PLAN = "vl-vastu-plan";
  constexpr std::string_view CAD = "vl-vastu-cad";
  constexpr std::string_view GRAPH = "vl-vastu-graph";
  constexpr std::string_view PROPERTY = "vl-vastu-property";
  constexpr std::string_view DOSHA = "vl-vastu-dosha-placements";
  constexpr std::string_view AYADI = "vl-vastu-ayadi-dims";
  constexpr std::string_view REMEDY = "vl-vastu-remedy-checklist";
  constexpr std::string_view COMPARE = "vl-vastu-plan-compare";
  constexpr std::string_view CAPTURE = "vl-vastu-3d-capture";
  constexpr std::string_view JOBS = "vl-vastu-world-jobs";
  const auto some = [](const std::string& json_text) { return std::optional<json::Document>(parse(json_text)); };

  // Floor-plan rows come first, one per PlanEdit, each storing the edited plan's compact text.
  std::vector<PayloadCase> cases;
  for (const PlanEdit& e : floor_plan_edits()) {
    json::Document plan = valid_floor_plan();
    e.edit(plan);
    cases.push_back({std::string("floor plan: ") + e.name, FLOORPLAN, compact(plan),
                     e.accepted ? std::optional<json::Document>(plan) : std::nullopt});
  }
  {
    // Written by a page that stored every number as a float: the integral ones come back integers.
    json::Document plan = valid_floor_plan();
    // The text comes from the unedited plan. Replacing the integer version with 1.0 checks that an
    // integral float reads back equal to the original plan.
    std::string text = compact(plan);
    const std::string from = R"("version":1,)";
    text.replace(text.find(from), from.size(), R"("version":1.0,)");
    cases.push_back({"floor plan: version 1.0", FLOORPLAN, text, plan});
  }
  // A trailing comma and an array are both refused, although every edit above keeps the plan an
  // object.
  cases.push_back({"floor plan: trailing comma", FLOORPLAN, compact(valid_floor_plan()) + ",", none()});
  cases.push_back({"floor plan: a JSON array", FLOORPLAN, "[]", none()});

  // Normalisation rules these rows show. Integral floats become integers: -0.0 becomes 0, 1e2
  // becomes 100, and 1e300 stays as it is. Property text is trimmed of Unicode spaces but is
  // case-sensitive, and nothing is trimmed inside JSON quotes. Dosha directions are trimmed and
  // upper-cased, while items keep exact case and diacritics, are sorted, and may not repeat. Ayadi
  // indices must be integral, within 1 to 12 for rashi and 1 to 27 for nakshatra. Remedy values
  // must be true. Capture prefixes are case-sensitive; in an object, "imageData" is taken when
  // "dataUrl" does not qualify.
  const std::vector<PayloadCase> table = {
      // Plan, CAD, comparison, world jobs: any array or object.
      {"plan: empty array", PLAN, "[]", some("[]")},
      {"plan: object with white space around", PLAN, " \r\n\t{\"a\": [1, 2.5]} \n", some(R"({"a":[1,2.5]})")},
      {"plan: integral floats become integers", PLAN, "[1.0, -0.0, -3.0, 1e2, 0.5, 1e300]",
       some("[1, 0, -3, 100, 0.5, 1e300]")},
      {"plan: null", PLAN, "null", none()},
      {"plan: a number", PLAN, "5", none()},
      {"plan: a string", PLAN, "\"plan\"", none()},
      {"plan: trailing comma", PLAN, "[1,]", none()},
      {"plan: two values", PLAN, "[] []", none()},
      {"plan: empty text", PLAN, "", none()},
      {"plan: a repeated key", PLAN, R"({"a":1,"a":2})", none()},
      {"cad: object", CAD, R"({"layers":[]})", some(R"({"layers":[]})")},
      {"cad: boolean", CAD, "true", none()},
      {"comparison: array", COMPARE, R"([{"left":"a","right":"b"}])", some(R"([{"left":"a","right":"b"}])")},
      {"comparison: two values", COMPARE, "{}{}", none()},
      {"world jobs: object", JOBS, R"({"jobs":{}})", some(R"({"jobs":{}})")},
      {"world jobs: text", JOBS, "jobs", none()},
      // House graph.
      {"graph: graph and analysis objects", GRAPH, R"({"graph":{"n":1},"analysis":{},"note":"x"})",
       some(R"({"graph":{"n":1},"analysis":{},"note":"x"})")},
      {"graph: analysis missing", GRAPH, R"({"graph":{}})", none()},
      {"graph: graph an array", GRAPH, R"({"graph":[],"analysis":{}})", none()},
      {"graph: an array", GRAPH, R"([{"graph":{},"analysis":{}}])", none()},
      // Property.
      {"property: bare text with spaces", PROPERTY, "  home \n", some("\"home\"")},
      {"property: bare text with Unicode spaces", PROPERTY, "\xC2\xA0land\xE3\x80\x80", some("\"land\"")},
      {"property: bare unknown type", PROPERTY, "villa", none()},
      {"property: bare text in capitals", PROPERTY, "Home", none()},
      {"property: JSON string", PROPERTY, "\"shop\"", some("\"shop\"")},
      {"property: JSON string of another type", PROPERTY, "\"villa\"", none()},
      {"property: JSON string with a space inside the quotes", PROPERTY, "\" shop\"", none()},
      {"property: object with type", PROPERTY, R"({"type":"shop"})", some("\"shop\"")},
      {"property: object with id", PROPERTY, R"({"id":"farm"})", some("\"farm\"")},
      {"property: object with type and id", PROPERTY, R"({"type":"shop","id":"shop"})", none()},
      {"property: object with another member", PROPERTY, R"({"name":"shop"})", none()},
      {"property: object with a number", PROPERTY, R"({"type":5})", none()},
      // Dosha placements.
      {"dosha: object form, lower-case direction", DOSHA, R"({"Kitchen":"se"})",
       some(R"([{"item":"Kitchen","dirKey":"SE"}])")},
      {"dosha: item in lower case", DOSHA, R"({"kitchen":"SE"})", none()},
      {"dosha: item with a trailing space", DOSHA, R"({"Kitchen ":"SE"})", none()},
      {"dosha: direction N9", DOSHA, R"({"Kitchen":"N9"})", none()},
      {"dosha: direction N0", DOSHA, R"({"Kitchen":"N0"})", none()},
      {"dosha: direction NORTH", DOSHA, R"({"Kitchen":"NORTH"})", none()},
      {"dosha: padded s3", DOSHA, R"({"Kitchen":" s3\t"})", some(R"([{"item":"Kitchen","dirKey":"S3"}])")},
      {"dosha: direction a number", DOSHA, R"({"Kitchen":5})", none()},
      {"dosha: label with diacritics", DOSHA, R"({"Pūjā / Mandir":"ne","Pūjā / mandir":"Center"})",
       some(R"([{"item":"Pūjā / Mandir","dirKey":"NE"},{"item":"Pūjā / mandir","dirKey":"CENTER"}])")},
      {"dosha: label without its diacritics", DOSHA, R"({"Puja / Mandir":"NE"})", none()},
      {"dosha: array form, sorted by item", DOSHA,
       R"([{"item":"Master bedroom","dirKey":"sw"},{"item":"Kitchen","dirKey":"wnw"}])",
       some(R"([{"item":"Kitchen","dirKey":"WNW"},{"item":"Master bedroom","dirKey":"SW"}])")},
      {"dosha: array form, the same item twice", DOSHA,
       R"([{"item":"Kitchen","dirKey":"N"},{"item":"Kitchen","dirKey":"S"}])", none()},
      {"dosha: array element with an extra key", DOSHA, R"([{"item":"Kitchen","dirKey":"N","x":1}])", none()},
      {"dosha: array item a number", DOSHA, R"([{"item":5,"dirKey":"N"}])", none()},
      {"dosha: empty object", DOSHA, "{}", some("[]")},
      {"dosha: empty array", DOSHA, "[]", some("[]")},
      {"dosha: a string", DOSHA, "\"Kitchen\"", none()},
      // Ayadi dimensions.
      {"ayadi: rashi 13", AYADI, R"({"lengthFt":30,"widthFt":40,"ownerRashiIndex":13})", none()},
      {"ayadi: rashi 12", AYADI, R"({"lengthFt":30,"widthFt":40,"ownerRashiIndex":12})",
       some(R"({"lengthFt":30,"widthFt":40,"ownerRashiIndex":12})")},
      {"ayadi: rashi 12.0", AYADI, R"({"lengthFt":30,"widthFt":40,"ownerRashiIndex":12.0})",
       some(R"({"lengthFt":30,"widthFt":40,"ownerRashiIndex":12})")},
      {"ayadi: nakshatra 3.5", AYADI, R"({"lengthFt":30,"widthFt":40,"ownerNakshatraIndex":3.5})", none()},
      {"ayadi: nakshatra 27, height", AYADI, R"({"lengthFt":30.5,"widthFt":40,"heightFt":10,"ownerNakshatraIndex":27})",
       some(R"({"lengthFt":30.5,"widthFt":40,"heightFt":10,"ownerNakshatraIndex":27})")},
      {"ayadi: nakshatra 28", AYADI, R"({"lengthFt":30,"widthFt":40,"ownerNakshatraIndex":28})", none()},
      {"ayadi: nakshatra 0", AYADI, R"({"lengthFt":30,"widthFt":40,"ownerNakshatraIndex":0})", none()},
      {"ayadi: length 0", AYADI, R"({"lengthFt":0,"widthFt":40})", none()},
      {"ayadi: negative height", AYADI, R"({"lengthFt":30,"widthFt":40,"heightFt":-1})", none()},
      {"ayadi: width missing", AYADI, R"({"lengthFt":30})", none()},
      {"ayadi: extra key", AYADI, R"({"lengthFt":30,"widthFt":40,"facing":"N"})", none()},
      {"ayadi: length as text", AYADI, R"({"lengthFt":"30","widthFt":40})", none()},
      // Remedy checklist.
      {"remedy: empty object", REMEDY, "{}", some("{}")},
      {"remedy: one done", REMEDY, R"({"Salt lamp in SW":true})", some(R"({"Salt lamp in SW":true})")},
      {"remedy: one false", REMEDY, R"({"Salt lamp":true,"Mirror":false})", none()},
      {"remedy: value 1", REMEDY, R"({"Salt lamp":1})", none()},
      {"remedy: empty label", REMEDY, R"({"":true})", none()},
      {"remedy: label with a leading space", REMEDY, R"({" Salt":true})", none()},
      {"remedy: label with a control character", REMEDY, R"({"Salt\u0001":true})", none()},
      {"remedy: label with DEL", REMEDY, R"({"Salt\u007f":true})", none()},
      {"remedy: label with U+0085 inside", REMEDY, R"({"Salt\u0085lamp":true})", some(R"({"Salt\u0085lamp":true})")},
      {"remedy: an array", REMEDY, "[]", none()},
      {"remedy: label of 256 characters", REMEDY, "{\"" + repeat("ā", 256) + "\":true}",
       some("{\"" + repeat("ā", 256) + "\":true}")},
      {"remedy: label of 257 characters", REMEDY, "{\"" + repeat("ā", 257) + "\":true}", none()},
      // 3D capture.
      {"capture: bare data URL and a line feed", CAPTURE, "data:image/png;base64,AAAA\n",
       some("\"data:image/png;base64,AAAA\"")},
      {"capture: bare prefix alone", CAPTURE, "data:image/", some("\"data:image/\"")},
      {"capture: prefix in capitals", CAPTURE, "DATA:IMAGE/png;base64,AAAA", none()},
      {"capture: ten characters", CAPTURE, "data:image", none()},
      {"capture: JSON string", CAPTURE, "\"data:image/jpeg;base64,/9j\"", some("\"data:image/jpeg;base64,/9j\"")},
      {"capture: object with image", CAPTURE, R"({"image":"data:image/webp;x"})", some("\"data:image/webp;x\"")},
      {"capture: object, first qualifying member", CAPTURE,
       R"({"dataUrl":"blob:1","imageData":"data:image/b","capture":"data:image/c"})", some("\"data:image/b\"")},
      {"capture: array of capture objects", CAPTURE, R"([{"dataUrl":"data:image/png;x"}])", none()},
      {"capture: object without a data URL", CAPTURE, R"({"dataUrl":5})", none()},
      {"capture: white space only", CAPTURE, " \n", none()},
  };
  // Appends the hand-written rows after the generated floor-plan rows, so the floor-plan cases
  // keep their leading positions.
  cases.insert(cases.end(), table.begin(), table.end());
  return cases;
}

}  // namespace vl::migration::testing
