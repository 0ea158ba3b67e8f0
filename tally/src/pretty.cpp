// The default report: a line per check, then the captured output of failed
// (and, when asked, passed) checks, then the summary.
#include <algorithm>
#include <cstdio>

#include "tally_internal.h"

namespace tally::detail {

void Output::write(std::string_view bytes) {
  if (error_) return;
  error_ = platform::write_stdout(bytes);
}

std::string plural(std::size_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string seconds_text(double secs, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, secs);
  return buf;
}

std::string running_line(const RunStart& start) {
  std::string line = "\nrunning " + std::to_string(start.total) +
                     (start.total == 1 ? " test" : " tests");
  if (start.shuffle_seed) line += " (shuffle seed: " + std::to_string(*start.shuffle_seed) + ")";
  return line + "\n";
}

// "\nfailures:\n" (or successes), each check's output under its name, then
// the sorted names. Checks that printed nothing get no output block.
std::string output_section(const char* title, std::vector<const CheckResult*> results,
                           bool failures) {
  std::sort(results.begin(), results.end(), [](const CheckResult* a, const CheckResult* b) {
    return a->desc->name < b->desc->name;
  });
  std::string out = std::string("\n") + title + ":\n";
  std::string blocks;
  for (const CheckResult* r : results) {
    std::string text = r->output;
    if (failures && r->outcome == Outcome::kFailedMsg) text += "note: " + r->message + "\n";
    if (text.empty()) continue;
    blocks += "---- " + std::string(r->desc->name) + " stdout ----\n" + text + "\n";
  }
  if (!blocks.empty()) out += "\n" + blocks;
  out += std::string("\n") + title + ":\n";
  for (const CheckResult* r : results) out += "    " + std::string(r->desc->name) + "\n";
  return out;
}

std::string summary_line(const RunEnd& end, bool color) {
  bool ok = end.failed == 0;
  std::string verdict = ok ? "ok" : "FAILED";
  if (color) verdict = (ok ? "\x1b[32m" : "\x1b[31m") + verdict + "\x1b[0m";
  return "\ntest result: " + verdict + ". " + std::to_string(end.passed) + " passed; " +
         std::to_string(end.failed) + " failed; " + std::to_string(end.ignored) + " ignored; " +
         std::to_string(end.measured) + " measured; " + std::to_string(end.filtered_out) +
         " filtered out; finished in " + seconds_text(end.exec_secs, 2) + "s\n\n";
}

std::string closing_sections(const RunEnd& end, bool show_output) {
  std::vector<const CheckResult*> passed, failed;
  for (const CheckResult& r : end.results) {
    if (r.outcome == Outcome::kOk) passed.push_back(&r);
    if (r.outcome == Outcome::kFailed || r.outcome == Outcome::kFailedMsg ||
        r.outcome == Outcome::kTimedOut) {
      failed.push_back(&r);
    }
  }
  std::string out;
  if (show_output) out += output_section("successes", passed, false);
  if (!failed.empty()) out += output_section("failures", failed, true);
  return out;
}

namespace {

class PrettyReporter final : public Reporter {
 public:
  PrettyReporter(Output& out, const ReporterConfig& config) : out_(out), config_(config) {}

  void run_started(const RunStart& start) override { out_.write(running_line(start)); }

  void check_started(const TestDesc& desc) override {
    if (config_.threads == 1) out_.write(name_part(desc));
  }

  void check_slow(const TestDesc& desc, int seconds) override {
    out_.write("test " + std::string(desc.name) + " has been running for over " +
               std::to_string(seconds) + " seconds\n");
  }

  void check_finished(const CheckResult& r) override {
    std::string line = config_.threads == 1 ? "" : name_part(*r.desc);
    line += verdict(r);
    if (config_.report_time && r.outcome != Outcome::kIgnored) {
      line += " <" + seconds_text(r.exec_secs, 3) + "s>";
    }
    out_.write(line + "\n");
  }

  void run_finished(const RunEnd& end) override {
    out_.write(closing_sections(end, config_.show_output) + summary_line(end, config_.color));
  }

  void listing(std::span<const TestEntry* const> selected) override {
    std::string out;
    for (const TestEntry* e : selected) out += std::string(e->desc.name) + ": test\n";
    out += '\n';
    out += plural(selected.size(), "test") + ", " + plural(0, "benchmark") + "\n";
    out_.write(out);
  }

 private:
  static std::string name_part(const TestDesc& desc) {
    return "test " + std::string(desc.name) + " ... ";
  }

  std::string verdict(const CheckResult& r) const {
    std::string word, colour;
    switch (r.outcome) {
      case Outcome::kOk: word = "ok"; colour = "\x1b[32m"; break;
      case Outcome::kFailed:
      case Outcome::kFailedMsg: word = "FAILED"; colour = "\x1b[31m"; break;
      case Outcome::kTimedOut: word = "FAILED (time limit exceeded)"; colour = "\x1b[31m"; break;
      case Outcome::kIgnored:
        word = r.desc->ignore_message ? "ignored, " + std::string(*r.desc->ignore_message)
                                      : "ignored";
        colour = "\x1b[33m";
        break;
    }
    return config_.color ? colour + word + "\x1b[0m" : word;
  }

  Output& out_;
  ReporterConfig config_;
};

}  // namespace

std::unique_ptr<Reporter> make_pretty_reporter(Output& out, const ReporterConfig& config) {
  return std::make_unique<PrettyReporter>(out, config);
}

}  // namespace tally::detail
