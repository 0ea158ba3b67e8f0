// What the Windows files of the platform layer share: the system's header,
// included here and nowhere else, and the few helpers every one of them
// needs. Not for use outside src/platform.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vesh::platform::win {

// Whether the program runs under Wine rather than on Windows (ntdll exports
// wine_get_version there), for the few places where Wine behaves otherwise.
bool under_wine();

// A Windows error code as the error the rest of the code tests for: a
// missing file, a refused access, an existing target and a few more in the
// generic category, every other code in the system category.
std::error_code error_from(DWORD code);
// error_from(GetLastError()).
std::error_code last_error();

// UTF-8 as UTF-16: a surrogate in three-byte form becomes that lone unit,
// any other ill-formed byte U+FFFD.
std::wstring to_wide(std::string_view s);
// UTF-16 as UTF-8; nothing when `w` holds an unpaired surrogate and `strict`,
// else that surrogate becomes U+FFFD.
std::optional<std::string> to_utf8(std::wstring_view w, bool strict);
std::string to_utf8_lossy(std::wstring_view w);

// Owns a handle (from CreateFileW, CreatePipe, OpenProcess) and closes it.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Closes now, for callers that must see the error of the close.
  bool close() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A local time broken down for the strftime-style formatter.
struct LocalTime {
  int year, month, day, hour, minute, second, weekday, yearday;
  std::int64_t offset;  // seconds east of UTC
  bool daylight;
};

// The day of the year of `y`-`m`-`d`, from 0 on the first of January.
int day_of_year(int y, int m, int d);
// Appends `t` formatted by the strftime pattern `pattern` to `out`.
void format_into(std::string& out, const LocalTime& t, std::string_view pattern);

// The name of the function that holds `address`, from DbgHelp; empty when it
// cannot be told (symbols_windows.cpp).
std::string symbol_at(const void* address);

}  // namespace vesh::platform::win
