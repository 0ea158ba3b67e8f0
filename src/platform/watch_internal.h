// What each system's half of the directory watch provides to the watch's
// entry points (watch_calls.cpp in the production library, watch_seam.cpp in
// the test build). Not for use outside src/platform.
#pragma once

#include <cstdint>

#include "vesh/platform/watch.h"

namespace vesh::platform::native {

// The system's watch on `dir`, owned by the caller (DirectoryWatch takes it).
IoResult<DirectoryWatch::Impl*> open_watch(const fs::path& dir);
// The system's wait on `watch`, as DirectoryWatch::wait.
IoResult<DirectoryChanges> wait_watch(DirectoryWatch::Impl& watch, std::int64_t timeout_ms);

}  // namespace vesh::platform::native
