// What only tests ask of the system, to tell whether a fault they look for
// can show here. Not installed and not part of the library's door
// (platform.h); defined in the platform layer beside the rest.
#pragma once

#include <cstddef>
#include <optional>

#include "vesh/platform/platform.h"

namespace vesh::platform {

// The birth time of the entry at `p` (links followed) alone; nothing where the
// file system does not record one or the metadata cannot be read.
std::optional<WallTime> file_birth_time(const fs::path& p);

// The size of the calling thread's stack in bytes; 0 where it cannot be told.
std::size_t current_thread_stack_size();

// How many descriptors (handles on Windows) the process holds open; nothing
// where the system does not tell.
std::optional<std::size_t> open_handle_count();

}  // namespace vesh::platform
