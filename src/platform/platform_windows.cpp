// The platform layer on Windows. Every call goes to the wide-character API:
// text crosses this boundary as UTF-8 and is converted here, and paths are
// handed over in their native UTF-16 form.
//
// Errors the rest of the code tests for (a missing file, a refused access, an
// existing target) are translated into the portable generic category, so that
// they compare and read the same as on other systems; every other error keeps
// its Windows code in the system category.
#include "platform/win32.h"

#include <io.h>
#include <process.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cwchar>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "vesh/platform/platform.h"
#include "vesh/platform/console.h"
#include "vesh/platform/crash.h"
#include "vesh/platform/thread.h"
#include "platform/probes.h"
#include "platform/platform_internal.h"

namespace vesh::platform {
namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// ---- Shared with the other Windows files of the layer (win32.h) ----

namespace win {

bool under_wine() {
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

std::error_code error_from(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::device_or_resource_busy);
    case ERROR_DIR_NOT_EMPTY:
      return std::make_error_code(std::errc::directory_not_empty);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return std::make_error_code(std::errc::broken_pipe);
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::invalid_argument);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::make_error_code(std::errc::not_enough_memory);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

std::error_code last_error() { return error_from(::GetLastError()); }

// ---- UTF-8 <-> UTF-16 ----
//
// Done here rather than by MultiByteToWideChar so that both directions treat
// ill-formed input the same on every Windows version. A surrogate encoded in
// three bytes (as generalised UTF-8 writes a lone UTF-16 unit) becomes that
// unit, so that text which is not valid UTF-16 can be carried through; any
// other ill-formed byte becomes U+FFFD.

std::wstring to_wide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0, min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok || cp < min || cp > 0x10FFFF) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));  // a lone surrogate stays one
    }
    i += len;
  }
  return out;
}

