#pragma once
// Handing an address or a file to the desktop: the system's opener (xdg-open, found on PATH) is
// started without a shell, reads /dev/null, writes where we write, and inherits no descriptor,
// signal disposition or blocked signal of ours. It is reaped off the calling thread.
#include <string_view>

namespace vl::fw {

// Starts the opener with `target` as its one argument and answers whether it started; what the
// opener then does with it is its own affair. A target that is empty, holds a NUL byte or begins
// with "-" (which the opener would read as an option) is refused and nothing starts. Which
// targets a caller may hand over is the caller's rule.
bool open_with_system(std::string_view target);

// The addresses the application hands to the opener, for the window's links and the page's own
// request alike: "mailto:", "tel:", "http://" or "https://", then a word character, then at least
// one more character that is not a line feed. Characters are decoded from UTF-8 first; a word
// character is what Unicode regular expressions take \w for: a letter (alphabetic), a mark, a
// decimal digit, connector punctuation ("_" among them) or a joiner. So "https://été" opens and
// "https://→x" does not.
bool is_openable_url(std::string_view url) noexcept;

}  // namespace vl::fw
