// The crash handlers on Windows: an unhandled-exception filter, which sees
// the faults of every thread, the C runtime's SIGABRT (abort),
// std::terminate, and on request the console's control events.
#include "platform/win32.h"

#include <csignal>
#include <cstdlib>
#include <exception>

#include "platform/crash_internal.h"

namespace vesh::platform {
namespace {

using crash::report_once;
using crash::report_terminate;

const char* cause_of(DWORD code) {
  const char* cause = fault_cause(static_cast<int>(code));
  return cause != nullptr ? cause : "an unhandled exception";
}

// The process then ends with the exception's code as its status, as it
// would without the filter, but at once: passed on, the exception would
// start the system's error reporting (or Wine's debugger) first.
LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
  DWORD code = info->ExceptionRecord->ExceptionCode;
  report_once(cause_of(code));
  ::TerminateProcess(::GetCurrentProcess(), code);
  return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int) {
  report_once("SIGABRT (abort)");
  std::signal(SIGABRT, SIG_DFL);
  std::_Exit(3);  // the status abort() gives
}

[[noreturn]] void on_terminate() {
  report_terminate();
  std::signal(SIGABRT, SIG_DFL);
  std::_Exit(3);
}

}  // namespace

const char* fault_cause(int code) {
  switch (static_cast<DWORD>(code)) {
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION (invalid memory reference)";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR (access to undefined memory)";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION (illegal instruction)";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION (illegal instruction)";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO (erroneous arithmetic operation)";
    case EXCEPTION_INT_OVERFLOW: return "EXCEPTION_INT_OVERFLOW (erroneous arithmetic operation)";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW (stack overflow)";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED (invalid memory reference)";
    case STATUS_CONTROL_C_EXIT: return "STATUS_CONTROL_C_EXIT (interrupt)";
    default: return nullptr;
  }
}

void install_crash_handlers(CrashReport report) {
  crash::set_report(report);
  static const bool installed = [] {
    ::SetUnhandledExceptionFilter(on_exception);
    std::signal(SIGABRT, on_abort);
    std::set_terminate(on_terminate);
    return true;
  }();
  (void)installed;
}

void crash_write(const char* text, std::size_t size) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  while (size > 0) {
    DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(err, text, chunk, &written, nullptr) || written == 0) return;
    text += written;
    size -= written;
  }
}

namespace {

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: report_once("CTRL_C_EVENT (interrupt)"); break;
    case CTRL_BREAK_EVENT: report_once("CTRL_BREAK_EVENT (interrupt)"); break;
    case CTRL_CLOSE_EVENT: report_once("CTRL_CLOSE_EVENT (the console closes)"); break;
    default: return FALSE;
  }
  ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

}  // namespace

void install_termination_handlers() {
  static const bool installed = [] { return ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0; }();
  (void)installed;
}

CrashStack::CrashStack() = default;
CrashStack::~CrashStack() = default;

}  // namespace vesh::platform
