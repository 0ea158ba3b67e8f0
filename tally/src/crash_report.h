// What the process writes when it ends midway, from the platform's crash
// handlers (a fault, std::terminate, and for programs built on tally a
// termination request): the checks that were running, on standard error,
// and then, where a run armed it, the rest of the report so that a json or
// junit report stands whole: the checks that finished, the running ones as
// crashed, the end of the document.
//
// The report is shared with the coordinating thread, which holds it (a
// ReportHold) while it hands events to the reporter and writes them out. A
// crash takes the report only while nobody holds it, and from then on the
// coordinating thread never holds it again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tally_internal.h"

namespace tally::detail {

// Writes to the report's stream (the original standard output) from inside
// a signal handler: formats into a fixed buffer, writes with the system's
// write alone.
class CrashWriter {
 public:
  CrashWriter() = default;
  ~CrashWriter() { flush(); }
  CrashWriter(const CrashWriter&) = delete;
  CrashWriter& operator=(const CrashWriter&) = delete;

  CrashWriter& text(std::string_view s);
  CrashWriter& number(std::uint64_t n);
  // Nanoseconds as seconds with three decimals ("1.234").
  CrashWriter& seconds(std::int64_t ns);
  // A JSON string, quotes included; bytes that are not UTF-8 as U+FFFD.
  CrashWriter& json_string(std::string_view s);
  // The same without the quotes, for a string written in parts.
  CrashWriter& json_chars(std::string_view s);
  // Text for an XML attribute value, escaped as the junit report escapes.
  CrashWriter& xml_text(std::string_view s);
  void flush();

 private:
  void put(char c);
  char buf_[512];
  std::size_t used_ = 0;
};

// Holds the report for the coordinating thread's work on it, while a crash
// completion is armed (no crash takes the report otherwise). Blocks for good
// once a crash has taken the report: the process is ending.
class ReportHold {
 public:
  ReportHold();
  ~ReportHold();
  ReportHold(const ReportHold&) = delete;
  ReportHold& operator=(const ReportHold&) = delete;

 private:
  bool held_ = false;
};

// A result a worker finished that the coordinating thread may not have
// handed to the reporter yet, as the reporter would write it (crash_text):
// what a crash writes in its place. Kept in a list that workers push onto
// without a lock and a signal handler reads with plain loads.
struct PendingResult {
  std::string text;
  Outcome outcome = Outcome::kOk;
  std::atomic<bool> reported{false};
  PendingResult* next = nullptr;
};

// The report a crash finishes: `reporter` and what `out` still keeps. Nothing
// (the default) leaves a crash to name the running checks alone, and lets go
// of the pending results noted meanwhile.
void arm_crash_completion(Reporter* reporter, Output* out);

// On a worker, when a check ends: its result noted for a crash, if one is
// armed (else nothing). The coordinating thread marks it reported once the
// reporter has it, under the report's hold.
PendingResult* note_pending(const CheckResult& r);
void mark_reported(PendingResult* pending);

// The report function that the platform's crash handlers call.
void report_crash(const char* cause);

}  // namespace tally::detail
