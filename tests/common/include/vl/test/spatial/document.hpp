#pragma once
// One valid spatial project document that exercises every collection, shape and optional member;
// tests mutate it one field at a time, and the benchmarks grow it into large snapshots.
#include "vl/json/value.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vl::spatial::testing {

// The project and owner the document (and every revision built on it) belongs to.
inline constexpr std::string_view OWNER = "owner-1";
inline constexpr std::string_view PROJECT = "proj-1";

json::Document valid_document();

// The valid document with its first space and one of its elements repeated (ids kept ascending) as
// often as its compact form stays at most `max_bytes` long: a large snapshot of the same shapes.
json::Document grown_document(std::size_t max_bytes);

// The provenance digest as its definition reads, built here without the implementation's helpers:
// entries of owner, path and provenance, stably sorted by owner then path, digested canonically.
std::string provenance_digest_by_definition(const json::Value& doc);

}  // namespace vl::spatial::testing
