#pragma once
// Predicates over single text fields. None allocates, trims or rewrites; a false answer becomes
// VALIDATION in the caller.
#include <string_view>

namespace vl::spatial {

bool is_valid_owner_id(std::string_view text) noexcept;
bool is_valid_project_id(std::string_view text) noexcept;
bool is_uuid_v7(std::string_view text) noexcept;
bool is_sha256_hex(std::string_view text) noexcept;
bool is_rfc3339_timestamp(std::string_view text) noexcept;
bool is_display_unit(std::string_view text) noexcept;
bool is_property_program(std::string_view text) noexcept;

}  // namespace vl::spatial
