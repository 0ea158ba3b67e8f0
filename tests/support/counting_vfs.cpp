/*
 * Counts the file and directory syncs SQLite makes below chosen directory trees, by putting a
 * forwarding VFS in front of the default one. A SyncCounter puts its state in a process-wide
 * registry; opening a file looks up the counters whose tree holds its path and keeps them with the
 * file, and each sync of that file then adds to them. Deletes look the registry up afresh. Only
 * files opened through the wrapper while a counter is registered add to its file syncs, so
 * install_counting_vfs and the counter come before the database is opened.
 */
#include "support/counting_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace test_support {

// Shared between its SyncCounter and the files opened under the tree, so a file that outlives the
// counter can still add to it. The counts are atomic because syncs add to them without the
// registry's lock.
struct SyncCounter::State {
  std::string prefix;  // canonical path of the tree, with a trailing separator
  std::atomic<std::uint64_t> file_syncs{0};
  std::atomic<std::uint64_t> directory_syncs{0};
};

namespace {

// The mutex guards the list alone, not the counts in the states it points to.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<SyncCounter::State>> live;
};
Registry& registry() {
  static Registry* r = new Registry;  // files may close during exit
  return *r;
}

using Counters = std::vector<std::shared_ptr<SyncCounter::State>>;

// Every live counter whose tree holds `name`.
Counters counters_for(const char* name) {
  Counters out;
  if (name == nullptr) return out;
  std::string path(name);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const auto& state : r.live) {
    // The trailing separator keeps siblings apart: prefix "/t/a/" matches "/t/a/x.db" but not
    // "/t/ab/x.db". Nested trees both match, so one sync can add to several counters.
    if (path.starts_with(state->prefix)) out.push_back(state);
  }
  return out;
}

// SQLite sees only `base`, and the methods cast its pointer back to this struct, so `base` has to
// stay the first member. The wrapped VFS's own file object lies in the same allocation, kHead
// bytes in.
struct CountingFile {
  sqlite3_file base;
  sqlite3_file* real;
  Counters* counters;  // the counters of the file's tree when it opened; owned
  // Set at open when the wrapped VFS will sync the parent directory along with the first sync;
  // cleared by that sync.
  bool directory_sync_due;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }
// Wrapped methods must be given their own VFS object, not the wrapper, as they may read its
// pAppData.
sqlite3_vfs* real_vfs(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }

int c_close(sqlite3_file* f) {
  auto* c = reinterpret_cast<CountingFile*>(f);
  int rc = c->real->pMethods->xClose(c->real);
  delete c->counters;
  c->counters = nullptr;
  return rc;
}
int c_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); }
int c_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int c_truncate(sqlite3_file* f, sqlite3_int64 n) { return real_of(f)->pMethods->xTruncate(real_of(f), n); }
// Counts attempts, whatever the result. A new WAL file synced twice adds 2 file syncs and, outside
// Windows, 1 directory sync.
int c_sync(sqlite3_file* f, int flags) {
  auto* c = reinterpret_cast<CountingFile*>(f);
  int rc = c->real->pMethods->xSync(c->real, flags);
  if (c->counters != nullptr) {
    for (const auto& state : *c->counters) {
      ++state->file_syncs;
      if (c->directory_sync_due) ++state->directory_syncs;
    }
  }
  c->directory_sync_due = false;
  return rc;
}
int c_size(sqlite3_file* f, sqlite3_int64* n) { return real_of(f)->pMethods->xFileSize(real_of(f), n); }
int c_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int c_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int c_reserved(sqlite3_file* f, int* o) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), o); }
int c_control(sqlite3_file* f, int op, void* a) { return real_of(f)->pMethods->xFileControl(real_of(f), op, a); }
int c_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int c_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int c_shm_map(sqlite3_file* f, int i, int sz, int ext, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), i, sz, ext, out);
}
int c_shm_lock(sqlite3_file* f, int o, int n, int fl) { return real_of(f)->pMethods->xShmLock(real_of(f), o, n, fl); }
void c_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int c_shm_unmap(sqlite3_file* f, int d) { return real_of(f)->pMethods->xShmUnmap(real_of(f), d); }
int c_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  sqlite3_file* r = real_of(f);
  // The wrapper's method table claims version 3, but the wrapped file may be older and have no
  // xFetch. A null page with SQLITE_OK makes SQLite fall back to an ordinary read.
  if (r->pMethods->iVersion < 3 || r->pMethods->xFetch == nullptr) {
    *p = nullptr;
    return SQLITE_OK;
  }
  return r->pMethods->xFetch(r, o, n, p);
}
int c_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  sqlite3_file* r = real_of(f);
  if (r->pMethods->iVersion < 3 || r->pMethods->xUnfetch == nullptr) return SQLITE_OK;
  return r->pMethods->xUnfetch(r, o, p);
}

const sqlite3_io_methods kMethods = {
    3,        c_close,   c_read,     c_write,       c_truncate, c_sync,       c_size,
    c_lock,   c_unlock,  c_reserved, c_control,     c_sector,   c_device,     c_shm_map,
    c_shm_lock, c_shm_barrier, c_shm_unmap, c_fetch, c_unfetch,
};

// The wrapper's size rounded up to a multiple of 16, so that the real file object behind it stays
// aligned: 25 to 32 bytes give 32, 33 give 48.
constexpr int kHead = static_cast<int>((sizeof(CountingFile) + 15) / 16 * 16);

// Whether the wrapped VFS syncs the directory at this file's first sync.
bool syncs_directory_at_first_sync(int flags) {
#ifdef _WIN32
  (void)flags;
  return false;
#else
  // SQLite's Unix VFS syncs the directory only for journals and WAL files it may create; a main
  // database file is not among them.
  const int journal = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL;
  return (flags & SQLITE_OPEN_CREATE) != 0 && (flags & journal) != 0;
#endif
}

