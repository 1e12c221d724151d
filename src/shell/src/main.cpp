#include "vl/shell/process.hpp"
#include "vl/shell/run_app.hpp"

// The main thread keeps its default name: on Linux naming it renames the process itself, and
// `ps` / `pkill` must keep seeing the executable's name.
int main() {
  vl::shell::forbid_core_dumps();
  vl::shell::configure_process_memory();
  vl::shell::repair_standard_descriptors();
  vl::shell::ignore_sigpipe();
  vl::shell::run_app();
}
