#pragma once
// The spatial project document: its schema checks and the provenance digest. Checks read the value
// as received and never change it; every refusal is VALIDATION.
#include "vl/spatial/error.hpp"

#include "vl/json/value.hpp"

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vl::spatial {

using Check = std::expected<void, SpatialRepositoryError>;

// The whole document against the owner and project of the request.
Check validate_project_document(const json::Value& document, std::string_view owner_id, std::string_view project_id);
// One entity of the named collection ("sites", "terrainSurfaces", "buildings", "levels", "spaces",
// "elements", "assetDefinitions", "assetInstances"); any other name is refused.
Check validate_document_entity(std::string_view collection, const json::Value& entity);

Check validate_provenance(const json::Value& value);
Check validate_extensions(const json::Value& value);
Check validate_georeference(const json::Value& value);
Check validate_polygon(const json::Value& value);
Check validate_element_geometry(const json::Value& value);
Check validate_north_correction(const json::Value& value);
Check validate_transform(const json::Value& value);

// Key rules: exactly these keys / every required key and nothing outside required and optional.
bool require_exact_keys(const json::Value& object, std::initializer_list<std::string_view> keys);
bool require_keys(const json::Value& object, std::initializer_list<std::string_view> required,
                  std::initializer_list<std::string_view> optional);
// A JSON string that is not empty once Unicode White_Space is trimmed from both ends.
bool is_non_blank_text(const json::Value& value);

// The digest over every provenance object of a document accepted by validate_project_document:
// entries of owner, path and provenance, sorted by owner then path, as one canonical array.
std::expected<std::string, SpatialRepositoryError> document_provenance_digest(const json::Value& document);

}  // namespace vl::spatial
