#pragma once
#include <cstddef>
#include <string_view>

namespace vl::fw::assets_limits {

// Decompression streams through input and output windows of this size.
inline constexpr std::size_t DECODE_WINDOW = 4096;

// Keys per displacement bucket the generator aims for; 557 keys give 112 buckets, 4 give 1.
inline constexpr std::size_t PHF_BUCKET_LOAD = 5;

// Served for an empty request path, and the last fallback of every request.
inline constexpr std::string_view INDEX_PAGE = "index.html";
inline constexpr std::string_view MAIN_PAGE_KEY = "/index.html";

// A hash source: "'sha256-", 44 base64 characters, "'".
inline constexpr std::size_t CSP_HASH_SOURCE_LENGTH = 53;

}  // namespace vl::fw::assets_limits
