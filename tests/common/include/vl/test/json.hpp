#pragma once
// JSON texts written by a test itself.
#include "vl/json/reader.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace vl::test {

// A text the test wrote must read: when it does not, the case fails there, showing the text, and
// goes on with an empty document.
inline json::Document parse_json(std::string_view text) {
  auto document = json::read_json(text);
  EXPECT_TRUE(document.has_value()) << text.substr(0, 200);
  return document ? std::move(*document) : json::Document();
}

}  // namespace vl::test
