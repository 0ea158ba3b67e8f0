/*
 * Puts a VFS over SQLite's default one and sends file calls through a session before the system
 * sees them. v_open ties a file to a session by its path; the file's methods then ask before()
 * whether to fail, call the system's file and, on success, pass writes, truncations and syncs to
 * the session's disk model. Files outside every root go straight through. Sessions stand in a list
 * under a mutex, but files hold plain pointers to them, so a session has to outlive the files
 * opened under it. Sleeps are diverted by thread, not by file.
 */
#include "support/fault_vfs.h"

#include <sqlite3.h>

#include "common/sqlite_vfs.h"

#include <algorithm>
#include <mutex>
#include <system_error>

namespace test_support::fault_vfs {

namespace fs = std::filesystem;

std::string_view call_name(Call call) {
  static constexpr std::string_view kNames[kCallKinds] = {
      "open",     "read",     "write",
      "truncate", "sync",     "file size",
      "lock",     "unlock",   "check reserved lock",
      "shm map",  "shm lock", "delete",
      "access"};
  return kNames[static_cast<std::size_t>(call)];
}

namespace {

// Given to the session as its not-durable files: SQLite rebuilds this index from the log after a
// crash, so nothing may rely on its contents surviving.
bool is_shm(const fs::path& path) {
  std::string name = path.filename().string();
  return name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0;
}

std::mutex g_sessions_mutex;
std::vector<Session*> g_sessions;  // guarded by g_sessions_mutex
sqlite3_vfs* g_real = nullptr;

}  // namespace

Session::Session(fs::path root) : test_support::Session<Call>(std::move(root), is_shm) {
  install();
  std::lock_guard lock(g_sessions_mutex);
  g_sessions.push_back(this);
}

// An armed fault stays armed and counts from here: with at = 3, the third call after the reset
// fails.
void Session::reset_counts() {
  counts_ = {};
  reset_calls();
}

void Session::arm(Fault fault) {
  counts_ = {};
  Trigger::arm(fault);
}

int Session::before(Call call, int error) {
  // Runs the hook when the next call would be number cut_in_at_. It is moved out and cleared
  // first, because its own calls on this session come through here again. Those are counted ahead
  // of the interrupted call: with cut_in_at_ 5 and three such calls, that one becomes number 8.
  if (cut_in_at_ != 0 && calls() + 1 == cut_in_at_ && cut_in_before_) {
    std::function<void()> cut_in = std::move(cut_in_before_);
    cut_in_before_ = nullptr;
    cut_in_at_ = 0;
    cut_in();
  }
  ++counts_[static_cast<std::size_t>(call)];
  // After crash_before(3) the third of these calls and every later one fail, and so do opens from
  // then on, though they are not counted as changes. Reads and locks still reach the system.
  bool changes = call == Call::kWrite || call == Call::kTruncate || call == Call::kSync ||
                 call == Call::kDelete;
  return count(call, changes, call == Call::kOpen, call == Call::kWrite, error, SQLITE_FULL);
}

// The hook waits for a fault to have fired and then runs once. Clearing it first keeps a release
// of the lock inside the hook from starting it again.
void Session::write_lock_released() {
  if (!fault_fired() || !cut_in_) return;
  std::function<void()> cut_in = std::move(cut_in_);
  cut_in_ = nullptr;
  cut_in();
}

// ---- The VFS ---------------------------------------------------------------

namespace {

// SQLite passes a null name for temporary files, which belong to no session. The root is compared
// as text, with no normal form taken, so it has to be spelled as SQLite spells its paths.
Session* session_for(const char* name) {
  if (name == nullptr) return nullptr;
  std::string_view path(name);
  std::lock_guard lock(g_sessions_mutex);
  // The latest session whose root holds the file: a session made inside
  // another's tree, or over the same one, takes the calls while it lives.
  for (auto it = g_sessions.rbegin(); it != g_sessions.rend(); ++it) {
    Session* s = *it;
    std::string root = s->root().string();
    if (path.size() > root.size() && path.substr(0, root.size()) == root &&
        (path[root.size()] == '/' || path[root.size()] == '\\')) {
      return s;
    }
  }
  return nullptr;
}

// SQLite hands over raw memory and runs no constructors, hence the plain pointers that v_open sets
// and x_close deletes. `file` has to stay first for the cast in ff(), and the system's file object
// lies right behind this struct.
struct FaultFile {
  vesh::common::sqlite::vfs::File file;  // the system's file is file.below
  Session* session;
  std::string* path;
  std::shared_ptr<disk::Inode>* inode;  // set while the session records
  std::uint64_t recording;              // the session's recording `inode` is of
  bool dir_sync;                  // the next good sync also syncs the directory
  bool main_db;
  sqlite3_file* real() { return file.below; }
};

FaultFile* ff(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f); }

// The file's place in the model while its session records, nothing
// otherwise. A file opened before recording began (a connection that stays
// open, as a Spool's) takes the place its name has in the snapshot.
std::shared_ptr<disk::Inode>* recorded(FaultFile* p) {
  if (p->session == nullptr || !p->session->recording() || p->path == nullptr) return nullptr;
  // A new recording makes the model forget its files, so a place taken in an earlier one would
  // receive writes that no crash image shows.
  if (p->inode == nullptr || p->recording != p->session->recordings()) {
    delete p->inode;
    p->inode = new std::shared_ptr<disk::Inode>(p->session->model().open(*p->path));
    p->recording = p->session->recordings();
  }
  return p->inode;
}

// On failure this returns from the calling method before the system is touched. The do-while makes
// it a single statement, so it can follow an if without braces, as in x_shm_lock.
#define FAULT_CHECK(file, call, error)                          \
  do {                                                          \
    if ((file)->session != nullptr) {                           \
      if (int rc_ = (file)->session->before((call), (error))) { \
        return rc_;                                             \
      }                                                         \
    }                                                           \
  } while (0)

int x_close(sqlite3_file* f) {
  FaultFile* p = ff(f);
  int rc = p->real()->pMethods != nullptr ? p->real()->pMethods->xClose(p->real()) : SQLITE_OK;
  delete p->path;
  delete p->inode;
  return rc;
}

int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  FAULT_CHECK(ff(f), Call::kRead, SQLITE_IOERR_READ);
  return ff(f)->real()->pMethods->xRead(ff(f)->real(), buf, n, off);
}