int c_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out) {
  auto* c = reinterpret_cast<CountingFile*>(f);
  // SQLite calls xClose after a failed open only if pMethods is set. It stays null until the open
  // has succeeded, so the failure path below has to close the real file itself.
  c->base.pMethods = nullptr;
  c->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHead);
  c->real->pMethods = nullptr;
  c->counters = nullptr;
  c->directory_sync_due = syncs_directory_at_first_sync(flags);
  int rc = real_vfs(vfs)->xOpen(real_vfs(vfs), name, c->real, flags, out);
  if (rc != SQLITE_OK) {
    if (c->real->pMethods != nullptr) c->real->pMethods->xClose(c->real);
    return rc;
  }
  Counters counters = counters_for(name);
  // Files outside every counted tree, and temporary files without a name, keep a null pointer and
  // cost no allocation.
  if (!counters.empty()) c->counters = new Counters(std::move(counters));
  c->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int c_delete(sqlite3_vfs* v, const char* name, int sync_dir) {
  int rc = real_vfs(v)->xDelete(real_vfs(v), name, sync_dir);
#ifndef _WIN32
  // The Unix VFS syncs the parent directory after a delete when asked to, with no file handle
  // involved, so it is counted here by name.
  if (sync_dir != 0) {
    for (const auto& state : counters_for(name)) ++state->directory_syncs;
  }
#endif
  return rc;
}
int c_access(sqlite3_vfs* v, const char* n, int fl, int* o) { return real_vfs(v)->xAccess(real_vfs(v), n, fl, o); }
int c_full(sqlite3_vfs* v, const char* n, int sz, char* o) { return real_vfs(v)->xFullPathname(real_vfs(v), n, sz, o); }
void* c_dlopen(sqlite3_vfs* v, const char* n) { return real_vfs(v)->xDlOpen(real_vfs(v), n); }
void c_dlerror(sqlite3_vfs* v, int n, char* o) { real_vfs(v)->xDlError(real_vfs(v), n, o); }
void (*c_dlsym(sqlite3_vfs* v, void* h, const char* s))(void) { return real_vfs(v)->xDlSym(real_vfs(v), h, s); }
void c_dlclose(sqlite3_vfs* v, void* h) { real_vfs(v)->xDlClose(real_vfs(v), h); }
int c_random(sqlite3_vfs* v, int n, char* o) { return real_vfs(v)->xRandomness(real_vfs(v), n, o); }
int c_sleep(sqlite3_vfs* v, int us) { return real_vfs(v)->xSleep(real_vfs(v), us); }
int c_time(sqlite3_vfs* v, double* o) { return real_vfs(v)->xCurrentTime(real_vfs(v), o); }
int c_error(sqlite3_vfs* v, int n, char* o) {
  return real_vfs(v)->xGetLastError != nullptr ? real_vfs(v)->xGetLastError(real_vfs(v), n, o) : 0;
}
int c_time64(sqlite3_vfs* v, sqlite3_int64* o) {
  sqlite3_vfs* r = real_vfs(v);
  // Without the 64-bit clock, the Julian day is converted to milliseconds at 86400000 a day:
  // 2440587.5 days become 210866760000000.
  if (r->iVersion >= 2 && r->xCurrentTimeInt64 != nullptr) return r->xCurrentTimeInt64(r, o);
  double days = 0;
  int rc = r->xCurrentTime(r, &days);
  *o = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

}  // namespace

void install_counting_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)sqlite3_initialize();
    // Has to be looked up before the registration below, which makes the wrapper the default;
    // afterwards the wrapper would find itself.
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    // Static because SQLite keeps the pointer after registration.
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    // SQLite allocates this many bytes for each file, which must hold the wrapper's part and the
    // real object behind it.
    vfs.szOsFile = kHead + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = "counting";
    vfs.pAppData = real;
    vfs.xOpen = c_open;
    vfs.xDelete = c_delete;
    vfs.xAccess = c_access;
    vfs.xFullPathname = c_full;
    vfs.xDlOpen = c_dlopen;
    vfs.xDlError = c_dlerror;
    vfs.xDlSym = c_dlsym;
    vfs.xDlClose = c_dlclose;
    vfs.xRandomness = c_random;
    vfs.xSleep = c_sleep;
    vfs.xCurrentTime = c_time;
    vfs.xGetLastError = c_error;
    vfs.xCurrentTimeInt64 = c_time64;
    (void)sqlite3_vfs_register(&vfs, 1);
  });
}

SyncCounter::SyncCounter(const std::filesystem::path& tree) : state_(std::make_shared<State>()) {
  platform::IoResult<std::filesystem::path> canonical = platform::canonical(tree);
  // Names are compared as text, so links in the path are resolved first; if that fails, the path
  // is used as given.
  std::string prefix = platform::path_to_utf8(canonical ? *canonical : tree);
  if (!prefix.empty() && prefix.back() != platform::preferred_separator()) {
    prefix += platform::preferred_separator();
  }
  state_->prefix = std::move(prefix);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.live.push_back(state_);
}

SyncCounter::~SyncCounter() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // Removes by identity, so another counter on the same tree stays registered. Files still open
  // keep their share of the state.
  r.live.erase(std::remove(r.live.begin(), r.live.end(), state_), r.live.end());
}

// The two loads are separate: a sync running at the same time may show in one figure and not yet
// in the other.
SyncCount SyncCounter::count() const { return {state_->file_syncs.load(), state_->directory_syncs.load()}; }

}  // namespace test_support
