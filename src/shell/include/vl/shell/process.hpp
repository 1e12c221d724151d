#pragma once

namespace vl::shell {

// Makes sure descriptors 0, 1 and 2 are open (a closed one is reopened on /dev/null), so that no
// file the application opens later can land on a standard descriptor. Aborts when /dev/null
// cannot be opened.
void repair_standard_descriptors() noexcept;

// A write to a sidecar whose reader is gone must fail with EPIPE, not kill the process.
void ignore_sigpipe() noexcept;

// Marks the process non-dumpable, first thing at entry: it will hold keys (the root key, the
// database key inside SQLCipher's codec, OpenSSL contexts, argument texts that carried a
// passphrase) in memory we do not all own, so no core file may be written of it and no other
// process of the same user may read its memory through ptrace or /proc/<pid>/mem. Clearing our own
// buffers from dumps would miss the copies held by the libraries. Children we start are dumpable
// again after their exec. Aborts when the flag cannot be set.
void forbid_core_dumps() noexcept;

// The process's memory policy, first thing at entry, before any thread exists: the buffer pool's
// hook after a large call, which settles the system allocator's thresholds at the first and hands
// its free memory back after each (vl/memory/pool.hpp; its kept buffers are what an idle process
// holds).
void configure_process_memory() noexcept;

}  // namespace vl::shell
