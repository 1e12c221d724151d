#pragma once
// The connector's own threads: each is named, detached, and owns what it is given.
#include "vl/os/fd.hpp"

#include <functional>
#include <string_view>

namespace vl::whatsapp {

// Starts `body` on a new detached thread named `name` (at most 15 bytes; a failure to name it is
// not a failure to start it). False when the thread could not be started; `body`, and whatever
// it owns, is then destroyed on the calling thread.
bool start_detached_thread(std::string_view name, std::function<void()> body);

// Reads the connector's diagnostic output in pieces of at most 8 KiB and drops them, until the
// output ends or a read fails, then closes the descriptor. An interrupted read is retried: a
// stray signal must not close the connector's error pipe, which would make its next write fail.
void drain_connector_stderr(os::Fd stderr_pipe) noexcept;

// Starts the stderr thread of a launch, "vl-wa-stderr", detached, holding only the pipe and
// draining it. False when the thread could not be started; the pipe is closed then.
bool run_stderr_thread(os::Fd stderr_pipe);

}  // namespace vl::whatsapp
