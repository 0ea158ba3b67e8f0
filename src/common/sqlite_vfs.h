// A forwarding base for SQLite VFS shims, internal to the library (and lent
// to the test programs' fault-injecting VFS): a VFS and file methods that
// pass every call to the VFS and file below, for a shim to copy and then
// override the entries it changes, as the library's VFS and its read-only
// variant do. Header only; keeps nothing.
//
// Every file a shim opens starts with a File (SQLite's part, then the file
// of the VFS below, which the shim's xOpen sets); the VFS below is the
// shim's pAppData.
#pragma once

#include <sqlite3.h>

namespace vesh::common::sqlite::vfs {

struct File {
  sqlite3_file base;
  sqlite3_file* below;
};

inline sqlite3_file* below(sqlite3_file* f) { return reinterpret_cast<File*>(f)->below; }
inline sqlite3_vfs* below(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }

namespace forward {

inline int close(sqlite3_file* f) { return below(f)->pMethods->xClose(below(f)); }
inline int read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return below(f)->pMethods->xRead(below(f), buf, n, off);
}
inline int write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  return below(f)->pMethods->xWrite(below(f), buf, n, off);
}
inline int truncate(sqlite3_file* f, sqlite3_int64 size) {
  return below(f)->pMethods->xTruncate(below(f), size);
}
inline int sync(sqlite3_file* f, int flags) { return below(f)->pMethods->xSync(below(f), flags); }
inline int file_size(sqlite3_file* f, sqlite3_int64* size) {
  return below(f)->pMethods->xFileSize(below(f), size);
}
inline int lock(sqlite3_file* f, int level) { return below(f)->pMethods->xLock(below(f), level); }
inline int unlock(sqlite3_file* f, int level) { return below(f)->pMethods->xUnlock(below(f), level); }
inline int check_reserved_lock(sqlite3_file* f, int* out) {
  return below(f)->pMethods->xCheckReservedLock(below(f), out);
}
inline int file_control(sqlite3_file* f, int op, void* arg) {
  return below(f)->pMethods->xFileControl(below(f), op, arg);
}
inline int sector_size(sqlite3_file* f) { return below(f)->pMethods->xSectorSize(below(f)); }
inline int device_characteristics(sqlite3_file* f) {
  return below(f)->pMethods->xDeviceCharacteristics(below(f));
}
inline int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  sqlite3_file* r = below(f);
  if (r->pMethods->iVersion < 2 || r->pMethods->xShmMap == nullptr) return SQLITE_IOERR_SHMMAP;
  return r->pMethods->xShmMap(r, region, size, extend, out);
}
inline int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return below(f)->pMethods->xShmLock(below(f), offset, n, flags);
}
inline void shm_barrier(sqlite3_file* f) { below(f)->pMethods->xShmBarrier(below(f)); }
inline int shm_unmap(sqlite3_file* f, int delete_flag) {
  return below(f)->pMethods->xShmUnmap(below(f), delete_flag);
}
inline int fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  sqlite3_file* r = below(f);
  if (r->pMethods->iVersion < 3 || r->pMethods->xFetch == nullptr) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return r->pMethods->xFetch(r, off, n, out);
}
inline int unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  sqlite3_file* r = below(f);
  if (r->pMethods->iVersion < 3 || r->pMethods->xUnfetch == nullptr) return SQLITE_OK;
  return r->pMethods->xUnfetch(r, off, p);
}

