// Opening only what exists, for SQLite's file layer: SQLite's OS layer (its
// "unix" and "win32" VFS) opens every file through a table of the system's
// calls that a program may replace (sqlite3_vfs::xSetSystemCall), and it
// opens a database's shared-memory index with creation, whoever asks, a
// reader too. A reader that must create nothing (one that may race the
// removal of the files it reads: a file it made again would stop the
// removal of their directory) needs that open without creation, which no
// flag of SQLite's gives.
//
// Not installed; for the library's SQLite layer. Keeps the call it replaces
// (once per process) and, per thread, whether creation is off there.
#pragma once

namespace vesh::platform::open_existing {

// The shape of an entry of SQLite's table (sqlite3_syscall_ptr).
using SystemCall = void (*)();

// The name of the system's file-open call in that table: "open" on POSIX,
// "CreateFileW" on Windows.
const char* call_name();

// The call to put in that table's entry in place of `real`, the call found
// there: it calls `real` with the same arguments, but on a thread inside an
// Only scope it opens an existing file only and creates none (the open then
// fails as for a missing file). The first `real` given is kept; every call
// returns the same wrapper, and gives it back when given it.
SystemCall wrap(SystemCall real);

// While one lives on a thread, the wrapper creates nothing there.
class Only {
 public:
  Only();
  ~Only();
  Only(const Only&) = delete;
  Only& operator=(const Only&) = delete;
};

}  // namespace vesh::platform::open_existing
