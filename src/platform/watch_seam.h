// The seam under the directory watch (vesh/platform/watch.h), for test
// programs: a test makes change notification fail on its own thread, to see
// what the watch's caller does without it.
//
// Test builds only: it lives in vesh_platform_testing, whose entry points of
// DirectoryWatch::open and wait take the place of the production library's
// (watch_calls.cpp) in a program that links it whole, as the file seam's do
// (platform/file_seam.h). The production library has no seam; nothing here
// is installed. Keeps, per thread, the failures asked for and a count of the
// calls.
#pragma once

#include <cstdint>
#include <system_error>

namespace vesh::platform::watch_seam {

// On the calling thread from now on: every DirectoryWatch::open fails with
// `open`, and every wait of a watch with `wait`, where that error is set (a
// default-constructed one lets the call through to the system).
struct Failures {
  std::error_code open;
  std::error_code wait;
};
void fail(Failures failures);

// The calling thread's calls of DirectoryWatch::open and wait so far, those
// that failed as asked included.
struct Calls {
  std::uint64_t opens = 0;
  std::uint64_t waits = 0;
};
Calls calls();

// Sets the calling thread's failures while it lives, and lets every call
// through again when it goes.
class Failing {
 public:
  explicit Failing(Failures failures) { fail(failures); }
  ~Failing() { fail({}); }
  Failing(const Failing&) = delete;
  Failing& operator=(const Failing&) = delete;
};

}  // namespace vesh::platform::watch_seam
