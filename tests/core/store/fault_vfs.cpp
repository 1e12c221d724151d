/*
 * Wraps SQLite's default VFS so that tests can make a chosen read, write or sync fail, or kill the
 * process just before it. The constructor copies the base VFS, replaces only xOpen and registers
 * the copy under NAME. x_open tags each file with a kind taken from its open flags and, on
 * success, points SQLite at IO_METHODS. Read, write and sync calls pass through check, which
 * consults the shared g_plan, before they reach the real file; every other method forwards
 * unchanged. arm resets the counters and installs a plan, and seen and injected read the counters
 * back.
 */
#include "fault_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "store_internals.hpp"

namespace vl::store::test {

namespace {

// Written by arm and read by check from any thread, with each field a separate atomic. seen counts
// operations that match both the op and the file mask, and injected counts faults returned; arm
// resets both.
struct Plan {
  std::atomic<bool> armed{false};
  std::atomic<std::uint8_t> op{0};
  std::atomic<std::uint8_t> action{0};
  std::atomic<unsigned> files{0};
  std::atomic<std::uint64_t> nth{0};
  std::atomic<bool> sticky{false};
  std::atomic<std::uint64_t> seen{0};
  std::atomic<std::uint64_t> injected{0};
};
Plan g_plan;

sqlite3_vfs* g_base = nullptr;
// A copy of the base VFS with xOpen replaced, registered by the constructor.
sqlite3_vfs g_vfs;

// The constructor sets szOsFile to sizeof(FaultFile) plus the base VFS's size, so SQLite allocates
// room for the base VFS's own file object directly after this struct. real() points there.
struct FaultFile {
  sqlite3_file base;  // must be first: SQLite sees this
  unsigned kind;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

// The flags are tested in this order, so the first matching kind wins. Anything unmatched, such as
// a temporary file, counts as FAULT_OTHER.
unsigned kind_of(int flags) {
  if (flags & SQLITE_OPEN_MAIN_DB) return FAULT_MAIN_DB;
  if (flags & SQLITE_OPEN_WAL) return FAULT_WAL;
  if (flags & SQLITE_OPEN_MAIN_JOURNAL) return FAULT_JOURNAL;
  return FAULT_OTHER;
}

// SQLITE_OK to go on, or the injected code.
int check(FaultFile* file, FaultOp op, int ioerr_code) {
  // Example: with nth = 3 and sticky off, matching calls 1 and 2 pass, call 3 gets the fault, and
  // calls from 4 on pass. With sticky on, call 3 and every later matching call fail. Calls on
  // other ops or on files outside the mask never advance seen.
  if (!g_plan.armed.load()) return SQLITE_OK;
  if (g_plan.op.load() != static_cast<std::uint8_t>(op) || (g_plan.files.load() & file->kind) == 0) return SQLITE_OK;
  std::uint64_t number = ++g_plan.seen;
  std::uint64_t nth = g_plan.nth.load();
  if (number < nth || (number > nth && !g_plan.sticky.load())) return SQLITE_OK;
  ++g_plan.injected;
  switch (static_cast<FaultAction>(g_plan.action.load())) {
    // SIGKILL ends the process before the operation reaches the real file, so the files are left
    // as a crash at that point would leave them. abort runs only if raise returns.
    case FaultAction::Kill: std::raise(SIGKILL); std::abort();
    case FaultAction::Full: return SQLITE_FULL;
    case FaultAction::IoErr: return ioerr_code;
  }
  // An action byte outside the enum falls back to the I/O error code.
  return ioerr_code;
}

FaultFile* as_fault(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file); }

// Close is never faulted, so the real file is always released.
int x_close(sqlite3_file* f) {
  auto* file = as_fault(f);
  int rc = file->real()->pMethods->xClose(file->real());
  return rc;
}
int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  auto* file = as_fault(f);
  if (int rc = check(file, FaultOp::Read, SQLITE_IOERR_READ); rc != SQLITE_OK) return rc;
  return file->real()->pMethods->xRead(file->real(), out, amount, offset);
}
int x_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  auto* file = as_fault(f);
  if (int rc = check(file, FaultOp::Write, SQLITE_IOERR_WRITE); rc != SQLITE_OK) return rc;
  return file->real()->pMethods->xWrite(file->real(), data, amount, offset);
}
// Truncate, size, lock, shm and fetch calls all forward unchanged; only read, write and sync can
// be faulted.
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return as_fault(f)->real()->pMethods->xTruncate(as_fault(f)->real(), size);
}
int x_sync(sqlite3_file* f, int flags) {
  auto* file = as_fault(f);
  if (int rc = check(file, FaultOp::Sync, SQLITE_IOERR_FSYNC); rc != SQLITE_OK) return rc;
  return file->real()->pMethods->xSync(file->real(), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return as_fault(f)->real()->pMethods->xFileSize(as_fault(f)->real(), size);
}
int x_lock(sqlite3_file* f, int level) { return as_fault(f)->real()->pMethods->xLock(as_fault(f)->real(), level); }
int x_unlock(sqlite3_file* f, int level) { return as_fault(f)->real()->pMethods->xUnlock(as_fault(f)->real(), level); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return as_fault(f)->real()->pMethods->xCheckReservedLock(as_fault(f)->real(), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return as_fault(f)->real()->pMethods->xFileControl(as_fault(f)->real(), op, arg);
}
int x_sector_size(sqlite3_file* f) { return as_fault(f)->real()->pMethods->xSectorSize(as_fault(f)->real()); }
int x_device_characteristics(sqlite3_file* f) {
  return as_fault(f)->real()->pMethods->xDeviceCharacteristics(as_fault(f)->real());
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return as_fault(f)->real()->pMethods->xShmMap(as_fault(f)->real(), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return as_fault(f)->real()->pMethods->xShmLock(as_fault(f)->real(), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { as_fault(f)->real()->pMethods->xShmBarrier(as_fault(f)->real()); }
int x_shm_unmap(sqlite3_file* f, int remove) {
  return as_fault(f)->real()->pMethods->xShmUnmap(as_fault(f)->real(), remove);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return as_fault(f)->real()->pMethods->xFetch(as_fault(f)->real(), offset, amount, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return as_fault(f)->real()->pMethods->xUnfetch(as_fault(f)->real(), offset, page);
}

// Version 3 tells SQLite that the shm and fetch entries are filled in. The entries must stay in
// sqlite3_io_methods order.
const sqlite3_io_methods IO_METHODS = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = as_fault(f);
  // pMethods stays null unless the base open succeeds and installs its own methods. SQLite
  // therefore never calls x_close on a file that the base VFS did not open.
  file->base.pMethods = nullptr;
  file->kind = kind_of(flags);
  int rc = g_base->xOpen(g_base, name, file->real(), flags, out_flags);
  if (rc == SQLITE_OK && file->real()->pMethods != nullptr) file->base.pMethods = &IO_METHODS;
  return rc;
}

}  // namespace

FaultVfs::FaultVfs() {
  // The process-wide settings go in before this first call initialises SQLite.
  configure_sqlite();
  g_base = sqlite3_vfs_find(nullptr);
  if (g_base == nullptr) std::abort();
  // The copy keeps every other base method and setting; only the file size, the list link, the
  // name and xOpen are changed below.
  std::memcpy(&g_vfs, g_base, sizeof g_vfs);
  g_vfs.iVersion = g_base->iVersion;
  g_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_base->szOsFile;
  g_vfs.pNext = nullptr;
  g_vfs.zName = NAME;
  g_vfs.xOpen = x_open;
  // The VFS is registered with makeDflt 0, so only connections that name NAME use it until
  // make_default is called.
  if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) std::abort();
}

FaultVfs& FaultVfs::instance() {
  // A function-local static, so the constructor, and with it registration, runs once, on the first
  // call.
  static FaultVfs vfs;
  return vfs;
}

void FaultVfs::make_default() {
  // Registering the VFS again with makeDflt 1 makes it the process default.
  if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) std::abort();
}

void FaultVfs::arm(const FaultPlan& plan) {
  // armed is cleared before any field changes and set again only after the counters are reset, so
  // check passes operations through while the plan is being rewritten.
  g_plan.armed = false;
  g_plan.op = static_cast<std::uint8_t>(plan.op);
  g_plan.action = static_cast<std::uint8_t>(plan.action);
  g_plan.files = plan.files;
  g_plan.nth = plan.nth;
  g_plan.sticky = plan.sticky;
  g_plan.seen = 0;
  g_plan.injected = 0;
  g_plan.armed = true;
}

void FaultVfs::disarm() { g_plan.armed = false; }

std::uint64_t FaultVfs::seen() const { return g_plan.seen.load(); }
std::uint64_t FaultVfs::injected() const { return g_plan.injected.load(); }

}  // namespace vl::store::test
