#pragma once
// A SQLite VFS for fault injection: it wraps the default (unix) VFS under its own name and, once
// armed, answers the Nth read, write or sync of the chosen files with SQLITE_IOERR or SQLITE_FULL,
// or ends the process with SIGKILL right before it. Until armed it passes everything through.
// One instance per process; arming and counting are safe from any thread.
#include <cstdint>
#include <string>

namespace vl::store::test {

enum class FaultOp : std::uint8_t { Read, Write, Sync };
enum class FaultAction : std::uint8_t { IoErr, Full, Kill };

// Which files a plan counts, by the kind SQLite opens them as.
enum FaultFiles : unsigned {
  FAULT_MAIN_DB = 1u << 0,
  FAULT_WAL = 1u << 1,
  FAULT_JOURNAL = 1u << 2,  // rollback journals
  FAULT_OTHER = 1u << 3,    // temporary files and anything else
  FAULT_ALL_FILES = 0xFu,
};

struct FaultPlan {
  FaultOp op = FaultOp::Write;
  std::uint64_t nth = 1;  // the first matching operation after arming is 1
  FaultAction action = FaultAction::IoErr;
  unsigned files = FAULT_ALL_FILES;
  bool sticky = false;  // every matching operation from the Nth on fails (a disk that stays full)
};

class FaultVfs {
public:
  static constexpr const char* NAME = "vl-fault";

  // Registers the VFS on first use (not as the default).
  static FaultVfs& instance();

  // Makes it SQLite's default VFS for this process, so code that names none goes through it.
  void make_default();

  void arm(const FaultPlan& plan);
  void disarm();
  // Matching operations seen since the last arm, and faults injected since then.
  std::uint64_t seen() const;
  std::uint64_t injected() const;

private:
  FaultVfs();
};

}  // namespace vl::store::test
