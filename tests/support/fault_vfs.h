// A fault-injecting SQLite VFS for tests, registered over the system's
// default VFS under the name "fault" and made the default itself, so that
// every connection the library opens goes through it without the library
// knowing.
//
// Calls on files below the root of a live Session are counted and can be
// made to fail; calls on any other file pass straight through. A Session can
// also record every write, truncation, sync and deletion of its files and
// "stop the machine" before a chosen one: what the files would hold after a
// power loss at that instant is then a CrashImage, which restores, for a
// seed, one of the states the disk may have been left in.
//
// The VFS itself keeps only the list of live sessions (under a mutex); each
// Session belongs to the thread that uses its files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace test_support::fault_vfs {

// The calls that are counted and can fail, with the error a real system
// gives for each (see fault_vfs.cpp).
enum class Call {
  kOpen,
  kRead,
  kWrite,
  kTruncate,
  kSync,
  kFileSize,
  kLock,
  kUnlock,
  kCheckReservedLock,
  kShmMap,
  kShmLock,
  kDelete,
  kAccess,
};
inline constexpr std::size_t kCallKinds = 13;
std::string_view call_name(Call call);

// The failure to inject: the `at`-th counted call (1-based) fails, and with
// `from_then_on` every later one too. A write fails as a full disk
// (SQLITE_FULL) or as an I/O error (SQLITE_IOERR_WRITE).
struct Fault {
  std::uint64_t at = 0;
  bool from_then_on = false;
  bool write_disk_full = true;
};

// Makes "fault" SQLite's default VFS, wrapping the default found at the first
// call. Call before any connection is opened; later calls do nothing.
void install();

struct CrashImage;

// The disk syncs of a session: every sync of a file, and every directory sync
// the system's VFS adds of its own accord.
struct SyncCount {
  std::uint64_t file_syncs = 0;
  std::uint64_t directory_syncs = 0;
  std::uint64_t total() const { return file_syncs + directory_syncs; }
};

// Counting, failing and recording for the files below `root`. Registers itself
// with the VFS when constructed and leaves it when destroyed. A file belongs
// to the latest live session whose root holds it when it is opened.
class Session {
 public:
  explicit Session(std::filesystem::path root);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The first call counted from now on is number 1.
  void reset_counts();
  void arm(Fault fault);
  void disarm();
  // Whether the armed fault has failed a call.
  bool fault_fired() const { return fired_; }
  // The kind of the call that failed first.
  Call fired_call() const { return fired_call_; }
  // While recording: the state changes before the fault fired (the failed
  // call among them when it is one), so that a crash point after the fault
  // is state_changes_at_fault() + 1 or later.
  std::uint64_t state_changes_at_fault() const { return changes_at_fault_; }

  std::uint64_t calls() const { return total_; }
  // Directory syncs the system's VFS makes (at the first sync of a journal or
  // log opened with creation, and at a deletion that asks for one), not reset:
  // beside calls(Call::kSync), the disk syncs of the session.
  std::uint64_t directory_syncs() const { return directory_syncs_; }
  // Since the session began (file syncs: since the counts were last reset).
  SyncCount syncs() const { return {calls(Call::kSync), directory_syncs_}; }
  void note_directory_sync() { ++directory_syncs_; }
  // Writes into main database files (in WAL mode: checkpoints), not reset.
  std::uint64_t database_writes() const { return database_writes_; }
  void note_database_write() { ++database_writes_; }
  std::uint64_t calls(Call call) const { return counts_[static_cast<std::size_t>(call)]; }

  // Runs `cut_in` once, as soon as a connection releases the write lock of a
  // log after the fault has fired, so that another connection (on this
  // thread) can write between a failed commit and what follows it.
  void cut_in_after_fault(std::function<void()> cut_in) { cut_in_ = std::move(cut_in); }
  // For the VFS: a connection has released the log's write lock.
  void write_lock_released();
  // Runs `cut_in` once, just before the `n`-th counted call (1-based, counted
  // from the last reset_counts or arm), so that another connection can take
  // or give up a lock at that exact point of an operation.
  void cut_in_before(std::uint64_t n, std::function<void()> cut_in) {
    cut_in_at_ = n;
    cut_in_before_ = std::move(cut_in);
  }

  // Real syncs are skipped unless asked for: the model below tells what is
  // durable, and the counts are the same either way.
  void set_real_syncs(bool on) { real_syncs_ = on; }

  // Power loss. start_recording takes every regular file below the root as
  // durable (the "-shm" index excepted) and records from then on; with
  // crash_before(k) the k-th write, truncation, sync or deletion (1-based)
  // and every one after it fail, as does every open, and nothing more reaches
  // the disk. state_changes() counts those calls since start_recording.
  void start_recording();
  void crash_before(std::uint64_t k) { crash_at_ = k; }
  bool crashed() const { return crashed_; }
  std::uint64_t state_changes() const { return changes_; }
  // What the disk holds now, as far as it is durable; recording stops.
  CrashImage stop();

  // For the VFS: whether the call fails, and with what (0: it goes ahead).
  int before(Call call, int error);
  bool is_crash_mode() const { return recording_ && crash_at_ != 0; }
  struct Impl;
  Impl& impl() { return *impl_; }
  const std::filesystem::path& root() const { return root_; }
  bool real_syncs() const { return real_syncs_; }
  bool recording() const { return recording_; }

 private:
  std::filesystem::path root_;
  std::array<std::uint64_t, kCallKinds> counts_{};
  std::function<void()> cut_in_;
  std::function<void()> cut_in_before_;
  std::uint64_t cut_in_at_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t database_writes_ = 0;
  std::uint64_t directory_syncs_ = 0;
  Fault fault_;
  bool armed_ = false;
  bool fired_ = false;
  Call fired_call_ = Call::kOpen;
  bool real_syncs_ = false;
  bool recording_ = false;
  bool crashed_ = false;
  std::uint64_t crash_at_ = 0;
  std::uint64_t changes_ = 0;
  std::uint64_t changes_at_fault_ = 0;
  std::unique_ptr<Impl> impl_;
};

// The files of a session at a power loss: for each path whose directory
// entry is durable, the contents as of its last sync plus the writes and
// truncations since, each of which may or may not have reached the disk.
struct CrashImage {
  struct Change {
    bool truncate = false;
    std::int64_t offset = 0;  // a write's offset, or a truncation's new size
    std::string data;
  };
  struct File {
    std::string durable;
    std::vector<Change> pending;
  };
  std::filesystem::path root;
  std::map<std::string, File> files;  // full paths; absent: the entry is not durable
  std::vector<std::string> gone;      // paths that existed at some time and are not durable

  // Replaces the files below the root with one state the disk may hold: of
  // every pending write each 512-byte sector, and each pending truncation,
  // kept or lost as the seed decides (seed 0 loses every one, seed 1 keeps
  // every one). Every other file below the root goes, the "-shm" index among
  // them, as its contents are memory that a restart loses.
  void restore(std::uint64_t seed) const;
  // The number of pending writes and truncations over all files.
  std::size_t pending() const;
};

}  // namespace test_support::fault_vfs
