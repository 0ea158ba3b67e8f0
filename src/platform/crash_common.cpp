// What both systems' crash handlers share: the caller's report function,
// reported once per process, and the cause of a call of std::terminate.
#include <atomic>
#include <exception>
#include <string>

#include "platform/crash_internal.h"

namespace vesh::platform::crash {
namespace {

std::atomic<CrashReport> g_report{nullptr};
std::atomic<bool> g_reported{false};

}  // namespace

void set_report(CrashReport report) { g_report.store(report); }

void report_once(const char* cause) {
  if (g_reported.exchange(true)) return;
  CrashReport report = g_report.load();
  if (report != nullptr) report(cause);
}

void report_terminate() {
  static std::string cause;
  cause = "std::terminate";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      cause += std::string(" (uncaught exception: ") + e.what() + ")";
    } catch (...) {
      cause += " (uncaught exception of unknown type)";
    }
  }
  report_once(cause.c_str());
}

}  // namespace vesh::platform::crash
