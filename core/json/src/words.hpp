#pragma once
// Eight bytes at a time: the writers check and copy texts, and lay out a number's digits, a machine
// word at a time.
#include <cstdint>
#include <cstring>

namespace vl::json::detail {

inline constexpr std::uint64_t ONES = 0x0101010101010101ULL;
inline constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
inline void store8(char* p, std::uint64_t x) noexcept { std::memcpy(p, &x, 8); }

}  // namespace vl::json::detail
