#include "vesh/common/sqlite.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "vesh/platform/platform.h"
#include "common/sqlite_vfs.h"
#include "platform/open_existing.h"

namespace vesh::common::sqlite {
namespace {

// Whether SQLite's last system error on a connection belongs to a failure
// with code `code`: one of the codes a failed file call gives.
bool from_a_file_call(int code) {
  switch (code & 0xFF) {
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// The error SQLite reports for `code` on `db` during `step`; the generic text
// for the code when there is no connection to ask. SQLite's code and message
// as it gives them, with its extended code, the file and the system's error.
Error error_of(sqlite3* db, int code, std::string step) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  Error e = Error::database(code, text != nullptr ? text : "unknown error");
  e.extended_code = db != nullptr ? sqlite3_extended_errcode(db) : code;
  if (db != nullptr) {
    const char* file = sqlite3_db_filename(db, "main");
    if (file != nullptr) e.file = file;
    int sys = sqlite3_system_errno(db);
    if (sys != 0 && from_a_file_call(e.extended_code)) {
      e.cause = {sys, platform::system_error_category()};
    }
  }
  e.step = std::move(step);
  return e;
}

// "running" and the statement's text, for the errors of `stmt`.
std::string running(sqlite3_stmt* stmt) {
  const char* sql = stmt != nullptr ? sqlite3_sql(stmt) : nullptr;
  return std::string("running \"") + (sql != nullptr ? sql : "") + "\"";
}

}  // namespace

bool is_busy(const Error& e) { return e.kind == ErrorKind::kDatabase && (e.code & 0xFF) == SQLITE_BUSY; }

// ---- Statement -----------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return platform::unexpected(error_of(db_, rc, "binding a parameter"));
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // A null pointer would bind SQL NULL; an empty view may carry one.
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return platform::unexpected(error_of(db_, rc, "binding a parameter"));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return platform::unexpected(error_of(db_, rc, running(stmt_)));
}

Result<void> Statement::run() {
  for (;;) {
    Result<bool> row = step();
    if (!row) return platform::unexpected(std::move(row).error());
    if (!*row) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

void Statement::reset() { sqlite3_reset(stmt_); }

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::column_text(int col) const {
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// ---- The library's VFS ---------------------------------------------------

namespace {

// SQLite opens a write-ahead log with creation on every connection, and a
// VFS that syncs directories syncs the log's directory at the first sync of
// every log opened so: one extra disk sync per connection that writes. The
// entry only has to become durable once per log file, but not necessarily
// by its creator: a reader, or a peer that does not sync, may have created
// the log and never synced the directory. So this process syncs it once per
// log it relies on, recognising a log by its 32-byte header (which holds
// random salts that change whenever the log starts again or is created
// anew), and otherwise opens an existing log without creation. Every
// directory sync stays inside the VFS below, where SQLite puts it.
constexpr int kLogHeaderBytes = 32;
using LogHeader = std::array<unsigned char, kLogHeaderBytes>;

// Log path -> the header of that log whose directory entry this process
// made durable. Never destroyed: connections may close during exit.
struct DurableLogs {
  std::mutex mu;
  std::unordered_map<std::string, LogHeader> headers;
};
DurableLogs& durable_logs() {
  static DurableLogs* logs = new DurableLogs;
  return *logs;
}

// One open file: our methods in front, the real VFS's file behind.
struct ShimFile {
  vfs::File file;        // the real VFS's file is file.below
  const char* log_path;  // set for a write-ahead log only
  bool vouched;          // the log's directory entry is known to be durable
  bool header_written;   // the log header was rewritten since the last sync
};

std::optional<LogHeader> read_log_header(sqlite3_file* real) {
  LogHeader h;
  if (real->pMethods->xRead(real, h.data(), kLogHeaderBytes, 0) != SQLITE_OK) return std::nullopt;
  return h;
}

bool log_is_vouched(const char* path, sqlite3_file* real) {
  std::optional<LogHeader> h = read_log_header(real);
  if (!h) return false;  // empty or cut short: nobody has written it yet
  DurableLogs& logs = durable_logs();
  std::lock_guard<std::mutex> lock(logs.mu);
  auto it = logs.headers.find(path);
  return it != logs.headers.end() && it->second == *h;
}

void note_log_durable(const char* path, sqlite3_file* real) {
  std::optional<LogHeader> h = read_log_header(real);
  if (!h) return;
  DurableLogs& logs = durable_logs();
  std::lock_guard<std::mutex> lock(logs.mu);
  logs.headers[path] = *h;
}

int shim_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  ShimFile* s = reinterpret_cast<ShimFile*>(f);
  if (off == 0 && s->log_path != nullptr) s->header_written = true;
  return vfs::forward::write(f, buf, n, off);
}
int shim_sync(sqlite3_file* f, int flags) {
  ShimFile* s = reinterpret_cast<ShimFile*>(f);
  int rc = vfs::forward::sync(f, flags);
  if (rc == SQLITE_OK && s->log_path != nullptr && (!s->vouched || s->header_written)) {
    // A log opened with creation has had its directory synced by this sync;
    // one opened vouched keeps its durable entry when its header changes.
    s->vouched = true;
    s->header_written = false;
    note_log_durable(s->log_path, vfs::below(f));
  }
  return rc;
}
// An unlock of the index is never refused for another's lock, so one that
// fails failed on the system's side; SQLite then takes the lock as still
// held by this connection, and every later lock of that slot in this
// process waits out SQLite's own retries of the index (about 10 s) and fails
// with "locking protocol". Once more, then, at once. A lock refused is left
// to SQLite, which cannot tell it from another's lock and retries it.
int shim_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  int rc = vfs::forward::shm_lock(f, offset, n, flags);
  if (rc != SQLITE_OK && (flags & SQLITE_SHM_UNLOCK) != 0) rc = vfs::forward::shm_lock(f, offset, n, flags);
  return rc;
}
// SQLite's own barrier (POSIX and Windows alike) is a memory fence followed,
// "for redundancy", by taking and dropping the VFS's one process-wide mutex.
// It runs several times per transaction, so with connections on many threads
// of one process it was where they queued most (about 70% of their waits on
// that mutex). The fence alone orders the index's reads and writes, for
// other processes too; no data sits under that mutex.
#if defined(__SANITIZE_THREAD__)
#define VESH_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESH_THREAD_SANITIZER 1
#endif
#endif
void shim_shm_barrier(sqlite3_file* f) {
#ifdef VESH_THREAD_SANITIZER
  // ThreadSanitizer does not model fences; it sees SQLite's mutex.
  vfs::forward::shm_barrier(f);
#else
  (void)f;
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}
// Our methods: SQLite's forwarded, but for the writes and syncs of a log, the
// locks of its index and the barrier.
constexpr sqlite3_io_methods kShimMethods = [] {
  sqlite3_io_methods m = vfs::forwarding_methods(3);
  m.xWrite = shim_write;
  m.xSync = shim_sync;
  m.xShmLock = shim_shm_lock;
  m.xShmBarrier = shim_shm_barrier;
  return m;
}();

constexpr int kShimHead = vfs::head_of<ShimFile>();

int shim_open(sqlite3_vfs* shim, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* real = vfs::below(shim);
  ShimFile* s = reinterpret_cast<ShimFile*>(f);
  sqlite3_file* below = vfs::start_open(f, kShimHead);
  s->log_path = nullptr;
  s->vouched = false;
  s->header_written = false;
  const bool log = (flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0 && name != nullptr;
  if (log) {
    int exists = 0;
    if (real->xAccess(real, name, SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK && exists != 0) {
      int rc = real->xOpen(real, name, below, flags & ~SQLITE_OPEN_CREATE, out_flags);
      if (rc == SQLITE_OK && log_is_vouched(name, below)) {
        s->file.base.pMethods = &kShimMethods;
        s->log_path = name;
        s->vouched = true;
        return SQLITE_OK;
      }
      // Not (or no longer) known durable: open it again with creation, so
      // that its first sync syncs the directory as well.
      (void)vfs::failed_open(below, rc);
    }
  }
  int rc = real->xOpen(real, name, below, flags, out_flags);
  if (rc != SQLITE_OK) return vfs::failed_open(below, rc);
  s->file.base.pMethods = &kShimMethods;
  if (log) s->log_path = name;
  return SQLITE_OK;
}

// Registers the library's VFS over the current default; the default's own
// name when that cannot be done, so that connections still open.
const char* library_vfs() {
  static const char* name = [] () -> const char* {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) return nullptr;
    static sqlite3_vfs shim = vfs::forwarding_vfs(real, "vesh-log-once", kShimHead);
    shim.xOpen = shim_open;
    if (sqlite3_vfs_register(&shim, 0) != SQLITE_OK) return real->zName;
    return shim.zName;
  }();
  return name;
}

// SQLite counts every allocation under one process-wide mutex unless told
// not to; with connections on many threads that mutex is where they queue.
// Nothing here reads the counters. A process that initialised SQLite before
// us keeps its own setting (sqlite3_config then refuses, harmlessly).
//
// Every OS layer of SQLite's that lets its file-open call be replaced gets the
// one that can open without creation (see the read-only VFS below); nothing
// changes for the connections that do not ask for that.
void open_without_creation_where_asked() {
  const char* call = platform::open_existing::call_name();
  for (sqlite3_vfs* v = sqlite3_vfs_find(nullptr); v != nullptr; v = v->pNext) {
    if (v->iVersion < 3 || v->xGetSystemCall == nullptr || v->xSetSystemCall == nullptr) continue;
    sqlite3_syscall_ptr real = v->xGetSystemCall(v, call);
    if (real == nullptr) continue;
    auto wrapper = platform::open_existing::wrap(real);
    if (wrapper != real) (void)v->xSetSystemCall(v, call, wrapper);
  }
}

void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_initialize();
    open_without_creation_where_asked();
  });
}

// A name SQLite reads as a file name on every build: a relative name that
// starts with "file:" would be read as a URI where SQLite was built to read
// URIs (and could name a memory database), so relative names start with the
// current directory instead.
std::string file_name_of(const std::filesystem::path& file) {
  std::string name = platform::path_to_utf8(file);
  if (file.is_relative()) {
    name.insert(0, 1, platform::preferred_separator());
    name.insert(0, 1, '.');
  }
  return name;
}

}  // namespace

