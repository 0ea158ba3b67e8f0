// What the system-specific halves of the platform layer provide to its
// shared half. Not for use outside src/platform.
#pragma once

#include <filesystem>
#include <system_error>

#include "vesh/platform/platform.h"

namespace vesh::platform {

// The system's own file functions, which platform_posix.cpp and
// platform_windows.cpp define. The public ones (platform::NAME) reach them
// through an entry point of their own (file_ops.cpp), which a test build
// replaces by a seam (file_seam.h). Inside the layer a file function calls
// the system's directly, so that a diverted call is diverted once.
namespace native {
#define VESH_FILE_OP(result, name, params, args) result name params;
#include "vesh/platform/file_ops.inc"
#undef VESH_FILE_OP
}  // namespace native

// Creates the directory `p` (its parent must exist), readable only by us where
// the system has such permissions. An existing entry is std::errc::file_exists.
std::error_code create_new_directory(const std::filesystem::path& p);

#ifndef _WIN32
// Makes a write to a closed pipe come back as an error (EPIPE) instead of
// ending the process; once per process, whoever calls first.
void ignore_sigpipe();
#endif

}  // namespace vesh::platform
