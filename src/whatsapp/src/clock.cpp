/*
 * Turns a clock reading into whole epoch milliseconds, and any reading that cannot be given
 * exactly, or cannot be read at all, becomes SAFE_INTEGER_MAX.
 */
#include "clock.hpp"

#include "vl/whatsapp/limits.hpp"

#include <ctime>

namespace vl::whatsapp {

std::uint64_t epoch_millis_of(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
  if (seconds < 0 || nanoseconds < 0) return SAFE_INTEGER_MAX;
  const auto secs = static_cast<std::uint64_t>(seconds);
  // Sub-millisecond nanoseconds are truncated: 5 s and 1,999,999 ns give 5,001 ms.
  const auto extra = static_cast<std::uint64_t>(nanoseconds) / 1'000'000ULL;
  std::uint64_t millis = 0;
  if (__builtin_mul_overflow(secs, 1000ULL, &millis) || __builtin_add_overflow(millis, extra, &millis)) {
    return SAFE_INTEGER_MAX;
  }
  return millis > SAFE_INTEGER_MAX ? SAFE_INTEGER_MAX : millis;
}

std::uint64_t now_epoch_millis() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return SAFE_INTEGER_MAX;
  return epoch_millis_of(static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec));
}

}  // namespace vl::whatsapp