// ---- Connection ----------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& file, int busy_timeout_ms) {
  configure_sqlite_once();
  sqlite3* db = nullptr;
  std::string name = file_name_of(file);
  // A connection is only ever used by the thread that opened it, so it needs
  // no mutex of its own.
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           library_vfs());
  Connection conn(db);  // closes the handle on every path below
  auto failed = [&](int code) {
    Error e = error_of(db, code, "opening");
    if (e.file.empty()) e.file = name;
    return platform::unexpected(std::move(e));
  };
  if (rc != SQLITE_OK) return failed(rc);
  rc = sqlite3_busy_timeout(db, busy_timeout_ms);
  if (rc != SQLITE_OK) return failed(rc);
  return conn;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// close_v2 rather than close: should a statement still be alive, the handle
// is released when that statement is finalised instead of leaking.
Connection::~Connection() { sqlite3_close_v2(db_); }

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return platform::unexpected(
        error_of(db_, rc, "preparing \"" + std::string(sql.substr(0, 200)) + "\""));
  }
  return Statement(db_, stmt);
}

Result<void> Connection::exec(std::string_view sql) {
  Result<Statement> stmt = prepare(sql);
  if (!stmt) return platform::unexpected(std::move(stmt).error());
  return stmt->run();
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Result<bool> Connection::checkpoint_truncate() {
  int log = -1, copied = -1;
  int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
  if (rc == SQLITE_BUSY) return false;
  if (rc != SQLITE_OK) return platform::unexpected(error_of(db_, rc, "checkpointing the log"));
  return log == copied;
}

Result<void> Connection::keep_log_on_close() {
  int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (rc != SQLITE_OK) return platform::unexpected(error_of(db_, rc, "configuring"));
  return {};
}

namespace {

// The commit hook of checkpoint_log_at. A checkpoint that only copies the
// log leaves it to the next writer to start it again, and that writer knows
// the log was copied only while some connection has kept the log's index
// alive: a connection opened after all others closed rebuilds the index
// from the whole log and takes every frame for uncopied. So the checkpoint
// also truncates the log, unless the connection asked to start it again
// instead (it stays open, keeping the index alive). It waits for nobody:
// with the busy timeout off it copies what it can, and when a reader or
// writer holds the log it leaves the rest to a later commit.
struct CheckpointHook {
  int threshold;
  int busy_timeout_ms;
  bool truncate;
  std::uintptr_t packed() const {
    return static_cast<std::uintptr_t>(static_cast<std::uint32_t>(threshold) & 0x7FFFFFFFu) |
           (truncate ? 0 : std::uintptr_t{0x80000000u}) |
           (static_cast<std::uintptr_t>(static_cast<std::uint32_t>(busy_timeout_ms)) << 32);
  }
  static CheckpointHook from(std::uintptr_t p) {
    return {static_cast<int>(p & 0x7FFFFFFFu), static_cast<int>(p >> 32), (p & 0x80000000u) == 0};
  }
};

int checkpoint_when_long(void* arg, sqlite3* db, const char* name, int frames) {
  const CheckpointHook hook = CheckpointHook::from(reinterpret_cast<std::uintptr_t>(arg));
  if (frames < hook.threshold) return SQLITE_OK;
  (void)sqlite3_busy_timeout(db, 0);
  (void)sqlite3_wal_checkpoint_v2(db, name,
                                  hook.truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART,
                                  nullptr, nullptr);
  (void)sqlite3_busy_timeout(db, hook.busy_timeout_ms);
  return SQLITE_OK;  // the commit stands whatever the checkpoint did
}

}  // namespace

Result<void> Connection::checkpoint_log_at(int frames, int busy_timeout_ms, bool truncate) {
  const std::uintptr_t packed = CheckpointHook{frames, busy_timeout_ms, truncate}.packed();
  (void)sqlite3_wal_hook(db_, checkpoint_when_long, reinterpret_cast<void*>(packed));
  return {};
}

namespace {

// ---- The read-only connections' VFS ----------------------------------------
//
// The library's VFS, except that a reader creates, deletes and truncates
// nothing, whatever state it finds the files in: a spool under removal (a
// file it made again would stop the removal of the directory), a damaged
// database, a database in WAL mode without its log or index, a database
// still empty. SQLite's own readers make a missing log and index, and delete
// the log of an empty database; these do not:
// - a log is opened for reading only, never created. (SQLite opens a log for
//   writing even on a read-only connection, and closing it would count as a
//   close after writing where the system reports those (inotify): a reader
//   that watches the spool directory would wake itself.)
// - a database in WAL mode without a log is read as it stands (SQLite's
//   "immutable"): with no log, every commit is in the database file. A
//   writer that starts meanwhile writes its own log, and leaves the database
//   file alone until a checkpoint 100 commits later.
// - the index, when it exists, is used as every reader uses it (and kept up
//   to date), but is opened without creation even if it goes meanwhile
//   (open_existing.h); when it does not exist, SQLite is told that it cannot
//   be set up (SQLITE_READONLY_CANTINIT), and so builds the index of the log
//   in its own memory, as it does for a read-only index. Without an index no
//   connection is open, so no lock of it is there to take.
// - a deletion (of the log of an empty database) is left undone.

// A file of the read-only VFS: the library's file behind.
struct ReadOnlyFile {
  vfs::File file;
  const char* database;  // the main database's name; null for its log
  bool as_it_stands;     // a database in WAL mode opened without its log
  enum class Index { kUnknown, kShared, kInMemory } index;
};

constexpr int kReadOnlyHead = vfs::head_of<ReadOnlyFile>();

ReadOnlyFile& read_only(sqlite3_file* f) { return *reinterpret_cast<ReadOnlyFile*>(f); }

sqlite3_vfs* library_vfs_object() { return sqlite3_vfs_find(library_vfs()); }

bool exists_below(const std::string& path) {
  sqlite3_vfs* lib = library_vfs_object();
  int found = 0;
  return lib->xAccess(lib, path.c_str(), SQLITE_ACCESS_EXISTS, &found) == SQLITE_OK && found != 0;
}

// Whether the database's header names WAL mode (its read and write versions,
// bytes 18 and 19, are 2).
bool in_wal_mode(sqlite3_file* real) {
  unsigned char header[20] = {};
  if (real->pMethods->xRead(real, header, sizeof header, 0) != SQLITE_OK) return false;
  return header[18] == 2 && header[19] == 2;
}

// A database read as it stands answers the journal mode it is in (SQLite's
// pager, which opened no log, would say "delete").
int read_only_file_control(sqlite3_file* f, int op, void* arg) {
  if (op == SQLITE_FCNTL_PRAGMA && read_only(f).as_it_stands) {
    char** words = static_cast<char**>(arg);  // result, name, argument
    if (sqlite3_stricmp(words[1], "journal_mode") == 0 && words[2] == nullptr) {
      words[0] = sqlite3_mprintf("wal");
      return words[0] != nullptr ? SQLITE_OK : SQLITE_NOMEM;
    }
  }
  return vfs::forward::file_control(f, op, arg);
}

int read_only_device_characteristics(sqlite3_file* f) {
  int dc = vfs::forward::device_characteristics(f);
  return read_only(f).as_it_stands ? dc | SQLITE_IOCAP_IMMUTABLE : dc;
}

int read_only_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  ReadOnlyFile& r = read_only(f);
  if (r.index == ReadOnlyFile::Index::kUnknown) {
    r.index = exists_below(std::string(r.database) + "-shm") ? ReadOnlyFile::Index::kShared
                                                             : ReadOnlyFile::Index::kInMemory;
  }
  if (r.index == ReadOnlyFile::Index::kInMemory) {
    *out = nullptr;
    return SQLITE_READONLY_CANTINIT;
  }
  platform::open_existing::Only only;
  return vfs::forward::shm_map(f, region, size, extend, out);
}
int read_only_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (read_only(f).index == ReadOnlyFile::Index::kInMemory) return SQLITE_OK;
  return vfs::forward::shm_lock(f, offset, n, flags);
}
// An index in this connection's own memory is shared with nobody: no barrier.
void read_only_shm_barrier(sqlite3_file* f) {
  if (read_only(f).index == ReadOnlyFile::Index::kInMemory) return;
  vfs::forward::shm_barrier(f);
}
int read_only_shm_unmap(sqlite3_file* f, int delete_flag) {
  ReadOnlyFile& r = read_only(f);
  const bool shared = r.index == ReadOnlyFile::Index::kShared;
  r.index = ReadOnlyFile::Index::kUnknown;
  return shared ? vfs::forward::shm_unmap(f, delete_flag) : SQLITE_OK;
}

