#pragma once
// Valid revision appends for project "proj-1" of "owner-1", hashed as an honest page would, and
// their JSON form as the page sends it.
#include "vl/json/value.hpp"
#include "vl/spatial/records.hpp"
#include "vl/test/spatial/document.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl::spatial::testing {

// A UUID version 7 text made from `n` (distinct for distinct n).
std::string uuid7(unsigned n);

json::Document text_array(const std::vector<std::string>& texts);

// Command `n` of the project by its owner, its payload hash not yet computed (see seal).
SpatialCommand make_command(unsigned n, json::Document payload, std::string type);

// A command's payload hash and a revision's content hash as their definitions read: the
// canonical digest of the payload, and of the six-member object of the envelope.
std::string payload_hash_by_definition(const json::Value& payload);
std::string content_hash_by_definition(const SpatialRevisionEnvelope& revision);

// Recomputes the payload hashes, the ordered ids, the provenance digest and the content hash.
void seal(SpatialRevisionAppendInput& in);

// Revision `number` (1 for the first), on top of `parent` (the previous revision's id and hash).
SpatialRevisionAppendInput revision_input(std::int64_t number,
                                          std::optional<std::pair<std::string, std::string>> parent = {},
                                          json::Document snapshot = valid_document());

// The input as the page writes it (object form, absent optionals left out).
json::Document revision_input_json(const SpatialRevisionAppendInput& in);

}  // namespace vl::spatial::testing