int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  FaultFile* p = ff(f);
  FAULT_CHECK(p, Call::kWrite, SQLITE_IOERR_WRITE);
  // A refused write has returned by now, so neither the disk nor the model gets part of it, even
  // with SQLITE_FULL.
  int rc = p->real()->pMethods->xWrite(p->real(), buf, n, off);
  if (rc == SQLITE_OK && p->session != nullptr && p->main_db) p->session->note_database_write();
  if (rc == SQLITE_OK) {
    if (std::shared_ptr<disk::Inode>* inode = recorded(p))
      (*inode)->write(off, std::string_view(static_cast<const char*>(buf), static_cast<std::size_t>(n)));
  }
  return rc;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  FaultFile* p = ff(f);
  FAULT_CHECK(p, Call::kTruncate, SQLITE_IOERR_TRUNCATE);
  int rc = p->real()->pMethods->xTruncate(p->real(), size);
  if (rc == SQLITE_OK) {
    if (std::shared_ptr<disk::Inode>* inode = recorded(p)) (*inode)->truncate(size);
  }
  return rc;
}

int x_sync(sqlite3_file* f, int flags) {
  FaultFile* p = ff(f);
  FAULT_CHECK(p, Call::kSync, SQLITE_IOERR_FSYNC);
  int rc = SQLITE_OK;
  // With real_syncs() off the system call is left out, but the sync is still counted, can still
  // fail and still reaches the model.
  if (p->session == nullptr || p->session->real_syncs()) {
    rc = p->real()->pMethods->xSync(p->real(), flags);
  }
  if (rc != SQLITE_OK || p->session == nullptr) return rc;
  if (std::shared_ptr<disk::Inode>* inode = recorded(p)) (*inode)->sync();
  // The system's VFS syncs the directory at the first sync of a journal or
  // log that was opened with the permission to create it.
  if (p->dir_sync) {
    // Cleared so that later syncs cover the file alone: a journal synced twice notes one directory
    // sync.
    p->dir_sync = false;
    p->session->note_directory_sync();
    if (p->session->recording())
      p->session->model().sync_directory(fs::path(*p->path).parent_path());
  }
  return rc;
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  FAULT_CHECK(ff(f), Call::kFileSize, SQLITE_IOERR_FSTAT);
  return ff(f)->real()->pMethods->xFileSize(ff(f)->real(), size);
}