constexpr sqlite3_io_methods kReadOnlyMethods = [] {
  sqlite3_io_methods m = vfs::forwarding_methods(3);
  m.xFileControl = read_only_file_control;
  m.xDeviceCharacteristics = read_only_device_characteristics;
  m.xShmMap = read_only_shm_map;
  m.xShmLock = read_only_shm_lock;
  m.xShmBarrier = read_only_shm_barrier;
  m.xShmUnmap = read_only_shm_unmap;
  return m;
}();

int read_only_open(sqlite3_vfs* ro, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  ReadOnlyFile& r = read_only(f);
  sqlite3_file* below = vfs::start_open(f, kReadOnlyHead);
  r.database = nullptr;
  r.as_it_stands = false;
  r.index = ReadOnlyFile::Index::kUnknown;
  flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  int rc = vfs::forward::open(ro, name, below, flags, out_flags);
  if (rc != SQLITE_OK) return vfs::failed_open(below, rc);
  r.file.base.pMethods = &kReadOnlyMethods;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
    r.database = name;
    r.as_it_stands = in_wal_mode(below) && !exists_below(std::string(name) + "-wal");
  }
  return SQLITE_OK;
}

int read_only_delete(sqlite3_vfs*, const char*, int) { return SQLITE_OK; }

// Over the library's VFS, with a head of its own before the library's file.
const char* read_only_vfs() {
  static const char* name = []() -> const char* {
    sqlite3_vfs* lib = library_vfs_object();
    if (lib == nullptr) return nullptr;
    static sqlite3_vfs ro = vfs::forwarding_vfs(lib, "vesh-read-only", kReadOnlyHead);
    ro.xOpen = read_only_open;
    ro.xDelete = read_only_delete;
    if (sqlite3_vfs_register(&ro, 0) != SQLITE_OK) return nullptr;
    return ro.zName;
  }();
  return name;
}

}  // namespace

Result<Connection> Connection::open_read_only(const std::filesystem::path& file,
                                              int busy_timeout_ms) {
  configure_sqlite_once();
  const char* vfs_name = read_only_vfs();
  if (vfs_name == nullptr) {
    Error e = Error::database(SQLITE_CANTOPEN, "no read-only file layer");
    e.step = "opening";
    return platform::unexpected(std::move(e));
  }
  sqlite3* db = nullptr;
  std::string name = file_name_of(file);
  int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, vfs_name);
  Connection conn(db);
  if (rc != SQLITE_OK) return platform::unexpected(error_of(db, rc, "opening"));
  rc = sqlite3_busy_timeout(db, busy_timeout_ms);
  if (rc != SQLITE_OK) return platform::unexpected(error_of(db, rc, "configuring"));
  // Never the last connection's checkpoint, which a reader cannot make.
  if (Result<void> kept = conn.keep_log_on_close(); !kept) return platform::unexpected(kept.error());
  return conn;
}

}  // namespace vesh::common::sqlite
