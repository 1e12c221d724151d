#pragma once
// The property the fuzzers check, shared by the libFuzzer target and the bounded replay that runs
// in every test suite: whatever the reader accepts, the compact form reads back to a value equal by
// kind and is a fixed point, a text is judged already compact exactly when it is that form,
// its counted size is its length, and the canonical form (written whole
// or streamed) reads back and is a fixed point. A violation aborts.
#include <cstddef>
#include <cstdint>

namespace vl::json::fuzz {

void check_json_property(const std::uint8_t* data, std::size_t size);

}  // namespace vl::json::fuzz
