// Takes the place of the C library's fsync and fdatasync for the whole
// process of the test program that links it (before the C library, so that
// every call, from the library, SQLite or the C++ runtime, comes here), as a
// preloaded library would: each call is counted against the file's path, and
// one chosen call can fail without syncing. Likewise for the lock calls
// (fcntl F_SETLK) on SQLite's "-shm" index files: counted, and one can fail
// with EIO. Linux only: the path of a descriptor is read from /proc/self/fd.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "support/sync_calls.h"

namespace {

struct State {
  std::mutex mu;
  std::map<std::string, unsigned> counts;  // path -> sync calls
  std::string fail_prefix;
  bool fail_exact = false;  // the path itself, not those it begins
  unsigned fail_nth = 0;  // 0: none
  unsigned seen = 0;      // calls on files under fail_prefix since it was set
  int fail_errno = 0;
  unsigned index_locks = 0;      // lock calls on index files since the last reset
  unsigned index_fail_nth = 0;   // 0: none
};

State& state() {
  static State* s = new State;  // never destroyed: syncs may run during exit
  return *s;
}

std::string path_of(int fd) {
  char link[64];
  char buf[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Counts the call; true when it is the one to fail.
bool note(int fd) {
  std::string path = path_of(fd);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.counts[path];
  if (s.fail_nth == 0) return false;
  if (s.fail_exact ? path != s.fail_prefix : !starts_with(path, s.fail_prefix)) return false;
  return ++s.seen == s.fail_nth;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Counts a lock call on an index file; true when it is the one to fail.
bool note_lock(int fd, int cmd) {
  if (cmd != F_SETLK && cmd != F_SETLKW) return false;
  std::string path = path_of(fd);
  if (path.size() < 4 || path.compare(path.size() - 4, 4, "-shm") != 0) return false;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return ++s.index_locks == s.index_fail_nth;
}

using Fcntl = int (*)(int, int, ...);

int locking(Fcntl next, int fd, int cmd, void* arg) {
  if (note_lock(fd, cmd)) {
    errno = EIO;
    return -1;
  }
  return next(fd, cmd, arg);
}

}  // namespace

extern "C" {

int fsync(int fd) {
  static auto next = real<int (*)(int)>("fsync");
  if (note(fd)) {
    errno = state().fail_errno;
    return -1;
  }
  return next(fd);
}

int fdatasync(int fd) {
  static auto next = real<int (*)(int)>("fdatasync");
  if (note(fd)) {
    errno = state().fail_errno;
    return -1;
  }
  return next(fd);
}

// Both names: the C library's headers call one or the other.
int fcntl(int fd, int cmd, ...) {
  static auto next = real<Fcntl>("fcntl");
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return locking(next, fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  static auto next = real<Fcntl>("fcntl64");
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return locking(next, fd, cmd, arg);
}

unsigned sync_calls_index_locks() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.index_locks;
}

void sync_calls_fail_index_lock(unsigned nth) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.index_locks = 0;
  s.index_fail_nth = nth;
}

void sync_calls_reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.counts.clear();
  s.index_locks = 0;
  s.index_fail_nth = 0;
  s.fail_prefix.clear();
  s.fail_nth = 0;
  s.seen = 0;
}

unsigned sync_calls_count(const char* prefix) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  unsigned n = 0;
  for (const auto& [path, count] : s.counts) {
    if (starts_with(path, prefix)) n += count;
  }
  return n;
}

void sync_calls_fail(const char* prefix, int exact, unsigned nth, int error) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fail_prefix = prefix;
  s.fail_exact = exact != 0;
  s.fail_nth = nth;
  s.seen = 0;
  s.fail_errno = error;
}

}  // extern "C"
