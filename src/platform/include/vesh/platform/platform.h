// The one door to the operating system. Everything above this layer (the
// library, the harness, the runner) reaches the environment, the file system,
// the clocks, threads and the console only through these functions and those
// of the headers beside this one: threads in thread.h and the console's
// diversion in console.h, which only the harness and the programs that run
// it use. Text is UTF-8 in std::string; paths are std::filesystem::path.
//
// Keeps no state between calls, except the lock that serialises the process
// environment (the C library's environment is not safe to use from several
// threads at once, and checks run on many threads while some change it) and
// each thread's generator of the random parts of names (unique_name_part,
// TempDir), seeded once from the system's random source.
//
// File-system functions report failure as a std::error_code and never throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

#include "vesh/platform/expected.h"

namespace vesh::platform {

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
// Whether `c` separates the components of a path: '/' everywhere, and '\\'
// too on Windows.
bool is_path_separator(char c);
// Whether `name`, a whole file name, names a device rather than a file or a
// directory: on Windows CON, PRN, AUX, NUL, COM0 to COM9 and LPT0 to LPT9, in
// any case (nothing of that name can be made in a directory); never
// elsewhere.
bool names_a_device(std::string_view name);

// The file functions a test build can divert (exists, read_file,
// write_file_durable, rename_replace, ...): declared from one list, which
// says what each does.
#define VESH_FILE_OP(result, name, params, args) result name params;
#include "vesh/platform/file_ops.inc"
#undef VESH_FILE_OP
std::error_code remove_tree(const fs::path& p);
IoResult<fs::path> canonical(const fs::path& p);
// Whether `a` and `b` (links followed) are one existing file, whatever names
// lead to it: the same device and inode, on Windows the same volume and file
// index. False when either cannot be looked at.
bool same_file(const fs::path& a, const fs::path& b);

// Which file an entry is: the device and inode number on POSIX systems, the
// volume serial number and file index on Windows. Two paths name the same
// file while their identities are equal; a file that is removed or replaced
// at its path leaves another identity there (or none), and a file that is
// still open keeps its number from being given to another.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The identity of the entry at `p` (links followed); its error when nothing
// is there or the metadata cannot be read.
IoResult<FileIdentity> file_identity(const fs::path& p);

// Creates `dir` and every missing parent, as create_directories, then makes
// each directory it created durable by syncing the directory that holds it
// (the current directory for a relative name of one component), innermost
// first. Built on the functions above, so that what diverts those diverts
// this too.
struct DirectoriesMade {
  std::error_code created;  // the creation's error (then nothing is synced)
  std::error_code synced;   // the first sync that failed twice; every sync is tried
};
DirectoriesMade create_directories_durable(const fs::path& dir);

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

// ---- Clocks --------------------------------------------------------------

WallTime wall_now();
// Nanoseconds on the process's monotonic clock; only differences matter.
std::int64_t monotonic_now_ns();
// The local offset from UTC, in seconds east, in force at `at`.
std::int64_t local_utc_offset(std::int64_t at_epoch_secs);
// `at` in local time formatted with a strftime pattern.
std::string format_local_time(std::int64_t at_epoch_secs, const char* pattern);

// ---- Conventions -----------------------------------------------------------

// Whether per-user data follows the XDG base-directory convention
// ($XDG_DATA_HOME, else $HOME/.local/share): everywhere but Windows.
bool uses_xdg_data_home();

// The category of the system's own error numbers as libraries report them
// (errno on POSIX systems, GetLastError's codes on Windows).
const std::error_category& system_error_category();

// ---- Process and its standard streams ------------------------------------

std::uint32_t process_id();
// The system's temporary directory.
fs::path temp_dir();
// Writes bytes to the process's standard output or error, unbuffered by us;
// the error of a failed write (a closed pipe, a full disk).
std::error_code write_stdout(std::string_view bytes);
std::error_code write_stderr(std::string_view bytes);
// Appends `data` to `p`, creating it when missing (0600 on POSIX, as the
// file functions make files): with no data, `p` is made empty when nothing
// is there and left as it is otherwise.
std::error_code append_file(const fs::path& p, std::string_view data);
// The process's command line as UTF-8, the program path first.
std::vector<std::string> process_arguments();
// Everything on the process's standard input up to its end, as bytes.
IoResult<std::string> read_stdin();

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

}  // namespace vesh::platform
