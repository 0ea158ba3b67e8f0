/*
 * Each diverted file call finds the live session whose root holds its path, lets the session count
 * and perhaps fail it, makes the system call and tells the disk model what changed. With no such
 * session the call goes straight to the system. Generated functions cover the platform's whole
 * list and learn their effect by reading the disk back; table() then lays the hand-written ones,
 * which report their own effect, over them. The live session sits in one atomic pointer, set
 * before the table is diverted and cleared after it is taken out.
 */
#include "support/fault_fs.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "vesh/platform/platform.h"

namespace test_support::fault_fs {

namespace fs = std::filesystem;
using vesh::platform::IoResult;

namespace {

std::mutex g_one_session;
std::atomic<Session*> g_session{nullptr};

// Compares normal forms and asks for a separator after the root: with root /tmp/r, /tmp/r/db is
// below it, while /tmp/r2/db and /tmp/r itself are not.
bool below(const fs::path& p, const fs::path& root) {
  std::string k = disk::key(p), r = disk::key(root);
  return k.size() > r.size() && k.compare(0, r.size(), r) == 0 &&
         (k[r.size()] == '/' || k[r.size()] == '\\');
}

// The calls that only look.
bool changes_the_disk(Call call) {
  // Whatever is not listed counts as a change, so a new call that only looks has to be added here,
  // or it shifts the numbering crash_before(k) uses.
  switch (call) {
    case Call::exists:
    case Call::is_directory:
    case Call::read_file:
    case Call::read_regular_file:
    case Call::file_size:
    case Call::regular_file_size:
      return false;
    default:
      return true;
  }
}

bool is_write(Call call) {
  return call == Call::write_file || call == Call::write_file_durable ||
         call == Call::write_regular_file || call == Call::copy_file_replace;
}

const vesh::platform::file_seam::Functions& sys() {
  return vesh::platform::file_seam::system_functions();
}

std::error_code err(int e) { return {e, std::generic_category()}; }

// A failed call's result: "absent" for a query, else the error.
template <class R>
R failure(int e) {
  if constexpr (std::is_same_v<R, bool>) {
    return false;
  } else if constexpr (std::is_same_v<R, std::error_code>) {
    return err(e);
  } else {
    return vesh::platform::unexpected(err(e));
  }
}

template <class... Rest>
const fs::path& first_path(const fs::path& p, const Rest&...) {
  return p;
}

// Tells the model what the disk shows at `p` now, as an unsynced change: for
// a call that changes the disk and is not modelled one by one below.
void observe(Session& s, const fs::path& p) {
  std::shared_ptr<disk::Inode> known = s.model().find(p);
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (fs::is_directory(st)) {
    if (!known) s.model().make_directory(p);
  } else if (fs::is_regular_file(st)) {
    std::string now = disk::read_whole(p);
    // Equal contents add no pending change, so a synced file that the call left alone keeps its
    // synced state.
    if (known && known->current == now) return;
    std::shared_ptr<disk::Inode> inode = s.model().open(p);
    // How the bytes came about is not known here, so the file is recorded as emptied and rewritten
    // whole.
    inode->truncate(0);
    inode->write(0, now);
  } else if (known) {
    s.model().remove(p);
  }
}

template <class... Args>
void observe_paths(Session& s, const Args&... args) {
  auto one = [&s](const auto& a) {
    if constexpr (std::is_same_v<std::decay_t<decltype(a)>, fs::path>) observe(s, a);
  };
  (one(args), ...);
}

// ---- The layer -------------------------------------------------------------

// Every function, counted and failing as a query does: the calls that only
// look, and the default of the table. What one that changes the disk did is
// read back from the disk afterwards, at each path it names, as unsynced.
namespace counted {
// before() runs ahead of the system call, so a call it fails leaves the disk untouched. The
// read-back does not look at r, because a call that failed part-way may have changed something
// too.
#define VESH_FILE_OP(result, name, params, args)                              \
  result name params {                                                        \
    Session* s = Session::current(first_path args);                           \
    if (s == nullptr) return sys().name args;                                 \
    if (int e = s->before(Call::name)) return failure<result>(e);             \
    result r = sys().name args;                                               \
    if (s->recording() && changes_the_disk(Call::name)) observe_paths(*s, VESH_FILE_ARGS args); \
    return r;                                                                 \
  }
#define VESH_FILE_ARGS(...) __VA_ARGS__
#include "vesh/platform/file_ops.inc"
#undef VESH_FILE_ARGS
#undef VESH_FILE_OP
}  // namespace counted

// The calls that change the disk, each telling the model what it did.

std::error_code create_directories(const fs::path& p) {
  Session* s = Session::current(p);
  if (s == nullptr) return sys().create_directories(p);
  if (int e = s->before(Call::create_directories)) return err(e);
  std::vector<fs::path> made;
  // The missing directories are listed first, since afterwards nothing tells new from old. The
  // walk stops at an existing one or at the root: for /r/a/b/c with /r/a present it collects c and
  // b.
  for (fs::path up = p; Session::current(up) == s && !fs::exists(up); up = up.parent_path()) {
    made.push_back(up);
  }
  std::error_code ec = sys().create_directories(p);
  if (s->recording()) {
    // Runs whatever ec says: a call that failed half-way may have made the upper directories.
    for (const fs::path& d : made) {
      if (fs::is_directory(d)) s->model().make_directory(d);
    }
  }
  return ec;
}

// Records that `p` now holds `data` alone, synced with `durable`.
void record_write(Session& s, const fs::path& p, std::string_view data, bool durable) {
  // Truncation and write are separate pending changes. After an unsynced write of 1000 bytes a
  // crash may leave the old contents, an empty file, or one of the two sectors (512 and 488 bytes)
  // without the other.
  std::shared_ptr<disk::Inode> inode = s.model().open(p);
  inode->truncate(0);
  inode->write(0, data);
  if (durable) inode->sync();
}

std::error_code write_any(const fs::path& p, std::string_view data, Call call) {
  Session* s = Session::current(p);
  bool durable = call == Call::write_file_durable;
  auto write = durable                            ? sys().write_file_durable
               : call == Call::write_regular_file ? sys().write_regular_file
                                                  : sys().write_file;
  if (s == nullptr) return write(p, data);
  if (int e = s->before(call)) {
    if (e != ENOSPC) return err(e);
    // Out of space part-way: the file is truncated and holds a part.
    std::string_view part = data.substr(0, data.size() / 2);
    // Half the data, rounded down: 5 bytes leave 2. Calling the system's function keeps this from
    // being counted as a second call, and the part is recorded as unsynced even for a durable
    // write, which never reached its sync.
    if (!sys().write_file(p, part) && s->recording()) record_write(*s, p, part, false);
    return err(e);
  }
  std::error_code ec = write(p, data);
  if (!ec && s->recording()) record_write(*s, p, data, durable);
  return ec;
}

std::error_code write_file(const fs::path& p, std::string_view data) {
  return write_any(p, data, Call::write_file);
}

std::error_code write_regular_file(const fs::path& p, std::string_view data) {
  return write_any(p, data, Call::write_regular_file);
}

std::error_code write_file_durable(const fs::path& p, std::string_view data) {
  return write_any(p, data, Call::write_file_durable);
}

std::error_code sync_file(const fs::path& p) {
  Session* s = Session::current(p);
  if (s == nullptr) return sys().sync_file(p);
  if (int e = s->before(Call::sync_file)) return err(e);
  std::error_code ec = sys().sync_file(p);
  if (!ec && s->recording()) s->model().open(p)->sync();
  return ec;
}

std::error_code sync_directory(const fs::path& p) {
  // The root is not below itself, so a made-up name inside the directory is looked up instead;
  // that way a sync of the root directory is counted too.
  Session* s = Session::current(p / "x");
  if (s == nullptr) return sys().sync_directory(p);
  if (int e = s->before(Call::sync_directory)) return err(e);
  std::error_code ec = sys().sync_directory(p);
  if (!ec && s->recording()) s->model().sync_directory(p);
  return ec;
}

std::error_code rename_any(const fs::path& from, const fs::path& to, Call call) {
  Session* s = Session::current(to);
  auto rename = call == Call::rename_replace ? sys().rename_replace : sys().rename_no_replace;
  if (s == nullptr) return rename(from, to);
  if (int e = s->before(call)) return err(e);
  std::error_code ec = rename(from, to);
  if (!ec && s->recording()) s->model().rename(from, to);
  return ec;
}

std::error_code rename_replace(const fs::path& from, const fs::path& to) {
  return rename_any(from, to, Call::rename_replace);
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  return rename_any(from, to, Call::rename_no_replace);
}

std::error_code copy_file_replace(const fs::path& from, const fs::path& to) {
  Session* s = Session::current(to);
  if (s == nullptr) return sys().copy_file_replace(from, to);
  if (int e = s->before(Call::copy_file_replace)) {
    if (e != ENOSPC) return err(e);
    std::string content = disk::read_whole(from);
    std::string_view part = std::string_view(content).substr(0, content.size() / 2);
    if (!sys().write_file(to, part) && s->recording()) record_write(*s, to, part, false);
    return err(e);
  }
  std::error_code ec = sys().copy_file_replace(from, to);
  // Reads the target back, so the model holds what the copy really left there. It stays pending
  // until sync_file.
  if (!ec && s->recording()) record_write(*s, to, disk::read_whole(to), false);
  return ec;
}

std::error_code truncate_file(const fs::path& p) {
  Session* s = Session::current(p);
  if (s == nullptr) return sys().truncate_file(p);
  if (int e = s->before(Call::truncate_file)) return err(e);
  std::error_code ec = sys().truncate_file(p);
  if (!ec && s->recording()) s->model().open(p)->truncate(0);
  return ec;
}

std::error_code remove_file(const fs::path& p) {
  Session* s = Session::current(p);
  if (s == nullptr) return sys().remove_file(p);
  if (int e = s->before(Call::remove_file)) return err(e);
  std::error_code ec = sys().remove_file(p);
  if (!ec && s->recording()) s->model().remove(p);
  return ec;
}

const vesh::platform::file_seam::Functions& table() {
  static const vesh::platform::file_seam::Functions kTable = [] {
    vesh::platform::file_seam::Functions t;
// Every entry first gets its generated function, then the hand-written ones replace theirs; the
// other order would overwrite them.
#define VESH_FILE_OP(result, name, params, args) t.name = &counted::name;
#include "vesh/platform/file_ops.inc"
#undef VESH_FILE_OP
    t.create_directories = &create_directories;
    t.write_file = &write_file;
    t.write_regular_file = &write_regular_file;
    t.write_file_durable = &write_file_durable;
    t.sync_file = &sync_file;
    t.sync_directory = &sync_directory;
    t.rename_replace = &rename_replace;
    t.rename_no_replace = &rename_no_replace;
    t.copy_file_replace = &copy_file_replace;
    t.truncate_file = &truncate_file;
    t.remove_file = &remove_file;
    return t;
  }();
  return kTable;
}

}  // namespace

// lock_ is taken before the body runs, so the previous session is gone by then. The pointer is set
// before diverting, so that the first diverted call finds its session.
Session::Session(fs::path root) : test_support::Session<Call>(std::move(root)), lock_(g_one_session) {
  g_session.store(this);
  vesh::platform::file_seam::divert(&table());
}

// lock_ is released after this body, so a waiting session starts with the seam already cleared.
// Calls on other threads must have ended by now, as they hold a plain pointer to the session.
Session::~Session() {
  vesh::platform::file_seam::divert(nullptr);
  g_session.store(nullptr);
}

Session* Session::current(const fs::path& p) {
  Session* s = g_session.load();
  return s != nullptr && below(p, s->root()) ? s : nullptr;
}

// The first false lets queries go on answering after the crash point, where calls that change the
// disk get EIO. A write hit by the armed fault gets ENOSPC, or EIO without write_disk_full.
int Session::before(Call call) {
  return count(call, changes_the_disk(call), false, is_write(call), EIO, ENOSPC);
}

}  // namespace test_support::fault_fs
