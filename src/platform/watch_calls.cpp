// The entry points of the directory watch in the production library: each
// goes straight to the system's own. A file of its own, holding nothing else,
// so that a test program can link the seam of watch_seam.h in its place
// without taking anything more from this one.
#include "vesh/platform/watch.h"

#include "platform/watch_internal.h"

namespace vesh::platform {

IoResult<DirectoryWatch> DirectoryWatch::open(const fs::path& dir) {
  IoResult<Impl*> impl = native::open_watch(dir);
  if (!impl) return unexpected(impl.error());
  return DirectoryWatch(*impl);
}

IoResult<DirectoryChanges> DirectoryWatch::wait(std::int64_t timeout_ms) {
  return native::wait_watch(*impl_, timeout_ms);
}

}  // namespace vesh::platform
