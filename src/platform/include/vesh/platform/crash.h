// Reporting a crash before the process ends: a handler for the faults that
// end a process (on POSIX the signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT, on Windows an unhandled exception) and for std::terminate, which
// calls a report function of the caller's and then ends the process as the
// fault would have ended it.
#pragma once

#include <cstddef>

namespace vesh::platform {

// Called inside the handler with the fault's name and a short description,
// "SIGSEGV (invalid memory reference)". It runs in a signal handler: it may
// only read memory that stays valid and write through crash_write.
using CrashReport = void (*)(const char* cause);

// Installs the handlers once per process; a later call only replaces the
// report function (nothing: the handlers report nothing). After the report
// the process ends with the status the fault gives (128 + the signal number
// to a POSIX shell, the exception code on Windows).
void install_crash_handlers(CrashReport report);

// Also reports a termination request (SIGTERM, SIGINT, SIGHUP on POSIX;
// Ctrl-C, Ctrl-Break and closing the console on Windows) through the report
// function of install_crash_handlers, then ends the process as the request
// would have.
void install_termination_handlers();

// Writes `size` bytes to standard error with the system's write alone: safe
// inside a signal handler.
void crash_write(const char* text, std::size_t size);
// The same to the standard output the process had before divert_stdout()
// (console.h): where a report goes while what checks print is diverted.
void crash_write_report(const char* text, std::size_t size);

// The name and a short description of what ended a process, as the crash
// report gives them: of a signal on POSIX ("SIGSEGV (invalid memory
// reference)"), of an exception code on Windows
// ("EXCEPTION_ACCESS_VIOLATION (invalid memory reference)"); nullptr for a
// code that has none here.
const char* fault_cause(int code);

// An alternate stack for the calling thread's signal handlers, so that the
// handler runs even when the fault is the thread's own stack overflowing.
// Removed (the previous one put back) when destroyed, on the same thread.
// Nothing on Windows, whose handler runs on a stack kept aside.
class CrashStack {
 public:
  CrashStack();
  ~CrashStack();
  CrashStack(const CrashStack&) = delete;
  CrashStack& operator=(const CrashStack&) = delete;

 private:
  void* memory_ = nullptr;
  bool installed_ = false;
};

}  // namespace vesh::platform
