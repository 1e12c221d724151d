#pragma once
// The strict JSON reader: RFC 8259 and nothing more. No byte order mark, no comments, no trailing
// content, no duplicate keys, bounded nesting, numbers kept by the kind their text gives them.
#include "vl/json/value.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vl::json {

// Arrays and objects nest at most this deep, the outermost one counted.
inline constexpr std::size_t MAX_DEPTH = 127;

struct ReadOptions {
  std::size_t max_depth = MAX_DEPTH;
  // Outside input is refused before any parsing when it is longer than this; 0 means no cap.
  std::size_t max_bytes = 0;
};

enum class ReadErrorKind { TooLarge, ByteOrderMark, Syntax, NumberOutOfRange, DuplicateKey, TooDeep };

struct ReadError {
  ReadErrorKind kind;
  std::size_t offset;   // offset, from 0, of the byte reading stopped on (the length at end of input)
  std::string message;  // never quotes the input, which may hold secrets
};

std::expected<Value, ReadError> read_json(std::string_view text, const ReadOptions& options = {});

}  // namespace vl::json
