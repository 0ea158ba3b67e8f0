// Change notification for one directory: a watch armed on a directory
// reports the entries that are created, written, closed after writing,
// removed or renamed in it, and the directory's own removal, so that a
// caller can sleep until something changes instead of looking again on a
// timer. inotify on Linux, ReadDirectoryChangesW on Windows.
//
// A watch is an object the caller owns and destroys; nothing is kept after
// it is gone, and no thread is started. One watch belongs to one thread.
// Changes made after open() returns are reported by the next wait(); those
// made before it are not, so a caller arms first and then looks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vesh/platform/platform.h"

namespace vesh::platform {

struct DirectoryChange {
  enum class Kind {
    kAdded,     // created, or renamed into the directory
    kRemoved,   // deleted, or renamed out of it
    kWritten,   // data or size changed
    kClosed,    // closed after being opened for writing (Linux only)
  };
  Kind kind = Kind::kWritten;
  std::string name;  // the entry's name within the directory, UTF-8
};

// What one wait saw. `overflowed`: changes were lost (the system's queue
// ran over, or it could not name them), so anything may have changed.
// `gone`: the directory itself was removed or renamed; the watch reports
// nothing more.
struct DirectoryChanges {
  bool timed_out = false;
  bool overflowed = false;
  bool gone = false;
  std::vector<DirectoryChange> changes;
};

class DirectoryWatch {
 public:
  // Arms a watch on the directory `dir`. Fails with the system's error when
  // `dir` is not a directory or the system gives no notification there (a
  // watch limit reached, a file system without notification).
  static IoResult<DirectoryWatch> open(const fs::path& dir);

  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();

  // Blocks until at least one change is reported or `timeout_ms` (0 or
  // more) has passed, then gives every change reported so far. Sleeps in
  // the system while it waits: no time slices are spent polling.
  IoResult<DirectoryChanges> wait(std::int64_t timeout_ms);

  struct Impl;

 private:
  // Takes ownership of `impl`.
  explicit DirectoryWatch(Impl* impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesh::platform