static void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 as UTF-8; nothing when `w` holds an unpaired surrogate and `strict`,
// else that surrogate becomes U+FFFD.
std::optional<std::string> to_utf8(std::wstring_view w, bool strict) {
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    std::uint32_t u = static_cast<std::uint16_t>(w[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size()) {
      std::uint32_t lo = static_cast<std::uint16_t>(w[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (strict) return std::nullopt;
      u = 0xFFFD;
    }
    append_utf8(out, u);
  }
  return out;
}

std::string to_utf8_lossy(std::wstring_view w) { return *to_utf8(w, false); }

}  // namespace win

using namespace win;

namespace {

// ---- Handles ----

// A handle for reading the metadata of whatever is at `p`, links followed;
// directories too (which need backup semantics to be opened at all).
Handle open_for_metadata(const fs::path& p) {
  return Handle(::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// FILETIME counts 100 ns ticks since 1601-01-01 UTC.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;

std::int64_t ticks_of(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                   ft.dwLowDateTime);
}

FILETIME filetime_of(std::int64_t ticks) {
  std::uint64_t u = static_cast<std::uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

WallTime wall_time_of(std::int64_t ticks) {
  std::int64_t since = ticks - kUnixEpochTicks;
  std::int64_t secs = since / kTicksPerSecond, rest = since % kTicksPerSecond;
  if (rest < 0) {
    --secs;
    rest += kTicksPerSecond;
  }
  return {secs, static_cast<std::uint32_t>(rest * 100)};
}

// Writes all of `data` to `h`; the error of the first failed write.
std::error_code write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return last_error();
    data.remove_prefix(written);
  }
  return {};
}

// The error for an open handle that is not a file on disk (a device such as
// "NUL" or "CONIN$", a pipe, reached by name or through a link), or none.
std::error_code disk_file_or_error(HANDLE h) {
  if (::GetFileType(h) != FILE_TYPE_DISK) return std::make_error_code(std::errc::invalid_argument);
  return {};
}

// The error of a failed open of `p`: a directory, which plain opens refuse as
// access denied, is told apart from a file that is really refused.
std::error_code open_error(const fs::path& p) {
  DWORD code = ::GetLastError();
  if (code == ERROR_ACCESS_DENIED) {
    DWORD attrs = ::GetFileAttributesW(p.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::make_error_code(std::errc::is_a_directory);
    }
  }
  return error_from(code);
}

std::error_code write_handle_file(const fs::path& p, std::string_view data, bool durable,
                                  bool regular_only = false) {
  // Opening a device or a pipe by name does not wait, so the type is checked
  // on the handle, before anything is written.
  Handle h(::CreateFileW(p.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return regular_only ? open_error(p) : last_error();
  if (regular_only) {
    if (std::error_code ec = disk_file_or_error(h.get())) return ec;
  }
  // A file made anew under the name of one deleted a moment ago inherits that
  // file's creation time (the file system "tunnels" it, for about 15 s).
  // Creation time measures how old a file is, so a new file is dated now.
  if (::GetLastError() != ERROR_ALREADY_EXISTS) {
    FILETIME now;
    ::GetSystemTimePreciseAsFileTime(&now);
    ::SetFileTime(h.get(), &now, nullptr, nullptr);
  }
  std::error_code ec = write_all(h.get(), data);
  if (!ec && durable && !::FlushFileBuffers(h.get())) ec = last_error();
  if (!h.close() && !ec) ec = last_error();
  return ec;
}

// A system function that not every Windows (nor Wine) has, looked up at run
// time; nothing where it is missing.
template <class Fn>
Fn find_system_function(const char* name) {
  for (const wchar_t* module : {L"kernel32.dll", L"kernelbase.dll"}) {
    HMODULE m = ::GetModuleHandleW(module);
    if (m == nullptr) continue;
    if (FARPROC f = ::GetProcAddress(m, name)) {
      // Through the generic function type, which the compiler lets any
      // function pointer pass.
      return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(f));
    }
  }
  return nullptr;
}

// Windows 10 1607 and later.
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// A console takes UTF-16 text: bytes of a UTF-8 sequence split between two
// writes are held back until the rest arrives.
struct ConsoleStream {
  std::mutex mutex;
  std::string pending;
};

// The length of the incomplete UTF-8 sequence at the end of `s`, if any.
std::size_t incomplete_tail(std::string_view s) {
  std::size_t n = std::min<std::size_t>(s.size(), 3);
  for (std::size_t back = 1; back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

std::error_code write_std(HANDLE h, ConsoleStream& stream, std::string_view bytes) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    return std::make_error_code(std::errc::bad_file_descriptor);
  }
  DWORD mode = 0;
  if (!::GetConsoleMode(h, &mode)) return write_all(h, bytes);
  std::lock_guard lock(stream.mutex);
  std::string text = std::move(stream.pending);
  stream.pending.clear();
  text.append(bytes);
  std::size_t tail = incomplete_tail(text);
  stream.pending = text.substr(text.size() - tail);
  text.resize(text.size() - tail);
  std::wstring wide = to_wide(text);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384));
    DWORD written = 0;
    if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr)) return last_error();
    if (written == 0) return std::make_error_code(std::errc::io_error);
    rest.remove_prefix(written);
  }
  return {};
}

ConsoleStream& stdout_stream() {
  static ConsoleStream s;
  return s;
}

ConsoleStream& stderr_stream() {
  static ConsoleStream s;
  return s;
}

// The local time at `at` as the system's current time-zone rules give it.
// (The variant that applies each year's own rules is a stub in Wine 8, which
// ends the process when called.)
bool local_system_time(std::int64_t at_epoch_secs, SYSTEMTIME* local, SYSTEMTIME* utc) {
  std::int64_t ticks = at_epoch_secs * kTicksPerSecond + kUnixEpochTicks;
  if (ticks < 0) return false;
  FILETIME ft = filetime_of(ticks);
  return ::FileTimeToSystemTime(&ft, utc) &&
         ::SystemTimeToTzSpecificLocalTime(nullptr, utc, local);
}

std::int64_t seconds_of(const SYSTEMTIME& st) {
  FILETIME ft;
  if (!::SystemTimeToFileTime(&st, &ft)) return 0;
  return ticks_of(ft) / kTicksPerSecond;
}

}  // namespace

// ---- Process environment -------------------------------------------------

