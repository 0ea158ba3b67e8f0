// Inside the platform layer: the part of the crash handlers that both
// systems share (crash_common.cpp).
#pragma once

#include "vesh/platform/crash.h"

namespace vesh::platform::crash {

// The report function that install_crash_handlers was last given.
void set_report(CrashReport report);

// Calls the report function, once per process: a second thread that faults
// meanwhile, or the abort that follows std::terminate, adds nothing. Safe
// inside a signal handler.
void report_once(const char* cause);

// Reports a call of std::terminate, with the text of the exception in
// flight when there is one. Not for a signal handler: it may allocate.
void report_terminate();

}  // namespace vesh::platform::crash
