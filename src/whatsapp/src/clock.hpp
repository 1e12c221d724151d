#pragma once
// Wall-clock time as the connector and the page count it: whole milliseconds since the Unix epoch.
#include <cstdint>

namespace vl::whatsapp {

// Seconds x 1000 plus nanoseconds / 1,000,000 for a clock reading of `seconds` and `nanoseconds`
// since the epoch. A reading before the epoch, an overflow and any result above the largest whole
// number a page holds exactly all give that largest number, so a clock that is wildly off makes
// every deadline look already passed rather than far away or wrapped.
std::uint64_t epoch_millis_of(std::int64_t seconds, std::int64_t nanoseconds) noexcept;

// The wall clock now, by the rule above.
std::uint64_t now_epoch_millis() noexcept;

}  // namespace vl::whatsapp
