// The crash report and the completion of the report after a crash.
#include "crash_report.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "board.h"
#include "vesh/platform/crash.h"

namespace tally::detail {
namespace {

enum ReportState : int { kIdle, kHeld, kCrashed };
std::atomic<int> g_report_state{kIdle};
std::atomic<Reporter*> g_reporter{nullptr};
std::atomic<Output*> g_output{nullptr};
std::atomic<PendingResult*> g_pending{nullptr};  // newest first

// How long a crash waits for the coordinating thread to let go of the
// report; past it (the coordinating thread itself crashed while holding it,
// or a reader stopped reading) the report is left as it stands.
constexpr std::int64_t kTakeReportNs = 2'000'000'000;

bool take_report() {
  std::int64_t until = vesh::platform::monotonic_now_ns() + kTakeReportNs;
  for (;;) {
    int idle = kIdle;
    if (g_report_state.compare_exchange_strong(idle, kCrashed)) return true;
    if (idle == kCrashed) return false;
    if (vesh::platform::monotonic_now_ns() > until) return false;
  }
}

void stderr_text(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  vesh::platform::crash_write(text, n);
}

// Decodes one UTF-8 sequence at `s[i]`: its length, 0 when malformed.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

void CrashWriter::put(char c) {
  if (used_ == sizeof buf_) flush();
  buf_[used_++] = c;
}

void CrashWriter::flush() {
  if (used_ > 0) vesh::platform::crash_write_report(buf_, used_);
  used_ = 0;
}

CrashWriter& CrashWriter::text(std::string_view s) {
  for (char c : s) put(c);
  return *this;
}

CrashWriter& CrashWriter::number(std::uint64_t n) {
  char digits[24];
  std::size_t k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (k > 0) put(digits[--k]);
  return *this;
}

CrashWriter& CrashWriter::seconds(std::int64_t ns) {
  std::uint64_t ms = ns > 0 ? static_cast<std::uint64_t>(ns) / 1'000'000 : 0;
  number(ms / 1000);
  put('.');
  put(static_cast<char>('0' + ms / 100 % 10));
  put(static_cast<char>('0' + ms / 10 % 10));
  put(static_cast<char>('0' + ms % 10));
  return *this;
}

CrashWriter& CrashWriter::json_string(std::string_view s) {
  put('"');
  json_chars(s);
  put('"');
  return *this;
}

CrashWriter& CrashWriter::json_chars(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_length(s, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (len == 0) {
      text("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      put('\\');
      put(static_cast<char>(c));
    } else if (c < 0x20) {
      text("\\u00");
      put(kHex[c >> 4]);
      put(kHex[c & 0xF]);
    } else {
      text(s.substr(i, len));
    }
    i += len;
  }
  return *this;
}

CrashWriter& CrashWriter::xml_text(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_length(s, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (len == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
      text("\xEF\xBF\xBD");
      i += len == 0 ? 1 : len;
      continue;
    }
    switch (c) {
      case '&': text("&amp;"); break;
      case '<': text("&lt;"); break;
      case '>': text("&gt;"); break;
      case '"': text("&quot;"); break;
      case '\'': text("&apos;"); break;
      default: text(s.substr(i, len)); break;
    }
    i += len;
  }
  return *this;
}

ReportHold::ReportHold() {
  // Armed and disarmed by the coordinating thread itself, between holds.
  if (g_reporter.load(std::memory_order_relaxed) == nullptr) return;
  for (;;) {
    int idle = kIdle;
    if (g_report_state.compare_exchange_weak(idle, kHeld)) break;
    if (idle == kCrashed) {
      // The process is ending: the report is the crash's now.
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  held_ = true;
}

ReportHold::~ReportHold() {
  if (held_) g_report_state.store(kIdle);
}

void arm_crash_completion(Reporter* reporter, Output* out) {
  // Arming needs no hold: until the reporter is set a crash finishes
  // nothing. Disarming holds the report, so that a crash meanwhile finishes
  // it whole or leaves it alone.
  if (reporter != nullptr) {
    g_output.store(out);
    g_reporter.store(reporter);
    return;
  }
  {
    ReportHold hold;
    g_reporter.store(nullptr);
    g_output.store(nullptr);
  }
  // After the run, when no worker notes any more.
  for (PendingResult* p = g_pending.exchange(nullptr); p != nullptr;) {
    PendingResult* next = p->next;
    delete p;
    p = next;
  }
}

PendingResult* note_pending(const CheckResult& r) {
  Reporter* reporter = g_reporter.load();
  if (reporter == nullptr) return nullptr;
  auto* pending = new PendingResult;
  pending->text = reporter->crash_text(r);
  pending->outcome = r.outcome;
  pending->next = g_pending.load();
  while (!g_pending.compare_exchange_weak(pending->next, pending)) {
  }
  return pending;
}

void mark_reported(PendingResult* pending) {
  if (pending != nullptr) pending->reported.store(true);
}

// Runs inside a signal handler: writes only, through the platform's
// async-signal-safe writes.
void report_crash(const char* cause) {
  const TestDesc* running[64];
  std::size_t n = running_checks(running, std::size(running));
  stderr_text("\nerror: the process got ");
  stderr_text(cause);
  for (std::size_t i = 0; i < n; ++i) {
    stderr_text(i > 0 ? ", " : " while these checks ran: ");
    vesh::platform::crash_write(running[i]->name.data(), running[i]->name.size());
  }
  stderr_text(n > 0 ? "\n" : " while no check ran\n");

  if (g_reporter.load() == nullptr || !take_report()) return;
  // Read again once the report is ours: disarming may have come between.
  Reporter* reporter = g_reporter.load();
  if (reporter == nullptr) return;
  // The results the reporter has not seen, oldest first; past the bound the
  // oldest are left out.
  const PendingResult* newest_first[512];
  std::size_t unreported = 0;
  for (const PendingResult* p = g_pending.load(); p != nullptr && unreported < std::size(newest_first);
       p = p->next) {
    if (!p->reported.load()) newest_first[unreported++] = p;
  }
  const PendingResult* pending[std::size(newest_first)];
  for (std::size_t i = 0; i < unreported; ++i) pending[i] = newest_first[unreported - 1 - i];
  Output* out = g_output.load();
  CrashWriter writer;
  if (out != nullptr) writer.text(out->pending());
  reporter->crash_finish(writer, std::span<const PendingResult* const>(pending, unreported),
                         std::span<const TestDesc* const>(running, n), cause);
}

}  // namespace tally::detail