int x_lock(sqlite3_file* f, int level) {
  FAULT_CHECK(ff(f), Call::kLock, SQLITE_IOERR_LOCK);
  return ff(f)->real()->pMethods->xLock(ff(f)->real(), level);
}

int x_unlock(sqlite3_file* f, int level) {
  FAULT_CHECK(ff(f), Call::kUnlock, SQLITE_IOERR_UNLOCK);
  return ff(f)->real()->pMethods->xUnlock(ff(f)->real(), level);
}

int x_check_reserved_lock(sqlite3_file* f, int* out) {
  FAULT_CHECK(ff(f), Call::kCheckReservedLock, SQLITE_IOERR_CHECKRESERVEDLOCK);
  return ff(f)->real()->pMethods->xCheckReservedLock(ff(f)->real(), out);
}

int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** pp) {
  FaultFile* p = ff(f);
  // Written out instead of using FAULT_CHECK because *pp has to be null when the mapping fails.
  if (p->session != nullptr) {
    if (int rc = p->session->before(Call::kShmMap, SQLITE_IOERR_SHMMAP)) {
      *pp = nullptr;
      return rc;
    }
  }
  return p->real()->pMethods->xShmMap(p->real(), region, size, extend, pp);
}

// Only taking a lock can fail: releasing one always goes ahead, as it does on
// a real system, so that no failure leaves a lock held behind SQLite's back.
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  FaultFile* p = ff(f);
  if ((flags & SQLITE_SHM_LOCK) != 0) FAULT_CHECK(p, Call::kShmLock, SQLITE_IOERR_SHMLOCK);
  int rc = p->real()->pMethods->xShmLock(p->real(), offset, n, flags);
  // Slot 0 of the index's locks is the log's write lock.
  constexpr int kWriteUnlock = SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE;
  // Comes after the real unlock, so that the hook can take the write lock itself. A shared unlock
  // has other flags and is passed over.
  if (rc == SQLITE_OK && offset == 0 && flags == kWriteUnlock && p->session != nullptr)
    p->session->write_lock_released();
  return rc;
}

