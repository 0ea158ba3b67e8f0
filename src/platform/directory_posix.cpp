// Directory listing and the standard input on Linux and other POSIX systems.
#include "vesh/platform/directory.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

IoResult<std::vector<std::string>> list_directory(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return unexpected(last_error());
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a failure sets errno, so errno
    // is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.emplace_back(e->d_name);
  }
  // Saved before closedir, which may change errno itself.
  std::error_code ec = errno != 0 ? last_error() : std::error_code();
  ::closedir(d);
  // A failure partway drops the names gathered so far, so a caller never takes a partial list for
  // a whole one.
  if (ec) return unexpected(ec);
  return out;
}

IoResult<std::string> read_stdin() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    // A signal arrived before any byte was read; nothing is lost by reading again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(last_error());
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace platform
