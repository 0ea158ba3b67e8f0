// A fault-injecting SQLite VFS for tests, registered over the system's
// default VFS under the name "fault" and made the default itself, so that
// every connection the library opens goes through it without the library
// knowing.
//
// Calls on files below the root of a live Session are counted and can be
// made to fail; calls on any other file pass straight through. A Session can
// also record every write, truncation, sync and deletion of its files in the
// disk model (support/disk_model.h) and "stop the machine" before a chosen
// one: what the files would hold after a power loss at that instant is then
// a CrashImage, which restores, for a seed, one of the states the disk may
// have been left in.
//
// The VFS itself keeps only the list of live sessions (under a mutex); each
// Session belongs to the thread that uses its files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "support/disk_model.h"
#include "support/fault.h"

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

// A write fails as a full disk (SQLITE_FULL) or as an I/O error
// (SQLITE_IOERR_WRITE).
using test_support::Fault;
using test_support::Trigger;
using disk::CrashImage;

// Makes "fault" SQLite's default VFS, wrapping the default found at the first
// call. Call before any connection is opened; later calls do nothing.
void install();

// SQLite's sleeps through this VFS on the calling thread while one lives
// (its busy handler's, between attempts at a lock another connection
// holds): each is counted and added up, and returns at once instead of
// sleeping. So a test tells how long an operation would have waited for
// locks (the busy handler's sleeps add up to exactly the busy timeout when
// it gives up) without waiting. Sleeps on other threads are left alone.
class CountedSleeps {
 public:
  CountedSleeps();
  ~CountedSleeps();
  CountedSleeps(const CountedSleeps&) = delete;
  CountedSleeps& operator=(const CountedSleeps&) = delete;
  std::uint64_t count() const { return count_; }
  std::uint64_t microseconds() const { return microseconds_; }
  // For the VFS: one sleep of `us` microseconds.
  void note(int us) {
    ++count_;
    microseconds_ += static_cast<std::uint64_t>(us);
  }

 private:
  CountedSleeps* outer_;
  std::uint64_t count_ = 0;
  std::uint64_t microseconds_ = 0;
};

// The disk syncs of a session: every sync of a file, and every directory sync
// the system's VFS adds of its own accord.
struct SyncCount {
  std::uint64_t file_syncs = 0;
  std::uint64_t directory_syncs = 0;
  std::uint64_t total() const { return file_syncs + directory_syncs; }
};

// The session of this layer (see test_support::Session). Registers itself
// with the VFS when constructed and leaves it when destroyed. A file belongs
// to the latest live session whose root holds it when it is opened.
class Session : public test_support::Session<Call> {
 public:
  explicit Session(std::filesystem::path root);
  ~Session();

  // The first call counted from now on is number 1.
  void reset_counts();
  // Counts from 1 again (each kind too) and arms `fault`.
  void arm(Fault fault);

  using Trigger<Call>::calls;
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

  // Power loss (start_recording, crash_before, stop): the "-shm" index is
  // never durable; with crash_before(k) every open fails too.

  // For the VFS: whether the call fails, and with what (0: it goes ahead).
  int before(Call call, int error);
  bool real_syncs() const { return real_syncs_; }

 private:
  std::array<std::uint64_t, kCallKinds> counts_{};
  std::function<void()> cut_in_;
  std::function<void()> cut_in_before_;
  std::uint64_t cut_in_at_ = 0;
  std::uint64_t database_writes_ = 0;
  std::uint64_t directory_syncs_ = 0;
  bool real_syncs_ = false;
};

}  // namespace test_support::fault_vfs
