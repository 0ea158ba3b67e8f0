// The default report: a line per check, then the captured output of failed
// (and, when asked, passed) checks, then the summary.
#include <algorithm>
#include <cstdio>

#include "tally_internal.h"
#include "vesh/platform/console.h"

namespace tally::detail {

// Bytes for a sink are appended at once; all others wait in pending_ until flush. After a failed
// write everything further is dropped, so callers need not check each call.
void Output::write(std::string_view bytes) {
  if (error_) return;
  if (sink_ != nullptr) {
    sink_->append(bytes);
    return;
  }
  pending_.append(bytes);
}

bool Output::flush() {
  // The error stays set, so each later flush returns false as well and attempts no write. With a
  // sink nothing is pending and the result is true.
  if (!error_ && !pending_.empty()) {
    error_ = stream_ == Stream::kStdout ? vesh::platform::write_original_stdout(pending_)
                                        : vesh::platform::write_stderr(pending_);
  }
  // Cleared after a failure too, so that the same bytes are never sent twice.
  pending_.clear();
  return !error_;
}

// The reset sequence at the end keeps the colour from running into the text that follows. With on
// false, colour is not read.
std::string paint(std::string_view text, const char* colour, bool on) {
  if (!on) return std::string(text);
  return std::string(colour) + std::string(text) + "\x1b[0m";
}

// Lists the failing outcomes by name, so a new Outcome counts as no failure until it is added
// here, and closing_sections would leave it out.
bool is_failure(Outcome outcome) {
  return outcome == Outcome::kFailed || outcome == Outcome::kFailedMsg ||
         outcome == Outcome::kTimedOut || outcome == Outcome::kCrashed;
}

// A message in the result goes before the one in the description. The view points into one of
// these, so it must not outlive the result or the text behind its description.
std::optional<std::string_view> ignore_reason(const CheckResult& r) {
  if (!r.message.empty()) return std::string_view(r.message);
  return r.desc->ignore_message;
}

std::string time_text(const CheckResult& r, const ReporterConfig& config) {
  std::string secs = seconds_text(r.exec_secs, 3) + "s";
  const TimeLimit& limit = config.limits.of(r.desc->test_type);
  double ms = r.exec_secs * 1000.0;
  // The critical limit is tested first, because a time above it is normally above the warning
  // limit too. Reaching a limit is enough: with limits of 200 and 400 ms, 0.25 s is yellow and 0.4
  // s red.
  if (ms >= static_cast<double>(limit.critical_ms)) secs = paint(secs, kRed, config.color);
  else if (ms >= static_cast<double>(limit.warn_ms)) secs = paint(secs, kYellow, config.color);
  return " <" + secs + ">";
}

std::string slow_line(const TestDesc& desc, int seconds) {
  return std::string("test ") + std::string(desc.name) + " has been running for over " +
         std::to_string(seconds) + " seconds\n";
}

std::string list_lines(std::span<const TestEntry* const> selected) {
  std::string out;
  for (const TestEntry* e : selected) out += std::string(e->desc.name) + ": test\n";
  return out;
}

std::string list_counts(std::span<const TestEntry* const> selected) {
  return std::string("\n") + plural(selected.size(), "test") + ", " + plural(0, "benchmark") + "\n";
}

// Just adds an s for any count but 1, zero included, so the noun must form its plural that way.
std::string plural(std::size_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string seconds_text(double secs, int decimals) {
  char buf[64];
  // A text longer than 63 characters is cut, but still terminated.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, secs);
  return buf;
}

std::string running_line(const RunStart& start) {
  std::string line = "\nrunning " + std::to_string(start.total) +
                     (start.total == 1 ? " test" : " tests");
  if (start.shuffle_seed) line += " (shuffle seed: " + std::to_string(*start.shuffle_seed) + ")";
  // A single plain round is not mentioned. 3 rounds add ", 3 rounds"; with until_fail that becomes
  // ", up to 3 rounds until one fails", and with 0, meaning no bound, ", rounds until one fails".
  if (start.rounds != 1 || start.until_fail) {
    std::string rounds = start.rounds == 0 ? "rounds" : plural(start.rounds, "round");
    line += start.until_fail ? ", " + std::string(start.rounds == 0 ? "" : "up to ") + rounds +
                                   " until one fails"
                             : ", " + rounds;
  }
  return line + "\n";
}

// "\nfailures:\n" (or successes), each check's output under its name, then
// the sorted names. Checks that printed nothing get no output block.
std::string output_section(const char* title, std::vector<const CheckResult*> results,
                           bool failures) {
  // Sorts this function's own copy of the pointers; the results themselves keep their order.
  std::sort(results.begin(), results.end(), [](const CheckResult* a, const CheckResult* b) {
    return a->desc->name < b->desc->name;
  });
  std::string out = std::string("\n") + title + ":\n";
  std::string blocks;
  for (const CheckResult* r : results) {
    // A copy, so the note added below does not end up in the stored output. With a note, a failure
    // that printed nothing still gets a block.
    std::string text = r->output;
    if (failures && (r->outcome == Outcome::kFailedMsg || r->outcome == Outcome::kTimedOut ||
                     r->outcome == Outcome::kCrashed)) {
      text += "note: " + r->message + "\n";
    }
    if (text.empty()) continue;
    blocks += "---- " + std::string(r->desc->name) + " stdout ----\n" + text + "\n";
  }
  if (!blocks.empty()) out += "\n" + blocks;
  out += std::string("\n") + title + ":\n";
  for (const CheckResult* r : results) out += "    " + std::string(r->desc->name) + "\n";
  return out;
}

std::string summary_line(const RunEnd& end, bool color) {
  // Only failures decide the verdict: a run in which every check was ignored or filtered out is
  // ok.
  bool ok = end.failed == 0;
  std::string verdict = paint(ok ? "ok" : "FAILED", ok ? kGreen : kRed, color);
  return "\ntest result: " + verdict + ". " + std::to_string(end.passed) + " passed; " +
         std::to_string(end.failed) + " failed; " + std::to_string(end.ignored) + " ignored; " +
         std::to_string(end.measured) + " measured; " + std::to_string(end.filtered_out) +
         " filtered out; finished in " + seconds_text(end.exec_secs, 2) + "s\n\n";
}

// The pointers gathered here refer into end.results and are used up before the return. Asked for,
// the successes section appears even when empty; the failures section needs at least one. Ignored
// checks are in neither.
std::string closing_sections(const RunEnd& end, bool show_output) {
  std::vector<const CheckResult*> passed, failed;
  for (const CheckResult& r : end.results) {
    if (r.outcome == Outcome::kOk) passed.push_back(&r);
    if (is_failure(r.outcome)) failed.push_back(&r);
  }
  std::string out;
  if (show_output) out += output_section("successes", passed, false);
  if (!failed.empty()) out += output_section("failures", failed, true);
  return out;
}

namespace {

class PrettyReporter final : public Reporter {
 public:
  // The configuration is copied, but the Output is held by reference and must outlive the
  // reporter.
  PrettyReporter(Output& out, const ReporterConfig& config) : out_(out), config_(config) {}

  void run_started(const RunStart& start) override { out_.write(running_line(start)); }

  // One thread at a time: the name goes out when the check starts, so that a
  // hanging check shows which one it is.
  void check_started(const TestDesc& desc) override {
    if (config_.threads == 1) {
      out_.write(name_part(desc));
      open_ = &desc;
    }
  }

  // The notice takes a line of its own; a started line is begun again when
  // the result comes.
  void check_slow(const TestDesc& desc, int seconds) override {
    // The leading line break ends the begun "test NAME ... " line, if there is one.
    out_.write(std::string(open_ != nullptr ? "\n" : "") + slow_line(desc, seconds));
    if (open_ != nullptr) reopen_ = true;
  }

  void check_finished(const CheckResult& r) override {
    // The name is left out when it already stands on the open line. With one thread this relies on
    // check_started having been called for the same check; otherwise the verdict would appear
    // without a name.
    std::string line = config_.threads == 1 && !reopen_ ? "" : name_part(*r.desc);
    open_ = nullptr;
    reopen_ = false;
    line += verdict(r);
    if (config_.report_time && r.outcome != Outcome::kIgnored) line += time_text(r, config_);
    out_.write(line + "\n");
  }

  void run_finished(const RunEnd& end) override {
    out_.write(closing_sections(end, config_.show_output) + summary_line(end, config_.color));
  }

  void listing(std::span<const TestEntry* const> selected) override {
    out_.write(list_lines(selected) + list_counts(selected));
  }

 private:
  static std::string name_part(const TestDesc& desc) {
    return "test " + std::string(desc.name) + " ... ";
  }

  std::string verdict(const CheckResult& r) const {
    switch (r.outcome) {
      case Outcome::kOk: return paint("ok", kGreen, config_.color);
      case Outcome::kFailed:
      case Outcome::kFailedMsg:
      case Outcome::kTimedOut:
      case Outcome::kCrashed: return paint("FAILED", kRed, config_.color);
      // Leaves the switch for the code below, where the reason, if there is one, joins the word
      // inside the same colour.
      case Outcome::kIgnored: break;
    }
    std::optional<std::string_view> reason = ignore_reason(r);
    std::string word = reason ? "ignored, " + std::string(*reason) : std::string("ignored");
    return paint(word, kYellow, config_.color);
  }

  Output& out_;
  ReporterConfig config_;
  const TestDesc* open_ = nullptr;  // the check whose line is begun
  bool reopen_ = false;
};

}  // namespace

// Reports go to the first Output alone; the second is accepted but not used.
std::unique_ptr<Reporter> make_pretty_reporter(Output& out, Output&, const ReporterConfig& config) {
  return std::make_unique<PrettyReporter>(out, config);
}

}  // namespace tally::detail
