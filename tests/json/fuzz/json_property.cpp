/*
 * Checks arbitrary fuzz bytes. Texts the reader refuses are ignored; any accepted value must
 * encode in both compact and canonical form. Each form must read back, the compact form to an
 * equal value, and re-encoding what was read back must reproduce the same bytes. Any failed check
 * prints the offending text and aborts.
 */
#include "json_property.hpp"

#include "vl/json/reader.hpp"
#include "vl/json/writer.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vl::json::fuzz {
namespace {

// Aborts so that the fuzzer records the input; the detail is printed with an explicit length
// because it is a string_view.
[[noreturn]] void violated(const char* what, std::string_view detail) {
  std::fprintf(stderr, "JSON property violated: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

void check_json_property(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = read_json(text);
  if (!value) return;

  auto compact = encode_json_value(*value);
  if (!compact) {
    violated("compact writer refused a value the reader built", text);
  }
  auto again = read_json(*compact);
  if (!again) violated("compact form does not read back", *compact);
  if (json_values_differ(*value, *again)) violated("compact form reads back to another value", *compact);
  auto compact_again = encode_json_value(*again);
  if (!compact_again || *compact_again != *compact) violated("compact form is not a fixed point", *compact);

  // The canonical form is encoded from the first value read, and its fixed point is taken from
  // what it reads back as.
  auto canonical = canonical_json_bytes(*value);
  if (!canonical) violated("canonical writer refused a value the reader built", text);
  auto reread = read_json(*canonical);
  if (!reread) violated("canonical form does not read back", *canonical);
  auto canonical_again = canonical_json_bytes(*reread);
  if (!canonical_again || *canonical_again != *canonical) violated("canonical form is not a fixed point", *canonical);
}

}  // namespace vl::json::fuzz
