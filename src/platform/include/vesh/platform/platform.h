// The one door to the operating system. Everything above this layer (the
// library, the harness, the runner) reaches the environment, the file system,
// the clocks, threads and the console only through these functions. Text is
// UTF-8 in std::string; paths are std::filesystem::path.
//
// Keeps no state between calls, except the lock that serialises the process
// environment: the C library's environment is not safe to use from several
// threads at once, and checks run on many threads while some change it.
//
// File-system functions report failure as a std::error_code and never throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

#include "vesh/platform/expected.h"

namespace platform {

namespace fs = std::filesystem;

template <class T>
using IoResult = Expected<T, std::error_code>;

// ---- Process environment -------------------------------------------------

// A variable read from the environment: absent, present but not valid text
// (not UTF-8 here, not UTF-16 on Windows), or present as text.
struct EnvValue {
  enum class State { kAbsent, kNotText, kText };
  State state = State::kAbsent;
  std::string text;  // the value when state is kText

  bool is_text() const { return state == State::kText; }
  bool present() const { return state != State::kAbsent; }
};

EnvValue env_get(std::string_view name);
// The value when it is present and valid text, else nothing.
std::optional<std::string> env_text(std::string_view name);
// On Windows a surrogate written in UTF-8 form (three bytes from ED A0 80 to
// ED BF BF) is stored as that lone UTF-16 unit, which env_get then reports as
// not valid text, as it does for the same bytes elsewhere.
void env_set(std::string_view name, std::string_view value);
void env_remove(std::string_view name);
// Runs `fn` while holding the environment lock, for calls into the C library
// that read the environment behind our back (time-zone conversion, for one).
void with_env_lock(const std::function<void()>& fn);

// ---- Paths and files -----------------------------------------------------

fs::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const fs::path& p);
// The platform's separator: '\\' on Windows, '/' elsewhere.
char preferred_separator();

// Whether any entry exists at `p` (links followed): a file, a directory or
// anything else. False when the metadata query fails.
bool exists(const fs::path& p);
bool is_directory(const fs::path& p);
// Creates `p` and every missing parent; an existing directory is no error.
std::error_code create_directories(const fs::path& p);
IoResult<std::string> read_file(const fs::path& p);
// The contents of `p` when it is a regular file (links followed) of at most
// `max_bytes`. Never blocks on what it finds: the file is opened without
// waiting and its type checked on the open handle. A directory is
// std::errc::is_a_directory, anything else that is not a regular file (a
// FIFO, a device, a socket, a pipe or console on Windows) is
// std::errc::invalid_argument, a longer file std::errc::file_too_large.
IoResult<std::string> read_regular_file(const fs::path& p, std::uint64_t max_bytes);
// Creates or truncates `p` and writes `data`.
std::error_code write_file(const fs::path& p, std::string_view data);
// As write_file, but only into a regular file (links followed) or a new one,
// and never blocking on what is at `p`: anything else is left as it is and
// gives std::errc::invalid_argument (std::errc::is_a_directory for a directory).
std::error_code write_regular_file(const fs::path& p, std::string_view data);
// As write_file, then forces the data to stable storage before returning.
std::error_code write_file_durable(const fs::path& p, std::string_view data);
// Forces the data of the existing file `p` to stable storage.
std::error_code sync_file(const fs::path& p);
// Forces the entries of directory `dir` (a rename in it) to stable storage.
// A no-op where the platform has no such operation.
std::error_code sync_directory(const fs::path& dir);
// Moves `from` over `to`, replacing an existing target.
std::error_code rename_replace(const fs::path& from, const fs::path& to);
// Moves `from` to `to` only while nothing is at `to` (std::errc::file_exists
// otherwise, both left as they are), in one step.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to);
// Copies the contents of `from` to `to`, replacing an existing target.
std::error_code copy_file_replace(const fs::path& from, const fs::path& to);
std::error_code truncate_file(const fs::path& p);
std::error_code remove_file(const fs::path& p);
std::error_code remove_tree(const fs::path& p);
IoResult<std::uint64_t> file_size(const fs::path& p);
// The size of `p` when it is a regular file (links followed), from its
// metadata alone: nothing is opened for reading. The errors of
// read_regular_file for anything else.
IoResult<std::uint64_t> regular_file_size(const fs::path& p);
IoResult<fs::path> canonical(const fs::path& p);