EnvValue env_get(std::string_view name) {
  std::wstring key = to_wide(name);
  std::wstring value;
  std::lock_guard lock(env_mutex());
  ::SetLastError(ERROR_SUCCESS);
  DWORD need = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  // The value may change size between the two calls only under the lock we
  // hold, so one retry with the reported size is enough; loop for safety.
  while (need > 0) {
    value.resize(need);
    DWORD got = ::GetEnvironmentVariableW(key.c_str(), value.data(), need);
    if (got < need) {
      value.resize(got);
      break;
    }
    need = got;
  }
  if (need == 0) {
    // Zero is both "absent" and "set to the empty text".
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
    value.clear();
  }
  std::optional<std::string> text = to_utf8(value, true);
  if (!text) return {EnvValue::State::kNotText, {}};
  return {EnvValue::State::kText, std::move(*text)};
}

void env_set(std::string_view name, std::string_view value) {
  std::wstring key = to_wide(name), val = to_wide(value);
  std::lock_guard lock(env_mutex());
  ::SetEnvironmentVariableW(key.c_str(), val.c_str());
}

void env_remove(std::string_view name) {
  std::wstring key = to_wide(name);
  std::lock_guard lock(env_mutex());
  ::SetEnvironmentVariableW(key.c_str(), nullptr);
}

void with_env_lock(const std::function<void()>& fn) {
  std::lock_guard lock(env_mutex());
  fn();
}

// ---- Paths and files -----------------------------------------------------

fs::path path_from_utf8(std::string_view text) { return fs::path(to_wide(text)); }
std::string path_to_utf8(const fs::path& p) { return to_utf8_lossy(p.native()); }
char preferred_separator() { return '\\'; }

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

bool names_a_device(std::string_view name) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  std::string n;
  for (char c : name) n += upper(c);
  if (n == "CON" || n == "PRN" || n == "AUX" || n == "NUL") return true;
  return n.size() == 4 && (n.starts_with("COM") || n.starts_with("LPT")) && n[3] >= '0' &&
         n[3] <= '9';
}

bool uses_xdg_data_home() { return false; }

const std::error_category& system_error_category() { return std::system_category(); }

