// A VFS for tests: wraps the process's default VFS and counts the disk syncs
// that SQLite asks for, per directory tree, so that a test can tell how many
// syncs an operation costs while other tests run beside it.
//
// Counted: every sync of a file (xSync), and every directory sync the
// wrapped VFS makes of its own accord. SQLite's POSIX VFS syncs a file's
// directory at the first sync of a rollback journal or write-ahead log
// opened with creation, and when a delete asks for it; Windows has no
// directory syncs. Keeps one process-wide list of the live counters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace test_support {

struct SyncCount {
  std::uint64_t file_syncs = 0;
  std::uint64_t directory_syncs = 0;
  std::uint64_t total() const { return file_syncs + directory_syncs; }
};

// Makes the counting VFS the process's default, wrapping the default of the
// moment. Call it before any connection opens (a library that registers a
// VFS of its own over the default at its first connection then wraps this
// one). Later calls do nothing.
void install_counting_vfs();

// Counts the syncs of every file opened, while it lives, under `tree`. Counters
// may overlap: a sync counts for every counter whose tree holds the file.
class SyncCounter {
 public:
  explicit SyncCounter(const std::filesystem::path& tree);
  ~SyncCounter();
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;

  SyncCount count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace test_support
