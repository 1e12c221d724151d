#pragma once
// Answers and inputs the repository's test files share: they make one program.
#include "vl/json/value.hpp"

#include <string>

namespace vl::spatial::testing {

inline constexpr const char* UNLOCKED_TEXT = R"({"state":"UNLOCKED"})";
inline constexpr const char* LOCKED_TEXT = R"({"state":"LOCKED"})";
inline const std::string PASSPHRASE = "correct horse battery";
inline const json::Document LOCKED_ERROR =
    json::object({{"code", "LOCKED"}, {"message", "spatial repository is locked"}});

}  // namespace vl::spatial::testing
