// The test build's entry points of the directory watch: each fails as the
// calling thread asked (watch_seam.h), else goes to the system's own. Linked
// whole into a test program, they take the place of watch_calls.cpp's.
#include "platform/watch_seam.h"

#include "platform/watch_internal.h"
#include "vesh/platform/watch.h"

namespace vesh::platform {

namespace watch_seam {
namespace {

thread_local Failures t_failures;
thread_local Calls t_calls;

}  // namespace

void fail(Failures failures) { t_failures = failures; }

Calls calls() { return t_calls; }

}  // namespace watch_seam

IoResult<DirectoryWatch> DirectoryWatch::open(const fs::path& dir) {
  ++watch_seam::t_calls.opens;
  if (watch_seam::t_failures.open) return unexpected(watch_seam::t_failures.open);
  IoResult<Impl*> impl = native::open_watch(dir);
  if (!impl) return unexpected(impl.error());
  return DirectoryWatch(*impl);
}

IoResult<DirectoryChanges> DirectoryWatch::wait(std::int64_t timeout_ms) {
  ++watch_seam::t_calls.waits;
  if (watch_seam::t_failures.wait) return unexpected(watch_seam::t_failures.wait);
  return native::wait_watch(*impl_, timeout_ms);
}

}  // namespace vesh::platform