// The system's methods, but for those that count, fail or record. Version 2:
// no memory-mapped reads, whose calls would pass by the count.
constexpr sqlite3_io_methods kMethods = [] {
  sqlite3_io_methods m = vesh::common::sqlite::vfs::forwarding_methods(2);
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_file_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check_reserved_lock;
  m.xShmMap = x_shm_map;
  m.xShmLock = x_shm_lock;
  return m;
}();

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  FaultFile* p = ff(f);
  // Stays null until the open has succeeded, since SQLite calls xClose after a failed open when it
  // is set.
  p->file.base.pMethods = nullptr;
  p->file.below = reinterpret_cast<sqlite3_file*>(p + 1);
  p->session = session_for(name);
  p->path = nullptr;
  p->inode = nullptr;
  p->recording = 0;
  p->dir_sync = false;
  p->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  // Cleared so that, after a failed open, a set pointer means the system's file has something to
  // close.
  p->real()->pMethods = nullptr;
  if (p->session != nullptr) {
    if (int rc = p->session->before(Call::kOpen, SQLITE_CANTOPEN)) return rc;
  }
  int rc = g_real->xOpen(g_real, name, p->real(), flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite closes nothing after a failed open; the real file may hold
    // resources all the same.
    if (p->real()->pMethods != nullptr) p->real()->pMethods->xClose(p->real());
    return rc;
  }
  p->file.base.pMethods = &kMethods;
  if (p->session != nullptr) {
    p->path = new std::string(name);
    // On POSIX a log opened with SQLITE_OPEN_CREATE gets dir_sync; a main database opened the same
    // way does not, as its type here is 0.
    int type = flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL);
    // Windows has no directory sync.
    p->dir_sync = !disk::kEntriesAtOnce && (flags & SQLITE_OPEN_CREATE) != 0 && type != 0;
    (void)recorded(p);
  }
  return SQLITE_OK;
}

int v_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  Session* s = session_for(name);
  if (s != nullptr) {
    if (int rc = s->before(Call::kDelete, SQLITE_IOERR_DELETE)) return rc;
  }
  // With real_syncs() off the system is asked for no directory sync, while the count and the model
  // below still go by what SQLite asked for.
  int rc = g_real->xDelete(g_real, name, s != nullptr && !s->real_syncs() ? 0 : sync_dir);
  if (rc == SQLITE_OK && s != nullptr && sync_dir != 0 && !disk::kEntriesAtOnce) {
    s->note_directory_sync();
  }
  if (rc == SQLITE_OK && s != nullptr && s->recording()) {
    // The removal has to come first: syncing the directory before it would make the name durable
    // while it still leads to the file, and a crash would bring the file back.
    s->model().remove(name);
    if (sync_dir != 0) s->model().sync_directory(fs::path(name).parent_path());
  }
  return rc;
}

int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  if (Session* s = session_for(name)) {
    if (int rc = s->before(Call::kAccess, SQLITE_IOERR_ACCESS)) return rc;
  }
  return g_real->xAccess(g_real, name, flags, out);
}

thread_local CountedSleeps* t_sleeps = nullptr;

int v_sleep(sqlite3_vfs*, int us) {
  // Reports the whole time as slept without waiting, so SQLite's retries on a busy lock follow at
  // once.
  if (t_sleeps != nullptr) {
    t_sleeps->note(us);
    return us;
  }
  return g_real->xSleep(g_real, us);
}

sqlite3_vfs g_vfs;

}  // namespace

// Instances nest: each keeps the one before it and puts it back when destroyed, so they have to
// end in reverse order, on the thread that made them.
CountedSleeps::CountedSleeps() : outer_(t_sleeps) {
  install();
  t_sleeps = this;
}

CountedSleeps::~CountedSleeps() { t_sleeps = outer_; }

Session::~Session() {
  std::lock_guard lock(g_sessions_mutex);
  g_sessions.erase(std::remove(g_sessions.begin(), g_sessions.end(), this), g_sessions.end());
}

// Takes effect once in a process. Connections opened earlier keep the VFS they were opened with,
// so their calls are not seen.
void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Initialising registers SQLite's own VFSes, which the lookup needs. g_real has to be set
    // before the new VFS is registered, because another thread may open a file through it right
    // away.
    sqlite3_initialize();
    g_real = sqlite3_vfs_find(nullptr);
    g_vfs = vesh::common::sqlite::vfs::forwarding_vfs(
        g_real, "fault", static_cast<int>(sizeof(FaultFile)));
    g_vfs.xOpen = v_open;
    g_vfs.xDelete = v_delete;
    g_vfs.xAccess = v_access;
    g_vfs.xSleep = v_sleep;
    sqlite3_vfs_register(&g_vfs, 1);
  });
}

}  // namespace test_support::fault_vfs