// The file functions of vesh/platform/file_ops.inc, as the system does them
// (platform_internal.h).
namespace native {

bool exists(const fs::path& p) {
  DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  return open_for_metadata(p).valid();  // a link: does its target exist?
}

bool is_directory(const fs::path& p) {
  DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  Handle h = open_for_metadata(p);
  BY_HANDLE_FILE_INFORMATION info;
  return h.valid() && ::GetFileInformationByHandle(h.get(), &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

IoResult<std::string> read_file(const fs::path& p) {
  Handle h(::CreateFileW(p.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return unexpected(last_error());
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return unexpected(last_error());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

IoResult<std::string> read_regular_file(const fs::path& p, std::uint64_t max_bytes) {
  Handle h(::CreateFileW(p.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return unexpected(open_error(p));
  if (std::error_code ec = disk_file_or_error(h.get())) return unexpected(ec);
  const auto too_large = std::make_error_code(std::errc::file_too_large);
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(h.get(), &size)) return unexpected(last_error());
  if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) return unexpected(too_large);
  std::string out;
  out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[16384];
  // The file may have grown since the size was read: never take more than
  // one byte past the bound, which is enough to tell that it is too large.
  for (;;) {
    DWORD want = sizeof buf;
    if (std::uint64_t left = max_bytes - out.size(); left < want) want = static_cast<DWORD>(left + 1);
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, want, &n, nullptr)) return unexpected(last_error());
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > max_bytes) return unexpected(too_large);
  }
  return out;
}

std::error_code create_file(const fs::path& p) {
  Handle h(::CreateFileW(p.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.valid()) return h.close() ? std::error_code() : last_error();
  // A directory there refuses the creation as access denied, not as existing.
  DWORD code = ::GetLastError();
  if (code == ERROR_FILE_EXISTS || ::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES)
    return {};
  return error_from(code);
}

std::error_code write_file(const fs::path& p, std::string_view data) {
  return write_handle_file(p, data, false);
}

std::error_code write_regular_file(const fs::path& p, std::string_view data) {
  return write_handle_file(p, data, false, true);
}

std::error_code write_file_durable(const fs::path& p, std::string_view data) {
  return write_handle_file(p, data, true);
}

std::error_code sync_file(const fs::path& p) {
  Handle h(::CreateFileW(p.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return last_error();
  if (!::FlushFileBuffers(h.get())) return last_error();
  return {};
}

// Windows offers no flush of a directory's entries to an ordinary process;
// rename_replace asks for a write-through move instead.
std::error_code sync_directory(const fs::path& /*dir*/) { return {}; }

std::error_code rename_replace(const fs::path& from, const fs::path& to) {
  // While another process moves a file onto or away from `to` (a second
  // writer of the same file, a reader claiming it) or reads it, the move
  // fails with a refused access or a sharing violation that is gone a moment
  // later. Such a failure is tried again for a quarter of a second.
  const std::int64_t give_up = monotonic_now_ns() + 250'000'000;
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    DWORD code = ::GetLastError();
    bool passing = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
    if (!passing || monotonic_now_ns() > give_up) return error_from(code);
    ::Sleep(1);
  }
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

// Made as the file system's library makes them: each directory takes the
// access rules of the one that holds it, which in the per-user profile
// (the home's default place) admit its user alone beside the system's own.
std::error_code create_directories(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  // Another thread may have created it between the test and the creation.
  if (ec && native::is_directory(p)) ec.clear();
  return ec;
}

std::error_code copy_file_replace(const fs::path& from, const fs::path& to) {
  if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) return last_error();
  return {};
}

std::error_code truncate_file(const fs::path& p) {
  Handle h(::CreateFileW(p.c_str(), GENERIC_WRITE, kShareAll, nullptr, TRUNCATE_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return last_error();
  return {};
}

std::error_code remove_file(const fs::path& p) {
  if (!::DeleteFileW(p.c_str())) return last_error();
  return {};
}

IoResult<std::uint64_t> file_size(const fs::path& p) {
  Handle h = open_for_metadata(p);
  if (!h.valid()) return unexpected(last_error());
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(h.get(), &size)) return unexpected(last_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

IoResult<std::uint64_t> regular_file_size(const fs::path& p) {
  // Attributes alone share with everything: a rename over the file meanwhile
  // is not refused for it.
  Handle h = open_for_metadata(p);
  if (!h.valid()) return unexpected(last_error());
  if (std::error_code ec = disk_file_or_error(h.get())) return unexpected(ec);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return unexpected(last_error());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

}  // namespace native

IoResult<FileIdentity> file_identity(const fs::path& p) {
  Handle h = open_for_metadata(p);
  if (!h.valid()) return unexpected(last_error());
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return unexpected(last_error());
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

IoResult<fs::path> canonical(const fs::path& p) {
  Handle h = open_for_metadata(p);
  if (!h.valid()) return unexpected(last_error());
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return unexpected(last_error());
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);  // too small: n is the size needed, terminator included
  }
  // The answer is in the verbatim form; give it the form users write.
  std::wstring_view v = buf;
  if (v.starts_with(L"\\\\?\\UNC\\")) return fs::path(L"\\\\" + std::wstring(v.substr(8)));
  if (v.starts_with(L"\\\\?\\")) return fs::path(std::wstring(v.substr(4)));
  return fs::path(std::wstring(v));
}

bool same_file(const fs::path& a, const fs::path& b) {
  Handle ha = open_for_metadata(a), hb = open_for_metadata(b);
  BY_HANDLE_FILE_INFORMATION ia, ib;
  return ha.valid() && hb.valid() && ::GetFileInformationByHandle(ha.get(), &ia) &&
         ::GetFileInformationByHandle(hb.get(), &ib) &&
         ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

std::optional<WallTime> file_created(const fs::path& p) {
  Handle h = open_for_metadata(p);
  BY_HANDLE_FILE_INFORMATION info;
  if (!h.valid() || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  // A file system that keeps no creation time reports zero there.
  if (std::int64_t created = ticks_of(info.ftCreationTime); created != 0) {
    return wall_time_of(created);
  }
  if (std::int64_t written = ticks_of(info.ftLastWriteTime); written != 0) {
    return wall_time_of(written);
  }
  return std::nullopt;
}

std::optional<WallTime> file_birth_time(const fs::path& p) {
  // Wine on Linux reports the inode's change time as the creation time, which
  // every write moves: not a birth time, so none is claimed there.
  if (win::under_wine()) return std::nullopt;
  Handle h = open_for_metadata(p);
  BY_HANDLE_FILE_INFORMATION info;
  if (!h.valid() || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  std::int64_t created = ticks_of(info.ftCreationTime);
  if (created == 0) return std::nullopt;  // a file system that keeps none
  return wall_time_of(created);
}

// ---- Clocks --------------------------------------------------------------

WallTime wall_now() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  return wall_time_of(ticks_of(ft));
}

std::int64_t monotonic_now_ns() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  ::QueryPerformanceCounter(&c);
  std::int64_t count = c.QuadPart;
  return count / frequency * 1'000'000'000 + count % frequency * 1'000'000'000 / frequency;
}

// The system's time-zone settings decide, not TZ: Windows ignores it.
std::int64_t local_utc_offset(std::int64_t at_epoch_secs) {
  SYSTEMTIME local, utc;
  if (!local_system_time(at_epoch_secs, &local, &utc)) return 0;
  return seconds_of(local) - seconds_of(utc);
}

std::string format_local_time(std::int64_t at_epoch_secs, const char* pattern) {
  SYSTEMTIME local, utc;
  if (!local_system_time(at_epoch_secs, &local, &utc)) return {};
  LocalTime t{};
  t.year = local.wYear;
  t.month = local.wMonth;
  t.day = local.wDay;
  t.hour = local.wHour;
  t.minute = local.wMinute;
  t.second = local.wSecond;
  t.weekday = local.wDayOfWeek;
  t.yearday = day_of_year(t.year, t.month, t.day);
  t.offset = seconds_of(local) - seconds_of(utc);
  TIME_ZONE_INFORMATION tz;
  if (::GetTimeZoneInformation(&tz) != TIME_ZONE_ID_INVALID) {
    // Bias is minutes west of UTC outside daylight saving time.
    t.daylight = tz.DaylightDate.wMonth != 0 && t.offset != -std::int64_t{tz.Bias} * 60;
  }
  std::string out;
  format_into(out, t, pattern);
  return out;
}

// ---- Process, threads, console -------------------------------------------

std::uint32_t process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

IoResult<std::vector<std::string>> list_directory(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(L".") : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    out.push_back(path_to_utf8(it->path().filename()));
  }
  if (ec) return unexpected(ec);
  return out;
}

IoResult<std::string> read_stdin() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string out;
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return out;
  char buf[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buf, sizeof buf, &got, nullptr)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return out;
      return unexpected(win::error_from(code));
    }
    if (got == 0) return out;
    out.append(buf, got);
  }
}

bool process_exists(std::uint32_t pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  bool running = !::GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
  ::CloseHandle(h);
  return running;
}

fs::path temp_dir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return fs::path(L"C:\\Windows\\Temp");
  std::wstring dir(buf, n);
  // "C:\Temp\" becomes "C:\Temp"; a bare root keeps its separator.
  if (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return fs::path(dir);
}

unsigned processor_count() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0 && process_mask != system_mask) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (all > 0) return static_cast<unsigned>(all);
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::uint64_t current_thread_id() { return ::GetCurrentThreadId(); }

void set_thread_name(std::string_view name) {
  static const SetThreadDescriptionFn set_description =
      find_system_function<SetThreadDescriptionFn>("SetThreadDescription");
  if (set_description == nullptr) return;  // older systems: threads stay unnamed
  std::wstring wide = to_wide(name);
  set_description(::GetCurrentThread(), wide.c_str());
}

struct Thread::Impl {
  std::function<void()> body;
  HANDLE handle = nullptr;
};

namespace {
unsigned __stdcall thread_start(void* arg) {
  static_cast<Thread::Impl*>(arg)->body();
  return 0;
}
}  // namespace

Thread::Thread(std::function<void()> body, std::size_t stack_size)
    : impl_(std::make_unique<Impl>()) {
  impl_->body = std::move(body);
  // The size reserves address space for the stack, as on other systems; pages
  // are committed as the stack grows.
  unsigned size = static_cast<unsigned>(std::min<std::size_t>(stack_size, 1u << 31));
  std::uintptr_t h = ::_beginthreadex(nullptr, size, thread_start, impl_.get(),
                                      size > 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  if (h != 0) {
    impl_->handle = reinterpret_cast<HANDLE>(h);
  } else {
    impl_->body();  // no thread to be had: run it here rather than not at all
  }
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (impl_ && impl_->handle != nullptr) {
    ::WaitForSingleObject(impl_->handle, INFINITE);
    ::CloseHandle(impl_->handle);
    impl_->handle = nullptr;
  }
}

std::size_t current_thread_stack_size() {
  ULONG_PTR low = 0, high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  return high > low ? static_cast<std::size_t>(high - low) : 0;
}

std::optional<std::size_t> open_handle_count() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) return std::nullopt;
  return count;
}

namespace {
// The C runtime's copy of the original standard output while it is diverted,
// else -1.
std::atomic<int> g_stdout_copy{-1};

HANDLE report_handle() {
  int copy = g_stdout_copy.load();
  if (copy >= 0) return reinterpret_cast<HANDLE>(::_get_osfhandle(copy));
  return ::GetStdHandle(STD_OUTPUT_HANDLE);
}

// Descriptor 1 and the handle the system hands out as standard output agree.
void sync_stdout_handle() {
  ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
}
}  // namespace

bool stdout_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(report_handle(), &mode) != 0;
}

std::error_code write_stdout(std::string_view bytes) {
  return write_std(::GetStdHandle(STD_OUTPUT_HANDLE), stdout_stream(), bytes);
}

std::error_code write_original_stdout(std::string_view bytes) {
  return write_std(report_handle(), stdout_stream(), bytes);
}

void crash_write_report(const char* text, std::size_t size) {
  (void)write_all(report_handle(), std::string_view(text, size));
}

std::error_code write_stderr(std::string_view bytes) {
  return write_std(::GetStdHandle(STD_ERROR_HANDLE), stderr_stream(), bytes);
}

bool divert_stdout() {
  if (g_stdout_copy.load() >= 0) return false;
  std::fflush(stdout);
  // _dup2 closes the handle behind descriptor 1; the copy keeps its own.
  int copy = ::_dup(1);
  if (copy < 0) return false;
  if (::_dup2(2, 1) != 0) {
    ::_close(copy);
    return false;
  }
  sync_stdout_handle();
  g_stdout_copy.store(copy);
  return true;
}

void restore_stdout() {
  int copy = g_stdout_copy.load();
  if (copy < 0) return;
  std::fflush(stdout);
  ::_dup2(copy, 1);
  sync_stdout_handle();
  g_stdout_copy.store(-1);
  ::_close(copy);
}

std::error_code append_file(const fs::path& p, std::string_view data) {
  Handle h(::CreateFileW(p.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return last_error();
  std::error_code ec = write_all(h.get(), data);
  if (!h.close() && !ec) ec = last_error();
  return ec;
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  for (int i = 0; i < argc; ++i) args.push_back(to_utf8_lossy(argv[i]));
  ::LocalFree(argv);
  return args;
}

// Each return address with the function that holds it where DbgHelp (a
// system library) can tell, then the module that holds it and the offset
// into that module: enough to symbolise offline with the build's map or
// debugger where no name shows.
std::vector<std::string> capture_backtrace() {
  void* frames[62];  // the most that CaptureStackBackTrace takes on older systems
  USHORT n = ::CaptureStackBackTrace(0, 62, frames, nullptr);
  std::vector<std::string> out;
  out.reserve(n);
  for (USHORT i = 0; i < n; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i])));
    std::string line = buf;
    HMODULE module = nullptr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(frames[i]), &module)) {
      wchar_t name[MAX_PATH];
      DWORD len = ::GetModuleFileNameW(module, name, MAX_PATH);
      if (len > 0) {
        std::snprintf(buf, sizeof buf, "+0x%llx",
                      static_cast<unsigned long long>(
                          reinterpret_cast<std::uintptr_t>(frames[i]) -
                          reinterpret_cast<std::uintptr_t>(module)));
        line += "  " + path_to_utf8(fs::path(std::wstring(name, len)).filename()) + buf;
      }
    }
    std::string name = win::symbol_at(frames[i]);
    if (!name.empty()) line = name + "  " + line;
    out.push_back(std::move(line));
  }
  return out;
}

// ---- Scratch directories -------------------------------------------------

std::error_code create_new_directory(const fs::path& p) {
  if (::CreateDirectoryW(p.c_str(), nullptr)) return {};
  return last_error();
}

}  // namespace vesh::platform
