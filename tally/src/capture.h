// Output capture while checks run. Two layers:
//  - the standard streams (std::cout, std::cerr, std::clog): what a thread
//    writes there while it has a capture target goes to that target, so each
//    check's output is kept apart from every other's;
//  - descriptor 1: pointed at standard error for the run, so that whatever
//    else a check prints (printf, puts, a write to descriptor 1, a thread of
//    its own) never reaches the report, which goes to a copy of the original
//    standard output.
// Only the thread that runs checks sets a target, and only its own.
#pragma once

#include <memory>
#include <streambuf>
#include <string>

namespace tally::detail {

// Sends what the calling thread writes to the standard streams to `target`
// (nothing: to the streams' own buffers again). Takes effect only while a
// CaptureScope is active.
void set_capture_target(std::string* target);

// Installs the capture buffers of the three standard streams for its life. A
// scope opened while another is active (a run inside a check of the harness's
// own tests) shares the outer one's buffers: the target is per thread.
class CaptureScope {
 public:
  explicit CaptureScope(bool active);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;
  // Leaves the buffers installed for good: a check still running (one past
  // its time limit, which the process ends without) may yet print.
  void keep_for_good();

 private:
  struct Installed;
  std::unique_ptr<Installed> installed_;
};

// Points descriptor 1 at standard error for its life; the report keeps going
// to the original standard output. Nested diversions change nothing.
class StdoutDiversion {
 public:
  StdoutDiversion();
  ~StdoutDiversion();
  StdoutDiversion(const StdoutDiversion&) = delete;
  StdoutDiversion& operator=(const StdoutDiversion&) = delete;

 private:
  bool diverted_;
};

}  // namespace tally::detail
