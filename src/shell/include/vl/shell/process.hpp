#pragma once

namespace vl::shell {

// Makes sure descriptors 0, 1 and 2 are open (a closed one is reopened on /dev/null), so that no
// file the application opens later can land on a standard descriptor. Aborts when /dev/null
// cannot be opened.
void repair_standard_descriptors() noexcept;

// A write to a sidecar whose reader is gone must fail with EPIPE, not kill the process.
void ignore_sigpipe() noexcept;

}  // namespace vl::shell
