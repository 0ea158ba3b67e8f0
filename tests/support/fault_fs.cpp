/*
 * Stands between the program and its platform layer, so that a test can fail a chosen file call or
 * stop the disk at a chosen change. Each wrapper looks up the live session by path, asks its
 * before() whether the call may go ahead, runs the real function, and on success tells the
 * session's model what changed. Paths outside the session's root go straight to the real function
 * and are not counted. The model is kept only between start_recording and stop, which turns it
 * into an image; restoring that image puts one possible state after a power loss back on the real
 * disk.
 */
#include "support/fault_fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

#include "vesh/platform/platform.h"

namespace test_support::fault_fs {

namespace fs = std::filesystem;
using platform::IoResult;

std::string_view call_name(Call call) {
  // The enumerator's value is the index, so the order here has to follow Call's. A kind added
  // without a name would give an empty string, as the array's size comes from kCallKinds.
  static constexpr std::string_view kNames[kCallKinds] = {
      "exists",           "is_directory",       "create_directories", "read_file",
      "write_file",       "write_file_durable", "sync_file",          "sync_directory",
      "rename_replace",   "copy_file_replace",  "truncate_file",      "remove_file",
      "file_size",        "read_regular_file",  "write_regular_file", "rename_no_replace",
      "regular_file_size"};
  return kNames[static_cast<std::size_t>(call)];
}

namespace {

// Held by a session for its whole life, so a second one waits in its constructor until the first
// is gone. The wrappers can therefore work with a single global pointer.
std::mutex g_one_session;
std::atomic<Session*> g_session{nullptr};

// Normalizes the text only: links are not followed and relative paths are not made absolute. A
// path has to be spelled from the same start as the root to be found below it.
std::string key(const fs::path& p) { return p.lexically_normal().string(); }

// True only strictly below the root, not for the root itself. The check for the slash keeps
// siblings out: with root "/t/a", the path "/t/ab" shares the prefix but has 'b' where the slash
// must be.
bool below(const fs::path& p, const fs::path& root) {
  std::string k = key(p), r = key(root);
  return k.size() > r.size() && k.compare(0, r.size(), r) == 0 && k[r.size()] == '/';
}

void write_at(std::string& s, std::int64_t offset, std::string_view data) {
  auto off = static_cast<std::size_t>(offset);
  if (s.size() < off + data.size()) s.resize(off + data.size(), '\0');
  std::copy(data.begin(), data.end(), s.begin() + static_cast<std::ptrdiff_t>(off));
}

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// What the disk holds now and what would outlast a power loss, kept apart for contents (in Node)
// and for names (in Entry). A file survives with its new data only when both the file and the
// directory holding its name were synced.
struct Session::Model {
  struct Node {
    bool dir = false;
    std::string current, durable;
    // The changes since the last sync, in order. An offset of -1 stands for a truncation to
    // nothing, and any other entry is a write of those bytes at that offset.
    std::vector<std::pair<std::int64_t, std::string>> pending;
  };
  struct Entry {
    std::shared_ptr<Node> current, durable;
  };
  std::map<std::string, Entry> entries;