// A point on the wall clock: whole seconds since 1970-01-01 00:00:00 UTC
// (negative before it) plus 0..999'999'999 nanoseconds.
struct WallTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const WallTime&, const WallTime&) = default;
};

// When the entry at `p` (links followed) was created: the birth time where the
// file system records it, else the last modification, else nothing.
std::optional<WallTime> file_created(const fs::path& p);
// The birth time of the entry at `p` (links followed) alone; nothing where the
// file system does not record one or the metadata cannot be read.
std::optional<WallTime> file_birth_time(const fs::path& p);

// ---- Clocks --------------------------------------------------------------

WallTime wall_now();
// Nanoseconds on the process's monotonic clock; only differences matter.
std::int64_t monotonic_now_ns();
// The local offset from UTC, in seconds east, in force at `at`.
std::int64_t local_utc_offset(std::int64_t at_epoch_secs);
// `at` in local time formatted with a strftime pattern.
std::string format_local_time(std::int64_t at_epoch_secs, const char* pattern);

// ---- Process, threads, console -------------------------------------------

std::uint32_t process_id();
// The system's temporary directory.
fs::path temp_dir();
// Processors available to this process; 1 when that cannot be told.
unsigned processor_count();
std::uint64_t current_thread_id();
// Names the calling thread, shortened where the system limits the length.
void set_thread_name(std::string_view name);

// A thread started with a stack of its own size (0 takes the default), joined
// by join() or by the destructor.
class Thread {
 public:
  Thread(std::function<void()> body, std::size_t stack_size);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  void join();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The size of the calling thread's stack in bytes; 0 where it cannot be told.
std::size_t current_thread_stack_size();

bool stdout_is_terminal();
// Writes bytes to the process's standard output or error, unbuffered by us;
// the error of a failed write (a closed pipe, a full disk).
std::error_code write_stdout(std::string_view bytes);
std::error_code write_stderr(std::string_view bytes);
// Points the process's standard output (descriptor 1, the C runtime's stdout,
// and write_stdout) at its standard error until restore_stdout(), so that
// nothing written there reaches the original standard output, which only
// write_original_stdout (and stdout_is_terminal) reach meanwhile, through a
// copy. False, with nothing changed, when already diverted or when a
// descriptor cannot be copied.
bool divert_stdout();
void restore_stdout();
// Writes to the standard output the process had before divert_stdout(); the
// same as write_stdout when nothing is diverted.
std::error_code write_original_stdout(std::string_view bytes);
// Appends `data` to `p`, creating it when missing.
std::error_code append_file(const fs::path& p, std::string_view data);
// The process's command line as UTF-8, the program path first.
std::vector<std::string> process_arguments();

// The calling thread's stack, one symbolised frame a line, innermost first;
// empty where the platform cannot tell.
std::vector<std::string> capture_backtrace();

// A name part that no other call gives at the same time, on this machine or
// another that shares the file system: the process id, the thread id and 64
// random bits ("4711-4712-0123456789abcdef").
std::string unique_name_part();

// The names of the entries in directory `dir`, "." and ".." left out.
IoResult<std::vector<std::string>> list_directory(const fs::path& dir);
// Whether a process with id `pid` exists on this machine (one that has ended
// but not yet been reaped counts). True when that cannot be told.
bool process_exists(std::uint32_t pid);
// Removes the files in `dir` whose name is one of `prefixes` followed by a
// unique_name_part() of a caller that can no longer be using them: of a
// process that no longer exists, or of the calling thread itself (whose own
// call is the one running). A name whose process still exists stays, also
// when another process has taken over its id. One listing of `dir`. Best
// effort: gives the number removed.
std::size_t remove_leftovers(const fs::path& dir, const std::vector<std::string>& prefixes);

// A fresh, uniquely named directory under the system's temporary directory,
// removed with everything in it when the object is destroyed.
class TempDir {
 public:
  static IoResult<TempDir> create(std::string_view prefix = "vesh-");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

}  // namespace platform
