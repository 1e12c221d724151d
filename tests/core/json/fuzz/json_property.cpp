#include "json_property.hpp"

#include "vl/json/compact_text.hpp"
#include "vl/json/quoted.hpp"
#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vl::json::fuzz {
namespace {

[[noreturn]] void violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "JSON property violated: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// What the reader kept as canonical text anywhere inside `v` is the canonical writer's text.
void check_kept_texts(const Value& v, std::string_view text) {
  if (v.is_array()) {
    for (const Value& item : v.items()) check_kept_texts(item, text);
  } else if (v.is_object()) {
    for (const Member& m : v.members()) check_kept_texts(m.value(), text);
  }
  auto kept = canonical_text(v);
  if (!kept) return;
  auto written = canonical_json_bytes(v);
  if (!written || *written != *kept) violated("a kept canonical text is not the canonical form", text);
}

}  // namespace

void check_json_property(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any bytes at all, cited through quoted(), give one strict JSON string of bounded length.
  auto cited = read_json(json::quoted("<", text, ">"));
  if (!cited || !cited->is_string()) violated("quoted() gave no JSON string", text);
  if (cited->as_string().size() > 2 + QUOTED_MAX_BYTES + QUOTED_CUT_MARKER.size()) {
    violated("quoted() did not bound the cited text", text);
  }
  // Short UTF-8 (as the writer, a separate decoder, judges it) is cited unchanged, and nothing else is.
  std::string probe;
  const bool utf8 = append_json_string(probe, text);
  const bool unchanged = cited->as_string() == "<" + std::string(text) + ">";
  if (utf8 && text.size() <= QUOTED_MAX_BYTES && !unchanged) violated("quoted() changed short UTF-8 text", text);
  if (!utf8 && unchanged) violated("quoted() let bytes that are not UTF-8 through", text);

  auto value = read_json(text);
  // Checking without building refuses the same texts at the same byte, and finds the members of
  // an object as they stand. A text is judged already compact exactly when writing its value anew
  // gives it back.
  auto checked = check_json(text);
  const bool judged_compact = is_compact_json(text);
  if (checked.has_value() != value.has_value()) violated("checking and reading disagree", text);
  if (!value) {
    if (checked.error().message != value.error().message || checked.error().kind != value.error().kind) {
      violated("checking refuses in other words than reading", text);
    }
    if (judged_compact) violated("a text the reader refuses was judged compact", text);
    return;
  }
  if (checked->is_object != value->is_object()) violated("checking saw another kind of value", text);
  if (checked->is_object) {
    if (checked->members.size() != value->size()) violated("checking listed another number of members", text);
    for (const MemberText& member : checked->members) {
      auto part = read_json(member.value);
      const Value* original = value->find(member.key);
      if (!part || original == nullptr || json_values_differ(*part, *original)) {
        violated("a member's text does not read back to its value", text);
      }
    }
  }

  auto compact = encode_json_value(*value);
  if (!compact) {
    violated("compact writer refused a value the reader built", text);
  }
  auto again = read_json(*compact);
  if (!again) violated("compact form does not read back", *compact);
  if (json_values_differ(*value, *again)) violated("compact form reads back to another value", *compact);
  auto compact_again = encode_json_value(*again);
  if (!compact_again || *compact_again != *compact) violated("compact form is not a fixed point", *compact);
  if (judged_compact != (*compact == text)) violated("compact form misjudged", text);
  if (!is_compact_json(*compact)) violated("the compact writer's own text was not judged compact", *compact);
  auto counted = compact_json_size(*value);
  if (!counted || *counted != compact->size()) violated("counted size differs from the compact form", *compact);

  auto canonical = canonical_json_bytes(*value);
  if (!canonical) violated("canonical writer refused a value the reader built", text);
  auto reread = read_json(*canonical);
  if (!reread) violated("canonical form does not read back", *canonical);
  auto canonical_again = canonical_json_bytes(*reread);
  if (!canonical_again || *canonical_again != *canonical) violated("canonical form is not a fixed point", *canonical);
  std::string streamed;
  if (!stream_canonical_json(*value, [&streamed](std::string_view chunk) { streamed.append(chunk); }) ||
      streamed != *canonical) {
    violated("streamed canonical form differs", *canonical);
  }

  // The reader keeps a container's text only when it is the canonical form, and keeps the
  // canonical form whenever it reads one.
  constexpr ReadOptions KEEP_ALL{.canonical_text_min_bytes = 0};
  auto kept = read_json(text, KEEP_ALL);
  if (!kept) violated("keeping canonical texts changed what reads", text);
  check_kept_texts(*kept, text);
  auto canonical_kept = read_json(*canonical, KEEP_ALL);
  if (!canonical_kept) violated("canonical form does not read back", *canonical);
  if (!canonical_kept->empty() && canonical_text(*canonical_kept) != std::string_view(*canonical)) {
    violated("the canonical form was not kept as canonical text", *canonical);
  }
}

}  // namespace vl::json::fuzz
