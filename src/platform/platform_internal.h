// What the system-specific halves of the platform layer provide to its
// shared half. Not for use outside src/platform.
#pragma once

#include <filesystem>
#include <system_error>

namespace platform {

// Creates the directory `p` (its parent must exist), readable only by us where
// the system has such permissions. An existing entry is std::errc::file_exists.
std::error_code create_new_directory(const std::filesystem::path& p);

#ifndef _WIN32
// Makes a write to a closed pipe come back as an error (EPIPE) instead of
// ending the process; once per process, whoever calls first.
void ignore_sigpipe();
#endif

}  // namespace platform
