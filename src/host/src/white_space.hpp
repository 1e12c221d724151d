#pragma once
// The white space of the text the host services read from outside (stored identifiers, request
// lines): Unicode's White_Space property, so text trimmed or split here is trimmed or split the
// way the page's own code does it.
#include <unicode/uchar.h>

namespace vl::host::detail {

inline bool is_white_space(UChar32 c) noexcept { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace vl::host::detail
