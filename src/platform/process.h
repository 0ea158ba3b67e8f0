// Child processes, for the test programs that start other programs and for
// the harness's --isolate: run one to its end (or its time limit) with its
// output captured, or start one, end it from outside and reap it. Not part
// of the library's door (platform.h): only the programs that start children
// link this (the vesh_process target, installed as vesh::process for the
// harness).
//
// Keeps no state between calls on POSIX; on Windows the handles of children
// started by spawn_process, until wait_process reaps them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vesh/platform/platform.h"

namespace vesh::platform {

// How a child process ended: by exiting with `code`, or ended from outside
// (a signal on POSIX, TerminateProcess on Windows) with `code` naming how.
struct ProcessExit {
  bool exited = false;
  int code = 0;
};

// Starts `program` with `args` (the program path is prepended as the first
// argument). The child inherits the environment and standard input and
// error; its standard output goes to `stdout_file`, created or truncated.
// Gives the child's process id.
IoResult<std::uint32_t> spawn_process(const fs::path& program,
                                      const std::vector<std::string>& args,
                                      const fs::path& stdout_file);
// Ends the child at once, without giving it a chance to clean up.
std::error_code kill_process(std::uint32_t pid);
// Waits until the child has ended and reaps it.
IoResult<ProcessExit> wait_process(std::uint32_t pid);

// A child process to run to its end: the program path first in `args`, looked
// up in PATH when it has no separator. `env` changes the child's environment
// from this process's own: a value sets the variable, nothing removes it.
struct ProcessSpec {
  enum class Stdout {
    kCapture,     // read into ProcessResult::out
    kClosedPipe,  // a pipe whose reading end is closed before the child starts
    kFile,        // written to `stdout_file` (opened for writing, not truncated)
  };
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Stdout stdout_mode = Stdout::kCapture;
  fs::path stdout_file;
  // A child still running this long after it started is ended at once
  // (SIGKILL, TerminateProcess); 0: no limit.
  std::int64_t timeout_ms = 0;
};

struct ProcessResult {
  int status = 0;  // the exit status; 128 + the signal number when killed
  std::string out;
  std::string err;
  int signal = 0;          // POSIX: the signal that ended the child; 0 when it exited
  bool timed_out = false;  // ended at ProcessSpec::timeout_ms
};

// Runs the child with no standard input and waits for it; its standard error
// is always captured. The error when the child cannot be started.
IoResult<ProcessResult> run_process(const ProcessSpec& spec);

// How the child ended, in words: "exited with status 3", "was ended by
// SIGSEGV (invalid memory reference)", on Windows "was ended by
// EXCEPTION_ACCESS_VIOLATION (invalid memory reference), code 0xC0000005".
std::string describe_end(const ProcessResult& result);

// The running program's own file, to start it again; the first argument of
// its command line when the system does not say.
fs::path current_executable();

}  // namespace vesh::platform