inline int open(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  return below(v)->xOpen(below(v), name, f, flags, out_flags);
}
inline int remove(sqlite3_vfs* v, const char* name, int sync_dir) {
  return below(v)->xDelete(below(v), name, sync_dir);
}
inline int access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return below(v)->xAccess(below(v), name, flags, out);
}
inline int full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return below(v)->xFullPathname(below(v), name, n, out);
}
inline void* dl_open(sqlite3_vfs* v, const char* name) { return below(v)->xDlOpen(below(v), name); }
inline void dl_error(sqlite3_vfs* v, int n, char* out) { below(v)->xDlError(below(v), n, out); }
inline void (*dl_sym(sqlite3_vfs* v, void* handle, const char* sym))(void) {
  return below(v)->xDlSym(below(v), handle, sym);
}
inline void dl_close(sqlite3_vfs* v, void* handle) { below(v)->xDlClose(below(v), handle); }
inline int randomness(sqlite3_vfs* v, int n, char* out) {
  return below(v)->xRandomness(below(v), n, out);
}
inline int sleep(sqlite3_vfs* v, int us) { return below(v)->xSleep(below(v), us); }
inline int current_time(sqlite3_vfs* v, double* out) { return below(v)->xCurrentTime(below(v), out); }
inline int last_error(sqlite3_vfs* v, int n, char* out) {
  sqlite3_vfs* r = below(v);
  return r->xGetLastError != nullptr ? r->xGetLastError(r, n, out) : 0;
}
inline int current_time_int64(sqlite3_vfs* v, sqlite3_int64* out) {
  sqlite3_vfs* r = below(v);
  if (r->iVersion >= 2 && r->xCurrentTimeInt64 != nullptr) return r->xCurrentTimeInt64(r, out);
  double days = 0;
  int rc = r->xCurrentTime(r, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

}  // namespace forward

// File methods of `version` (2: no memory-mapped reads; 3: with them) that
// forward every call to the file below.
constexpr sqlite3_io_methods forwarding_methods(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = forward::close;
  m.xRead = forward::read;
  m.xWrite = forward::write;
  m.xTruncate = forward::truncate;
  m.xSync = forward::sync;
  m.xFileSize = forward::file_size;
  m.xLock = forward::lock;
  m.xUnlock = forward::unlock;
  m.xCheckReservedLock = forward::check_reserved_lock;
  m.xFileControl = forward::file_control;
  m.xSectorSize = forward::sector_size;
  m.xDeviceCharacteristics = forward::device_characteristics;
  m.xShmMap = forward::shm_map;
  m.xShmLock = forward::shm_lock;
  m.xShmBarrier = forward::shm_barrier;
  m.xShmUnmap = forward::shm_unmap;
  if (version >= 3) {
    m.xFetch = forward::fetch;
    m.xUnfetch = forward::unfetch;
  }
  return m;
}

// A VFS named `name` over `below_vfs` that forwards every call to it; a shim's
// file is `head` bytes of its own before the file below.
inline sqlite3_vfs forwarding_vfs(sqlite3_vfs* below_vfs, const char* name, int head) {
  sqlite3_vfs v{};
  v.iVersion = 2;
  v.szOsFile = head + below_vfs->szOsFile;
  v.mxPathname = below_vfs->mxPathname;
  v.zName = name;
  v.pAppData = below_vfs;
  v.xOpen = forward::open;
  v.xDelete = forward::remove;
  v.xAccess = forward::access;
  v.xFullPathname = forward::full_pathname;
  v.xDlOpen = forward::dl_open;
  v.xDlError = forward::dl_error;
  v.xDlSym = forward::dl_sym;
  v.xDlClose = forward::dl_close;
  v.xRandomness = forward::randomness;
  v.xSleep = forward::sleep;
  v.xCurrentTime = forward::current_time;
  v.xGetLastError = forward::last_error;
  v.xCurrentTimeInt64 = forward::current_time_int64;
  return v;
}

// The bytes a shim's file of type `F` (starting with a File) takes before the
// file below, rounded up so that the file below stays aligned.
template <class F>
constexpr int head_of() {
  return static_cast<int>((sizeof(F) + 15) / 16 * 16);
}

// The start of a shim's xOpen on `f`, whose own part takes `head` bytes: no
// methods on either file yet (SQLite closes no file whose open failed), the
// file below right after the head. Gives the file below.
inline sqlite3_file* start_open(sqlite3_file* f, int head) {
  File* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  file->below = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + head);
  file->below->pMethods = nullptr;
  return file->below;
}

// Closes what a failed open below left open, and gives its code.
inline int failed_open(sqlite3_file* below, int rc) {
  if (below->pMethods != nullptr) below->pMethods->xClose(below);
  below->pMethods = nullptr;
  return rc;
}

}  // namespace vesh::common::sqlite::vfs