  // A node made here hangs on the current link alone, so a new file is lost in a power loss until
  // its directory is synced. After a removal this also starts a fresh node, leaving the durable
  // link on the old one.
  Node& file(const fs::path& p) {
    Entry& e = entries[key(p)];
    if (!e.current) e.current = std::make_shared<Node>();
    return *e.current;
  }
  void write(const fs::path& p, std::string_view data, bool durable) {
    Node& n = file(p);
    n.current.assign(data);
    // A whole-file write is recorded as two changes that can be lost separately. If "abcd" is
    // replaced by "xy" and only the truncation is lost, the file holds "xycd" after the power
    // loss.
    n.pending.emplace_back(-1, std::string());
    n.pending.emplace_back(0, std::string(data));
    // This makes the contents durable but not the name, which still waits for sync_directory.
    if (durable) sync(p);
  }
  void sync(const fs::path& p) {
    Node& n = file(p);
    n.durable = n.current;
    n.pending.clear();
  }
  void sync_directory(const fs::path& dir) {
    std::string d = key(dir);
    for (auto& [path, e] : entries) {
      // Copies the link and not the data: a new name can become durable while its file's bytes are
      // still pending. For a removed name the current link is empty, so the removal becomes
      // durable.
      if (fs::path(path).parent_path().string() == d) e.durable = e.current;
    }
  }
};

Session::Session(fs::path root)
    : lock_(g_one_session), root_(std::move(root)), model_(std::make_unique<Model>()) {
  g_session.store(this);
}

// The body runs before the members are destroyed, so the pointer is cleared while the lock is
// still held. In the other order this could wipe out the pointer of the next session.
Session::~Session() { g_session.store(nullptr); }

Session* Session::current(const fs::path& p) {
  Session* s = g_session.load();
  return s != nullptr && below(p, s->root_) ? s : nullptr;
}

// Restarts the count of calls but leaves the recording and its count of changes alone. With at = 3
// the third call from now fails, and with from_then_on the fourth and later ones too.
void Session::arm(std::uint64_t at, bool from_then_on) {
  at_ = at;
  from_then_on_ = from_then_on;
  armed_ = true;
  fired_ = false;
  total_ = 0;
}

// Every wrapper calls this once, before it touches the disk. Gives 0 to go ahead, or the errno
// value the call has to fail with. Calls are counted whether or not a recording runs, changes only
// during one.
int Session::before(Call call) {
  ++total_;
  // Whatever is not a pure read counts as a change, the syncs included, so a crash point can fall
  // just before a sync.
  bool changes = call != Call::kExists && call != Call::kIsDirectory && call != Call::kReadFile &&
                 call != Call::kFileSize && call != Call::kReadRegularFile &&
                 call != Call::kRegularFileSize;
  if (recording_ && changes) {
    ++changes_;
    // With crash_at_ = 3 two changes go through, and the third and all later ones are refused.
    // Reads still reach the disk after the crash. Zero means no crash point.
    if (crash_at_ != 0 && changes_ >= crash_at_) crashed_ = true;
    // Returns ahead of the fault check, so a change refused by the crash never marks the armed
    // fault as fired.
    if (crashed_) return EIO;
  }
  if (armed_ && (total_ == at_ || (from_then_on_ && total_ > at_))) {
    if (!fired_) {
      fired_call_ = call;
      // The failing call is already in changes_ when it is a change, so the first change after the
      // fault has the number changes_at_fault_ + 1.
      changes_at_fault_ = changes_;
    }
    fired_ = true;
    bool writes = call == Call::kWriteFile || call == Call::kWriteFileDurable ||
                  call == Call::kWriteRegularFile || call == Call::kCopy;
    // Calls that put file data on the disk fail as a full disk, for which their wrappers leave
    // half of the data behind. The others fail with an I/O error and leave the disk as it was.
    return writes ? ENOSPC : EIO;
  }
  return 0;
}

void Session::start_recording() {
  model_->entries.clear();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto n = std::make_shared<Model::Node>();
    n->dir = it->is_directory();
    if (!n->dir) n->current = n->durable = read_whole(it->path());
    // One node serves both links: what is on the disk at the start counts as synced, and later
    // writes to it are seen through the durable name as pending changes.
    model_->entries[key(it->path())] = Model::Entry{n, n};
  }
  recording_ = true;
  crashed_ = false;
  // Drops a crash point set earlier, so it has to be set after the recording starts.
  crash_at_ = 0;
  changes_ = 0;
}

// Copies everything reachable through a durable name, so the image does not change with the
// session afterwards. A name without a durable link, such as a new file in an unsynced directory,
// is left out.
Image Session::stop() {
  Image image;
  image.root = root_;
  for (const auto& [path, e] : model_->entries) {
    if (e.durable)
      image.nodes[path] = Image::Node{e.durable->dir, e.durable->durable, e.durable->pending};
  }
  // The crashed state counts only during a recording, so from here on changes reach the disk
  // again.
  recording_ = false;
  crash_at_ = 0;
  return image;
}

void Image::restore(std::uint64_t seed) const {
  std::error_code ec;
  std::vector<fs::path> children;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    children.push_back(it->path());
  }
  for (const fs::path& c : children) fs::remove_all(c, ec);
  std::mt19937_64 rng(seed);
  // The generator is drawn from once per pending change or sector, in the order of the map, so the
  // same image and seed give the same state.
  auto keep = [&] { return seed == 1 || (seed != 0 && (rng() & 1) != 0); };
  std::string r = key(root);
  // The map is sorted and a directory's path is a prefix of its children's, so each directory is
  // created before what it holds.
  for (const auto& [path, n] : nodes) {
    // A name survives only where every directory above it survived.
    bool reachable = true;
    for (fs::path up = fs::path(path).parent_path(); key(up) != r && up.has_parent_path();
         up = up.parent_path()) {
      auto it = nodes.find(key(up));
      if (it == nodes.end() || !it->second.dir) reachable = false;
    }
    if (!reachable) continue;
    if (n.dir) {
      fs::create_directory(path, ec);
      continue;
    }
    std::string content = n.durable;
    for (const auto& [offset, data] : n.pending) {
      if (offset < 0) {
        if (keep()) content.clear();
        continue;
      }
      std::int64_t end = offset + static_cast<std::int64_t>(data.size());
      for (std::int64_t s = offset; s < end;) {
        // Ends a piece at the next multiple of 512. A write of 1200 bytes at 0 gives pieces ending
        // at 512, 1024 and 1200. If the truncation and the last piece are kept but the first two
        // are lost, the file is 1024 zeros followed by 176 bytes of data.
        std::int64_t e = std::min(end, (s / 512 + 1) * 512);
        if (keep()) {
          write_at(content, s,
                   std::string_view(data).substr(static_cast<std::size_t>(s - offset),
                                                 static_cast<std::size_t>(e - s)));
        }
        s = e;
      }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
}

}  // namespace test_support::fault_fs

// ---- The wrappers ------------------------------------------------------------
//
// The linker sends every call of platform::NAME from another object file to
// __wrap_NAME, and __real_NAME to the function itself (names in their
// mangled form).

namespace real {
namespace fs = std::filesystem;
using platform::IoResult;
// Ties a declaration to the linker's symbol by its exact name. The parameter types are part of the
// mangled string, so changing a signature in platform means changing the string here and in wrap;
// the return type is not, and the linker will not notice a mismatch.
#define VESH_REAL(sym) __asm__("__real_" sym)
bool exists(const fs::path&) VESH_REAL("_ZN8platform6existsERKNSt10filesystem7__cxx114pathE");
bool is_directory(const fs::path&)
    VESH_REAL("_ZN8platform12is_directoryERKNSt10filesystem7__cxx114pathE");
std::error_code create_directories(const fs::path&)
    VESH_REAL("_ZN8platform18create_directoriesERKNSt10filesystem7__cxx114pathE");
IoResult<std::string> read_file(const fs::path&)
    VESH_REAL("_ZN8platform9read_fileERKNSt10filesystem7__cxx114pathE");
std::error_code write_file(const fs::path&, std::string_view) VESH_REAL(
    "_ZN8platform10write_fileERKNSt10filesystem7__cxx114pathESt17basic_string_viewIcSt11char_"
    "traitsIcEE");
std::error_code write_file_durable(const fs::path&, std::string_view) VESH_REAL(
    "_ZN8platform18write_file_durableERKNSt10filesystem7__cxx114pathESt17basic_string_"
    "viewIcSt11char_traitsIcEE");
std::error_code sync_file(const fs::path&)
    VESH_REAL("_ZN8platform9sync_fileERKNSt10filesystem7__cxx114pathE");
std::error_code sync_directory(const fs::path&)
    VESH_REAL("_ZN8platform14sync_directoryERKNSt10filesystem7__cxx114pathE");
std::error_code rename_replace(const fs::path&, const fs::path&)
    VESH_REAL("_ZN8platform14rename_replaceERKNSt10filesystem7__cxx114pathES4_");
std::error_code copy_file_replace(const fs::path&, const fs::path&)
    VESH_REAL("_ZN8platform17copy_file_replaceERKNSt10filesystem7__cxx114pathES4_");
std::error_code truncate_file(const fs::path&)
    VESH_REAL("_ZN8platform13truncate_fileERKNSt10filesystem7__cxx114pathE");
std::error_code remove_file(const fs::path&)
    VESH_REAL("_ZN8platform11remove_fileERKNSt10filesystem7__cxx114pathE");
IoResult<std::uint64_t> file_size(const fs::path&)
    VESH_REAL("_ZN8platform9file_sizeERKNSt10filesystem7__cxx114pathE");
IoResult<std::string> read_regular_file(const fs::path&, std::uint64_t)
    VESH_REAL("_ZN8platform17read_regular_fileERKNSt10filesystem7__cxx114pathEm");
std::error_code write_regular_file(const fs::path&, std::string_view) VESH_REAL(
    "_ZN8platform18write_regular_fileERKNSt10filesystem7__cxx114pathESt17basic_string_"
    "viewIcSt11char_traitsIcEE");
std::error_code rename_no_replace(const fs::path&, const fs::path&)
    VESH_REAL("_ZN8platform17rename_no_replaceERKNSt10filesystem7__cxx114pathES4_");
IoResult<std::uint64_t> regular_file_size(const fs::path&)
    VESH_REAL("_ZN8platform17regular_file_sizeERKNSt10filesystem7__cxx114pathE");
}  // namespace real

namespace wrap {
namespace fs = std::filesystem;
using platform::IoResult;
using test_support::fault_fs::Call;
using test_support::fault_fs::key;
using test_support::fault_fs::read_whole;
using test_support::fault_fs::Session;
// GCC takes such a label on a declaration but not on a definition, which is why each wrapper is
// declared first and then defined.
#define VESH_WRAP(sym) __asm__("__wrap_" sym)

// Uses the generic category, so the injected values compare equal to std::errc conditions such as
// no_space_on_device.
std::error_code err(int e) { return {e, std::generic_category()}; }

bool exists(const fs::path&) VESH_WRAP("_ZN8platform6existsERKNSt10filesystem7__cxx114pathE");
bool exists(const fs::path& p) {
  // There is no way to return an error here, so an injected failure looks to the caller like a
  // missing file.
  if (Session* s = Session::current(p); s != nullptr && s->before(Call::kExists) != 0) return false;
  return real::exists(p);
}

bool is_directory(const fs::path&)
    VESH_WRAP("_ZN8platform12is_directoryERKNSt10filesystem7__cxx114pathE");
bool is_directory(const fs::path& p) {
  if (Session* s = Session::current(p); s != nullptr && s->before(Call::kIsDirectory) != 0) {
    return false;
  }
  return real::is_directory(p);
}

std::error_code create_directories(const fs::path&)
    VESH_WRAP("_ZN8platform18create_directoriesERKNSt10filesystem7__cxx114pathE");
std::error_code create_directories(const fs::path& p) {
  Session* s = Session::current(p);
  if (s == nullptr) return real::create_directories(p);
  if (int e = s->before(Call::kCreateDirectories)) return err(e);
  std::vector<fs::path> made;
  // The missing levels have to be collected before the real call, as afterwards they can't be told
  // from older ones. With /r/a present, creating /r/a/b/c collects c and then b. The walk ends at
  // the root, for which current() gives no session. These checks use std::filesystem directly and
  // so are not counted.
  for (fs::path up = p; Session::current(up) == s && !fs::exists(up); up = up.parent_path()) {
    made.push_back(up);
  }
  std::error_code ec = real::create_directories(p);
  if (s->recording()) {
    for (const fs::path& d : made) {
      // Looks at the disk instead of the returned error, so levels made before a failure part-way
      // are recorded too.
      if (fs::is_directory(d)) s->model().file(d).dir = true;
    }
  }
  return ec;
}

IoResult<std::string> read_file(const fs::path&)
    VESH_WRAP("_ZN8platform9read_fileERKNSt10filesystem7__cxx114pathE");
IoResult<std::string> read_file(const fs::path& p) {
  if (Session* s = Session::current(p)) {
    if (int e = s->before(Call::kReadFile)) return platform::unexpected(err(e));
  }
  return real::read_file(p);
}

// Shared by the three whole-file writes, which differ in the real function, the kind counted and
// whether the data ends up synced.
std::error_code write_any(const fs::path& p, std::string_view data, Call call) {
  Session* s = Session::current(p);
  bool durable = call == Call::kWriteFileDurable;
  auto write = durable                           ? real::write_file_durable
               : call == Call::kWriteRegularFile ? real::write_regular_file
                                                 : real::write_file;
  if (s == nullptr) return write(p, data);
  if (int e = s->before(call)) {
    if (e != ENOSPC) return err(e);
    // Out of space part-way: the file is truncated and holds a part.
    std::string_view part = data.substr(0, data.size() / 2);
    // Uses the plain write for all three kinds and records the half as not durable, even for a
    // durable write: a failed call has synced nothing. Five bytes leave two.
    if (!real::write_file(p, part) && s->recording()) s->model().write(p, part, false);
    return err(e);
  }
  std::error_code ec = write(p, data);
  if (!ec && s->recording()) s->model().write(p, data, durable);
  return ec;
}

std::error_code write_file(const fs::path&, std::string_view) VESH_WRAP(
    "_ZN8platform10write_fileERKNSt10filesystem7__cxx114pathESt17basic_string_viewIcSt11char_"
    "traitsIcEE");
std::error_code write_file(const fs::path& p, std::string_view data) {
  return write_any(p, data, Call::kWriteFile);
}

std::error_code write_file_durable(const fs::path&, std::string_view) VESH_WRAP(
    "_ZN8platform18write_file_durableERKNSt10filesystem7__cxx114pathESt17basic_string_"
    "viewIcSt11char_traitsIcEE");
std::error_code write_file_durable(const fs::path& p, std::string_view data) {
  return write_any(p, data, Call::kWriteFileDurable);
}

std::error_code sync_file(const fs::path&)
    VESH_WRAP("_ZN8platform9sync_fileERKNSt10filesystem7__cxx114pathE");
std::error_code sync_file(const fs::path& p) {
  Session* s = Session::current(p);
  if (s == nullptr) return real::sync_file(p);
  if (int e = s->before(Call::kSyncFile)) return err(e);
  std::error_code ec = real::sync_file(p);
  if (!ec && s->recording()) s->model().sync(p);
  return ec;
}

std::error_code sync_directory(const fs::path&)
    VESH_WRAP("_ZN8platform14sync_directoryERKNSt10filesystem7__cxx114pathE");
std::error_code sync_directory(const fs::path& p) {
  // A session covers only paths strictly below its root, so the lookup uses a name inside the
  // directory. That way a sync of the root itself is counted too.
  Session* s = Session::current(p / "x");
  if (s == nullptr) return real::sync_directory(p);
  if (int e = s->before(Call::kSyncDirectory)) return err(e);
  std::error_code ec = real::sync_directory(p);
  if (!ec && s->recording()) s->model().sync_directory(p);
  return ec;
}

std::error_code rename_any(const fs::path& from, const fs::path& to, bool replace) {
  // The target decides which session counts the call; the source is not looked at.
  Session* s = Session::current(to);
  auto rename = replace ? real::rename_replace : real::rename_no_replace;
  if (s == nullptr) return rename(from, to);
  if (int e = s->before(replace ? Call::kRename : Call::kRenameNoReplace)) return err(e);
  std::error_code ec = rename(from, to);
  if (!ec && s->recording()) {
    auto& entries = s->model().entries;
    // Only the current links move. Until the directory is synced, a power loss brings back the old
    // name with its file, and the target with whatever it durably held before. Between two
    // directories each needs its own sync.
    entries[key(to)].current = entries[key(from)].current;
    entries[key(from)].current.reset();
  }
  return ec;
}

std::error_code rename_replace(const fs::path&, const fs::path&)
    VESH_WRAP("_ZN8platform14rename_replaceERKNSt10filesystem7__cxx114pathES4_");
std::error_code rename_replace(const fs::path& from, const fs::path& to) {
  return rename_any(from, to, true);
}

std::error_code rename_no_replace(const fs::path&, const fs::path&)
    VESH_WRAP("_ZN8platform17rename_no_replaceERKNSt10filesystem7__cxx114pathES4_");
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  return rename_any(from, to, false);
}

std::error_code write_regular_file(const fs::path&, std::string_view) VESH_WRAP(
    "_ZN8platform18write_regular_fileERKNSt10filesystem7__cxx114pathESt17basic_string_"
    "viewIcSt11char_traitsIcEE");
std::error_code write_regular_file(const fs::path& p, std::string_view data) {
  return write_any(p, data, Call::kWriteRegularFile);
}

IoResult<std::string> read_regular_file(const fs::path&, std::uint64_t)
    VESH_WRAP("_ZN8platform17read_regular_fileERKNSt10filesystem7__cxx114pathEm");
IoResult<std::string> read_regular_file(const fs::path& p, std::uint64_t max_bytes) {
  if (Session* s = Session::current(p)) {
    if (int e = s->before(Call::kReadRegularFile)) return platform::unexpected(err(e));
  }
  return real::read_regular_file(p, max_bytes);
}

IoResult<std::uint64_t> regular_file_size(const fs::path&)
    VESH_WRAP("_ZN8platform17regular_file_sizeERKNSt10filesystem7__cxx114pathE");
IoResult<std::uint64_t> regular_file_size(const fs::path& p) {
  if (Session* s = Session::current(p)) {
    if (int e = s->before(Call::kRegularFileSize)) return platform::unexpected(err(e));
  }
  return real::regular_file_size(p);
}

std::error_code copy_file_replace(const fs::path&, const fs::path&)
    VESH_WRAP("_ZN8platform17copy_file_replaceERKNSt10filesystem7__cxx114pathES4_");
std::error_code copy_file_replace(const fs::path& from, const fs::path& to) {
  Session* s = Session::current(to);
  if (s == nullptr) return real::copy_file_replace(from, to);
  if (int e = s->before(Call::kCopy)) {
    if (e != ENOSPC) return err(e);
    // Read directly, so fetching the source does not add to the count of calls.
    std::string content = read_whole(from);
    std::string_view part = std::string_view(content).substr(0, content.size() / 2);
    if (!real::write_file(to, part) && s->recording()) s->model().write(to, part, false);
    return err(e);
  }
  std::error_code ec = real::copy_file_replace(from, to);
  // Records what the target really holds after the copy, as a truncation and a write still
  // pending, so the copy needs a sync_file to survive.
  if (!ec && s->recording()) s->model().write(to, read_whole(to), false);
  return ec;
}

std::error_code truncate_file(const fs::path&)
    VESH_WRAP("_ZN8platform13truncate_fileERKNSt10filesystem7__cxx114pathE");
std::error_code truncate_file(const fs::path& p) {
  Session* s = Session::current(p);
  if (s == nullptr) return real::truncate_file(p);
  if (int e = s->before(Call::kTruncate)) return err(e);
  std::error_code ec = real::truncate_file(p);
  if (!ec && s->recording()) {
    auto& n = s->model().file(p);
    // The durable contents stay, so until the next sync a power loss may bring the old data back.
    n.current.clear();
    n.pending.emplace_back(-1, std::string());
  }
  return ec;
}

std::error_code remove_file(const fs::path&)
    VESH_WRAP("_ZN8platform11remove_fileERKNSt10filesystem7__cxx114pathE");
std::error_code remove_file(const fs::path& p) {
  Session* s = Session::current(p);
  if (s == nullptr) return real::remove_file(p);
  if (int e = s->before(Call::kRemove)) return err(e);
  std::error_code ec = real::remove_file(p);
  // The durable link stays, so the file may come back after a power loss until its directory is
  // synced.
  if (!ec && s->recording()) s->model().entries[key(p)].current.reset();
  return ec;
}

IoResult<std::uint64_t> file_size(const fs::path&)
    VESH_WRAP("_ZN8platform9file_sizeERKNSt10filesystem7__cxx114pathE");
IoResult<std::uint64_t> file_size(const fs::path& p) {
  if (Session* s = Session::current(p)) {
    if (int e = s->before(Call::kFileSize)) return platform::unexpected(err(e));
  }
  return real::file_size(p);
}

}  // namespace wrap
