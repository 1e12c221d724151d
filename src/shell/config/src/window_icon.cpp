#include "limits.hpp"
#include "vl/fw/app.hpp"
#include "vl/shell/config/package_info.hpp"

#include <array>

namespace vl::shell {
namespace {

constexpr int iabs(int v) { return v < 0 ? -v : v; }

// Our own emblem, drawn by the compiler: a dark disc with a gold ring and an eight-pointed star.
// Coordinates are doubled pixel centres (-31..31, odd) so that the drawing is exactly symmetric.
constexpr std::array<std::uint8_t, config_limits::ICON_BYTES> draw_icon() {
  std::array<std::uint8_t, config_limits::ICON_BYTES> px{};
  constexpr int side = fw::DEFAULT_ICON_SIDE;
  static_assert(config_limits::ICON_BYTES == static_cast<std::size_t>(side * side * 4));
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const int u = 2 * x - (side - 1), v = 2 * y - (side - 1);
      const int r2 = u * u + v * v;
      const int p = u + v, q = u - v;  // the diagonals, scaled by the square root of two
      std::array<std::uint8_t, 4> c{0, 0, 0, 0};
      if (r2 <= 31 * 31) {
        const bool star = iabs(u) * 4 + iabs(v) <= 22 || iabs(v) * 4 + iabs(u) <= 22 || iabs(p) * 4 + iabs(q) <= 24 ||
                          iabs(q) * 4 + iabs(p) <= 24 || r2 <= 36;
        const bool ring = r2 >= 21 * 21 && r2 <= 25 * 25;
        if (star)
          c = {240, 196, 92, 255};
        else if (ring)
          c = {214, 160, 64, 255};
        else
          c = {26, 30, 48, 255};
        if (r2 > 29 * 29) c[3] = 176;  // a softer rim
      }
      const int at = (y * side + x) * 4;
      for (int k = 0; k < 4; ++k) px[static_cast<std::size_t>(at + k)] = c[static_cast<std::size_t>(k)];
    }
  }
  return px;
}

constexpr std::array<std::uint8_t, config_limits::ICON_BYTES> ICON = draw_icon();

}  // namespace

std::span<const std::uint8_t, 4096> default_window_icon() noexcept { return ICON; }

}  // namespace vl::shell
