// The crash handlers on POSIX: sigaction for the fatal signals, each running
// on the thread's alternate stack when it has one, std::terminate, and on
// request the signals that ask a process to end.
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

enum class Kind { kFatal, kTermination, kOther };
struct Signal {
  int number;
  const char* cause;
  Kind kind;
};
constexpr Signal kSignals[] = {
    {SIGSEGV, "SIGSEGV (invalid memory reference)", Kind::kFatal},
    {SIGBUS, "SIGBUS (access to undefined memory)", Kind::kFatal},
    {SIGFPE, "SIGFPE (erroneous arithmetic operation)", Kind::kFatal},
    {SIGILL, "SIGILL (illegal instruction)", Kind::kFatal},
    {SIGABRT, "SIGABRT (abort)", Kind::kFatal},
    {SIGTERM, "SIGTERM (termination request)", Kind::kTermination},
    {SIGINT, "SIGINT (interrupt)", Kind::kTermination},
    {SIGHUP, "SIGHUP (hangup)", Kind::kTermination},
    {SIGKILL, "SIGKILL (killed)", Kind::kOther},
    {SIGQUIT, "SIGQUIT (quit)", Kind::kOther},
    {SIGPIPE, "SIGPIPE (broken pipe)", Kind::kOther},
    {SIGTRAP, "SIGTRAP (trace trap)", Kind::kOther},
    {SIGSYS, "SIGSYS (bad system call)", Kind::kOther},
    {SIGXCPU, "SIGXCPU (processor time limit exceeded)", Kind::kOther},
};

void install_for(Kind kind, void (*handler)(int)) {
  for (const Signal& s : kSignals) {
    if (s.kind != kind) continue;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    ::sigaction(s.number, &action, nullptr);
  }
}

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
  if (const char* cause = fault_cause(sig)) report_once(cause);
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
    install_for(Kind::kFatal, on_signal);
    std::set_terminate(on_terminate);
    return true;
  }();
  (void)installed;
}

void install_termination_handlers() {
  static const bool installed = [] {
    install_for(Kind::kTermination, on_signal);
    return true;
  }();
  (void)installed;
}

const char* fault_cause(int code) {
  for (const Signal& s : kSignals) {
    if (s.number == code) return s.cause;
  }
  return nullptr;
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
