// The platform layer on Linux and other POSIX systems.
#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "vesh/platform/platform.h"
#include "vesh/platform/console.h"
#include "vesh/platform/crash.h"
#include "vesh/platform/thread.h"
#include "platform/probes.h"
#include "platform/platform_internal.h"
#include "vesh/platform/utf8.h"

namespace vesh::platform {
namespace {

// Carries out the platform layer's work with files, environment, clocks, threads and standard
// streams through POSIX calls, and hands failures back as error codes made from errno. The writing
// functions in native meet in write_fd_file(), which combines write_all() with optional checks and
// flushing. One mutex, returned here, covers the environment functions and the local-time
// conversions, because the C library reads TZ from the same environment. Standard output has a
// state of its own: g_stdout_copy links divert_stdout(), restore_stdout() and the functions that
// report to the original output.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

// Reads errno, so it has to run straight after the failed call; a close() in between could replace
// the value.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes all of `data` to `fd`; the error of the first failed write.
std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write() may take fewer bytes than it was offered, so the loop goes on with whatever remains.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The error for a file type that is not a regular file, or none.
std::error_code regular_or_error(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return std::make_error_code(std::errc::is_a_directory);
  return std::make_error_code(std::errc::invalid_argument);
}

// Checks that the open `fd` is a regular file and makes it blocking again:
// O_NONBLOCK is there only so that opening a FIFO or a device does not wait.
std::error_code settle_regular(int fd, struct stat* st) {
  // The caller keeps ownership of fd and closes it on failure; on success st holds the size and
  // type of the file that is really open.
  if (::fstat(fd, st) != 0) return last_error();
  if (std::error_code ec = regular_or_error(st->st_mode)) return ec;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error();
  return {};
}

// Opens `p` for writing with `flags` beside O_WRONLY. A file that exists
// keeps its mode; one made here is its owner's alone, 0600 whatever the
// umask (which could also take away the owner's own bits). -1 and errno as
// open gives them.
int open_for_writing(const fs::path& p, int flags) {
  flags |= O_WRONLY | O_CLOEXEC;
  int fd = ::open(p.c_str(), flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = ::open(p.c_str(), flags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    // A file system without modes refuses this; the file is written all the same.
    (void)::fchmod(fd, 0600);
    return fd;
  }
  if (errno != EEXIST) return -1;
  // Made by another meanwhile, or a symbolic link to nothing yet (which
  // O_EXCL refuses to follow): opened, or made through the link, as it is.
  return ::open(p.c_str(), flags | O_CREAT, 0600);
}

std::error_code write_fd_file(const fs::path& p, std::string_view data, bool durable,
                              bool regular_only = false) {
  int flags = O_TRUNC;
  if (regular_only) {
    // A first look spares a FIFO with a reader even the open; the check on
    // the open handle below is the one that holds.
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (std::error_code ec = regular_or_error(st.st_mode)) return ec;
    }
    // Opening a FIFO for writing without O_NONBLOCK waits for a reader.
    flags |= O_NONBLOCK | O_NOCTTY;
  }
  int fd = open_for_writing(p, flags);
  if (fd < 0) return last_error();
  if (regular_only) {
    struct stat st;
    if (std::error_code ec = settle_regular(fd, &st)) {
      ::close(fd);
      return ec;
    }
  }
  std::error_code ec = write_all(fd, data);
  if (!ec && durable && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// ---- Process environment -------------------------------------------------

EnvValue env_get(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* raw = ::getenv(key.c_str());
  if (raw == nullptr) return {};
  // The pointer from getenv() leads into the environment itself, which a later setenv() may
  // change, so the text is copied while the lock is still held.
  std::string value(raw);
  if (!is_valid_utf8(value)) return {EnvValue::State::kNotText, {}};
  return {EnvValue::State::kText, std::move(value)};
}

void env_set(std::string_view name, std::string_view value) {
  std::string key(name), val(value);
  std::lock_guard lock(env_mutex());
  ::setenv(key.c_str(), val.c_str(), 1);
}

void env_remove(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
}

// fn runs with the mutex held, and std::mutex is not recursive, so fn must not call env_get(),
// env_set(), env_remove() or this function again.
void with_env_lock(const std::function<void()>& fn) {
  std::lock_guard lock(env_mutex());
  fn();
}

// ---- Paths and files -----------------------------------------------------

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }
std::string path_to_utf8(const fs::path& p) { return p.string(); }
char preferred_separator() { return '/'; }

bool is_path_separator(char c) { return c == '/'; }

bool names_a_device(std::string_view) { return false; }

bool uses_xdg_data_home() { return true; }

const std::error_category& system_error_category() { return std::generic_category(); }

// The file functions of vesh/platform/file_ops.inc, as the system does them
// (platform_internal.h).
namespace native {

// stat() follows links, so a link whose target is missing counts as not existing, as does a path
// that cannot be examined.
bool exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool is_directory(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads until the end of the file instead of trusting a reported size; process_arguments() relies
// on this, since files under /proc report a size of zero.
IoResult<std::string> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(last_error());
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is saved before close(), which may overwrite errno.
      std::error_code ec = last_error();
      ::close(fd);
      return unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

IoResult<std::string> read_regular_file(const fs::path& p, std::uint64_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return unexpected(last_error());
  auto fail = [fd](std::error_code ec) {
    ::close(fd);
    return unexpected(ec);
  };
  struct stat st;
  if (std::error_code ec = settle_regular(fd, &st)) return fail(ec);
  const auto too_large = std::make_error_code(std::errc::file_too_large);
  // Checked before the reserve below, so a huge file is refused without memory being set aside for
  // it.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(too_large);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  // The file may have grown since fstat: never take more than one byte past
  // the bound, which is enough to tell that it is too large.
  for (;;) {
    std::size_t want = sizeof buf;
    // out never exceeds max_bytes at this point, so the subtraction cannot wrap. With a bound of
    // 10 and 8 bytes held, left is 2 and 3 bytes are asked for; receiving the third proves the
    // file too large. The one is added only when left is below the buffer size, so it cannot
    // overflow even for the largest bound.
    if (std::uint64_t left = max_bytes - out.size(); left < want) want = left + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return fail(too_large);
  }
  ::close(fd);
  return out;
}

std::error_code create_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? std::error_code() : last_error();
  (void)::fchmod(fd, 0600);  // as in open_for_writing
  if (::close(fd) != 0) return last_error();
  return {};
}

std::error_code write_file(const fs::path& p, std::string_view data) {
  return write_fd_file(p, data, false);
}

std::error_code write_regular_file(const fs::path& p, std::string_view data) {
  return write_fd_file(p, data, false, true);
}

std::error_code write_file_durable(const fs::path& p, std::string_view data) {
  return write_fd_file(p, data, true);
}

std::error_code sync_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

// Flushing a file does not ensure that its directory entry has reached the disk, so a new or
// renamed file needs this as well. An empty path, which is what the parent of a bare file name
// gives, means the current directory.
std::error_code sync_directory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = last_error();
  ::close(fd);
  return ec;
}

// rename() replaces the target in one step, so another process opening it finds either the old
// file or the new one. It fails when the two paths lie on different file systems.
std::error_code rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

// Both ways leave it to the system to refuse an existing target, so no separate check can be
// overtaken by another process. In the fallback the file has both names for a moment, between
// link() and unlink().
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Not every file system takes the flag; a link refuses an existing target too.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
#endif
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  (void)::unlink(from.c_str());
  return {};
}

std::error_code copy_file_replace(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return last_error();
  struct stat from_st, to_st;
  std::error_code ec = settle_regular(in, &from_st);
  int out = ec ? -1 : open_for_writing(to, O_NONBLOCK | O_NOCTTY);
  if (!ec && out < 0) ec = last_error();
  if (!ec) ec = settle_regular(out, &to_st);
  // Truncating the target would empty the source when both are one file.
  if (!ec && from_st.st_dev == to_st.st_dev && from_st.st_ino == to_st.st_ino)
    ec = std::make_error_code(std::errc::file_exists);
  if (!ec && ::ftruncate(out, 0) != 0) ec = last_error();
  char buf[65536];
  while (!ec) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ec = last_error();
    if (n <= 0) break;
    ec = write_all(out, std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(in);
  if (out >= 0 && ::close(out) != 0 && !ec) ec = last_error();
  return ec;
}

std::error_code truncate_file(const fs::path& p) {
  if (::truncate(p.c_str(), 0) != 0) return last_error();
  return {};
}

std::error_code remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0) return last_error();
  return {};
}

IoResult<std::uint64_t> file_size(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<std::uint64_t> regular_file_size(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return unexpected(last_error());
  if (std::error_code ec = regular_or_error(st.st_mode)) return unexpected(ec);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace native

IoResult<FileIdentity> file_identity(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return unexpected(last_error());
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

IoResult<fs::path> canonical(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::canonical(p, ec);
  if (ec) return unexpected(ec);
  return out;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Gives the birth time where the file system records one and otherwise the time of last
// modification, so the answer may move with later writes. file_birth_time() returns nothing
// instead of such a substitute.
std::optional<WallTime> file_created(const fs::path& p) {
#ifdef STATX_BTIME
  struct statx sx;
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    // statx() can succeed without supplying every field asked for; stx_mask tells which ones were
    // filled in.
    if (sx.stx_mask & STATX_BTIME) {
      return WallTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    }
    if (sx.stx_mask & STATX_MTIME) {
      return WallTime{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    }
    return std::nullopt;
  }
  // Only a kernel without statx() leads on to stat(); any other error concerns the path itself.
  if (errno != ENOSYS) return std::nullopt;
#endif
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return WallTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

std::optional<WallTime> file_birth_time(const fs::path& p) {
#ifdef STATX_BTIME
  struct statx sx;
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    return WallTime{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  }
#else
  (void)p;
#endif
  return std::nullopt;
}

// ---- Clocks --------------------------------------------------------------

WallTime wall_now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec)};
}

// The starting point of this clock is arbitrary, so only the difference between two readings has a
// meaning.
std::int64_t monotonic_now_ns() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// localtime_r reads TZ from the environment, so it runs under the lock.
std::int64_t local_utc_offset(std::int64_t at_epoch_secs) {
  time_t t = static_cast<time_t>(at_epoch_secs);
  struct tm tm{};
  with_env_lock([&] { ::localtime_r(&t, &tm); });
  // Seconds east of UTC, so a zone one hour ahead gives 3600 and one five hours behind gives
  // -18000.
  return tm.tm_gmtoff;
}

std::string format_local_time(std::int64_t at_epoch_secs, const char* pattern) {
  time_t t = static_cast<time_t>(at_epoch_secs);
  struct tm tm{};
  with_env_lock([&] { ::localtime_r(&t, &tm); });
  char buf[256];
  // strftime() returns 0 when the result does not fit, and the buffer is then unspecified;
  // building the string from n gives an empty text in that case.
  std::size_t n = ::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// ---- Process, threads, console -------------------------------------------

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

IoResult<std::vector<std::string>> list_directory(const fs::path& dir) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return unexpected(last_error());
  std::vector<std::string> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
    // readdir() returns null both at the end and on failure, and only errno tells them apart. It
    // is cleared before each call so that a value left by something else is not taken for a read
    // error.
    errno = 0;
  }
  std::error_code ec = errno != 0 ? last_error() : std::error_code();
  ::closedir(d);
  if (ec) return unexpected(ec);
  return out;
}

IoResult<std::string> read_stdin() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(last_error());
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool process_exists(std::uint32_t pid) {
  // kill() gives zero and negative numbers a different meaning, namely process groups, so an id
  // that is 0 or would turn negative in pid_t is turned away first.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 delivers nothing and only checks the target. A refusal such as EPERM still shows that
  // the process exists; ESRCH alone means that it does not.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

fs::path temp_dir() {
  // env_text() yields nothing for a value that is not valid UTF-8, so such a TMPDIR is treated
  // like an unset one.
  std::optional<std::string> tmp = env_text("TMPDIR");
  if (tmp && !tmp->empty()) return fs::path(*tmp);
  return fs::path("/tmp");
}

unsigned processor_count() {
  cpu_set_t set;
  // Counts the processors this process may run on, not those of the machine: bound to 2 out of 16,
  // it gives 2. The call can fail where the machine has more processors than cpu_set_t can hold,
  // hence the fallback.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The kernel's thread id is distinct among all live threads of the system, whereas pthread_self()
// has meaning only within one process.
std::uint64_t current_thread_id() {
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

void set_thread_name(std::string_view name) {
  // Linux keeps 15 bytes and the terminating NUL.
  std::string shortened(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

// The new thread receives this object's address, so it must stay alive until body returns; the
// join in Thread's destructor sees to that. joinable stays false when body was run in the
// constructor, and becomes false again after a join.
struct Thread::Impl {
  std::function<void()> body;
  pthread_t handle{};
  bool joinable = false;
};

namespace {
void* thread_start(void* arg) {
  static_cast<Thread::Impl*>(arg)->body();
  return nullptr;
}
}  // namespace

// If no thread can be started, body runs to its end before the constructor returns, so a body that
// waits for something its creator does afterwards would block for good in that case.
Thread::Thread(std::function<void()> body, std::size_t stack_size)
    : impl_(std::make_unique<Impl>()) {
  impl_->body = std::move(body);
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  if (stack_size > 0) {
    // pthread_attr_setstacksize() rejects sizes under the minimum, so smaller requests are raised
    // to it; a stack_size of 0 keeps the system's default.
    std::size_t floor = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    ::pthread_attr_setstacksize(&attr, stack_size < floor ? floor : stack_size);
  }
  if (::pthread_create(&impl_->handle, &attr, thread_start, impl_.get()) == 0) {
    impl_->joinable = true;
  } else {
    impl_->body();  // no thread to be had: run it here rather than not at all
  }
  ::pthread_attr_destroy(&attr);
}

Thread::~Thread() { join(); }

void Thread::join() {
  // Joining the same pthread twice is undefined, so the flag makes a repeated call harmless, such
  // as the destructor's after an explicit join().
  if (impl_ && impl_->joinable) {
    ::pthread_join(impl_->handle, nullptr);
    impl_->joinable = false;
  }
}

// Returns 0 when the size cannot be found out.
std::size_t current_thread_stack_size() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  if (::pthread_attr_getstacksize(&attr, &size) != 0) size = 0;
  ::pthread_attr_destroy(&attr);
  return size;
}

std::optional<std::size_t> open_handle_count() {
  // Each entry of the directory is one open descriptor, the listing's own
  // among them (the same on every call).
  IoResult<std::vector<std::string>> fds = list_directory("/proc/self/fd");
  if (!fds) return std::nullopt;
  return fds->size();
}

namespace {
// The copy of the original standard output while it is diverted, else -1.
std::atomic<int> g_stdout_copy{-1};

// Gives the descriptor that leads to the original standard output, whether or not it is diverted
// at the moment.
int report_fd() {
  int copy = g_stdout_copy.load();
  return copy >= 0 ? copy : STDOUT_FILENO;
}
}  // namespace

bool stdout_is_terminal() { return ::isatty(report_fd()) == 1; }

// Writes to whatever descriptor 1 refers to, which is standard error while output is diverted;
// write_original_stdout() still reaches the original then.
std::error_code write_stdout(std::string_view bytes) {
  ignore_sigpipe();
  return write_all(STDOUT_FILENO, bytes);
}

std::error_code write_original_stdout(std::string_view bytes) {
  ignore_sigpipe();
  return write_all(report_fd(), bytes);
}

void crash_write_report(const char* text, std::size_t size) {
  (void)write_all(report_fd(), std::string_view(text, size));
}

bool divert_stdout() {
  // A second diversion is refused, since it would save standard error as if it were the original
  // output.
  if (g_stdout_copy.load() >= 0) return false;
  // Text still buffered by the C runtime was written before the diversion, so it is sent out while
  // descriptor 1 still points to the original.
  std::fflush(stdout);
  // Asking for 3 or higher keeps the copy off descriptors 0 to 2 even if one of them is closed,
  // and the close-on-exec flag keeps it from programs started later.
  int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return false;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(copy);
    return false;
  }
  g_stdout_copy.store(copy);
  return true;
}

void restore_stdout() {
  int copy = g_stdout_copy.load();
  if (copy < 0) return;
  // What the C runtime still holds was written while diverted: it goes where
  // descriptor 1 points now.
  std::fflush(stdout);
  ::dup2(copy, STDOUT_FILENO);
  // The copy is withdrawn before it is closed, so that report_fd() does not go on handing out a
  // closed descriptor number.
  g_stdout_copy.store(-1);
  ::close(copy);
}

std::error_code append_file(const fs::path& p, std::string_view data) {
  int fd = open_for_writing(p, O_APPEND);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, data);
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

std::error_code write_stderr(std::string_view bytes) {
  ignore_sigpipe();
  return write_all(STDERR_FILENO, bytes);
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
  IoResult<std::string> cmdline = native::read_file("/proc/self/cmdline");
  if (!cmdline) return args;
  std::string_view rest = *cmdline;
  // The kernel ends each argument with a NUL, so the arguments a, an empty one and b arrive as
  // "a\0\0b\0" and give three entries. A last piece without its NUL is still taken.
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

std::vector<std::string> capture_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::vector<std::string> out;
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return out;
  for (int i = 0; i < n; ++i) {
    std::string line = symbols[i];
    // "binary(mangled+0x1f) [0x...]": demangle the part in parentheses.
    std::size_t open = line.find('('), plus = line.find('+', open);
    // The last condition skips frames without a symbol name, such as "binary(+0x1f)", where
    // nothing stands between the parenthesis and the plus.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      // Names that are not mangled, such as those of C functions, give a nonzero status and keep
      // their line as it was.
      if (status == 0 && demangled != nullptr) {
        line = std::string(demangled) + "  " + line.substr(0, open);
      }
      std::free(demangled);
    }
    out.push_back(std::move(line));
  }
  // backtrace_symbols() returns a single allocation that holds the pointers and their texts, so
  // only the outer pointer is freed.
  std::free(symbols);
  return out;
}

// ---- Scratch directories -------------------------------------------------

std::error_code create_new_directory(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0) return last_error();
  // The umask may have taken away the owner's own bits too; a file system
  // without modes refuses this, and the directory stays all the same.
  (void)::chmod(p.c_str(), 0700);
  return {};
}

std::error_code native::create_directories(const fs::path& p) {
  if (p.empty()) return std::make_error_code(std::errc::invalid_argument);
  // The directories to make, innermost first, up to the first that exists.
  std::vector<fs::path> missing;
  for (fs::path d = p; !d.empty(); d = d.parent_path()) {
    struct stat st;
    if (::stat(d.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return last_error();
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec = create_new_directory(*it);
    // Made by another thread meanwhile, or "a/.." once "a" is made.
    if (ec == std::errc::file_exists && native::is_directory(*it)) continue;
    if (ec) return ec == std::errc::file_exists ? std::make_error_code(std::errc::not_a_directory) : ec;
  }
  return {};
}

}  // namespace vesh::platform
