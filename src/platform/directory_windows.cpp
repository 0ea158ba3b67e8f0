// Directory listing and the standard input on Windows.
#include "vesh/platform/directory.h"

#include "platform/win32.h"

namespace platform {

IoResult<std::vector<std::string>> list_directory(const fs::path& dir) {
  std::wstring pattern = dir.wstring();
  // "C:\dir" becomes "C:\dir\*", while "C:\" gains only the star; an empty path leaves "*", which
  // lists the current directory.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // An empty directory (a root directory can be one) has no first entry.
    if (code == ERROR_FILE_NOT_FOUND && platform::is_directory(dir)) return std::vector<std::string>{};
    if (code == ERROR_FILE_NOT_FOUND) code = ERROR_PATH_NOT_FOUND;
    return unexpected(win::error_from(code));
  }
  std::vector<std::string> out;
  do {
    std::wstring_view name(data.cFileName);
    // In a do-while, continue goes to the condition, so FindNextFileW still advances.
    if (name == L"." || name == L"..") continue;
    out.push_back(win::to_utf8_lossy(name));
  } while (::FindNextFileW(h, &data));
  // Read before FindClose can replace it: FindNextFileW returns false both at the end and on
  // failure, and only this code tells them apart.
  DWORD code = ::GetLastError();
  ::FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return unexpected(win::error_from(code));
  return out;
}

IoResult<std::string> read_stdin() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string out;
  // A process may have no standard input at all; that reads as empty input, not as an error.
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return out;
  char buf[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buf, sizeof buf, &got, nullptr)) {
      DWORD code = ::GetLastError();
      // A pipe whose writing end has closed fails with ERROR_BROKEN_PIPE, which here is the normal
      // end of input.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return out;
      return unexpected(win::error_from(code));
    }
    if (got == 0) return out;
    out.append(buf, got);
  }
}

}  // namespace platform
