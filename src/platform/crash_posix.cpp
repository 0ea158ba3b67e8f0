// The crash handlers on POSIX: sigaction for the fatal signals, each running
// on the thread's alternate stack when it has one, and std::terminate.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/crash_internal.h"

namespace vesh::platform {
namespace {

using crash::report_once;
using crash::report_terminate;

struct FatalSignal {
  int number;
  const char* cause;
};
constexpr FatalSignal kSignals[] = {
    {SIGSEGV, "SIGSEGV (invalid memory reference)"},
    {SIGBUS, "SIGBUS (access to undefined memory)"},
    {SIGFPE, "SIGFPE (erroneous arithmetic operation)"},
    {SIGILL, "SIGILL (illegal instruction)"},
    {SIGABRT, "SIGABRT (abort)"},
};

// Ends the process with `sig`'s own default action.
[[noreturn]] void die_of(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // only if the signal's default action did not end it
}

void on_signal(int sig) {
  for (const FatalSignal& s : kSignals) {
    if (s.number == sig) report_once(s.cause);
  }
  die_of(sig);
}

[[noreturn]] void on_terminate() {
  report_terminate();
  die_of(SIGABRT);
}

}  // namespace

void install_crash_handlers(CrashReport report) {
  crash::set_report(report);
  static const bool installed = [] {
    for (const FatalSignal& s : kSignals) {
      struct sigaction action {};
      action.sa_handler = on_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_ONSTACK;
      ::sigaction(s.number, &action, nullptr);
    }
    std::set_terminate(on_terminate);
    return true;
  }();
  (void)installed;
}

void crash_write(const char* text, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

namespace {
constexpr std::size_t kCrashStackSize = 64 * 1024;
}  // namespace

CrashStack::CrashStack() {
  // A thread that has one already (a sanitizer's) keeps it.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  std::size_t size = kCrashStackSize;
  if (static_cast<std::size_t>(SIGSTKSZ) > size) size = static_cast<std::size_t>(SIGSTKSZ);
  memory_ = std::malloc(size);
  if (memory_ == nullptr) return;
  stack_t stack{};
  stack.ss_sp = memory_;
  stack.ss_size = size;
  stack.ss_flags = 0;
  installed_ = ::sigaltstack(&stack, nullptr) == 0;
}

CrashStack::~CrashStack() {
  if (installed_) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
  std::free(memory_);
}

}  // namespace vesh::platform
