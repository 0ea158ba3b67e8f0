// The terse report: a character per passed or ignored check, written in rows,
// a line of its own for each failed check, then the same closing sections as
// the default report.
#include "tally_internal.h"

namespace tally::detail {
namespace {

// A row of marks ends with the progress when the count of marks (passed and
// ignored checks, not failed ones) reaches 87, then every 88 further marks
// (175, 263, ...). The progress counts every result so far.
constexpr std::size_t kFirstRowEnd = 87;
constexpr std::size_t kRowLength = 88;

class TerseReporter final : public Reporter {
 public:
  TerseReporter(Output& out, const ReporterConfig& config) : out_(out), config_(config) {}

  void run_started(const RunStart& start) override {
    total_ = start.total * start.rounds;
    out_.write(running_line(start));
  }

  void check_started(const TestDesc&) override {}

  void check_slow(const TestDesc& desc, int seconds) override {
    std::string text = row_open_ ? "\n" : "";
    row_open_ = false;
    out_.write(text + slow_line(desc, seconds));
  }

  void check_finished(const CheckResult& r) override {
    if (is_failure(r.outcome)) {
      // An open row ends with the progress before the failure, so that a
      // log shows how far the run was at every failure.
      std::string text = row_open_ ? progress() : "";
      row_open_ = false;
      ++done_;
      text += std::string(r.desc->name) + " --- " + paint("FAILED", kRed, config_.color) + "\n";
      out_.write(text);
      return;
    }
    ++done_;
    ++marks_;
    std::string mark = r.outcome == Outcome::kIgnored ? paint("i", kYellow, config_.color)
                                                      : paint(".", kGreen, config_.color);
    row_open_ = true;
    if (marks_ % kRowLength == kFirstRowEnd % kRowLength) {
      mark += progress();
      row_open_ = false;
    }
    out_.write(mark);
  }

  // The summary (and the failures section before it) begins with a line end,
  // which ends an open row.
  void run_finished(const RunEnd& end) override {
    row_open_ = false;
    out_.write(closing_sections(end, config_.show_output) + summary_line(end, config_.color));
  }

  void listing(std::span<const TestEntry* const> selected) override {
    out_.write(list_lines(selected));
  }

 private:
  // " done/total" and the line end.
  // Without a bound on the rounds the total is unknown: " done" alone.
  std::string progress() const {
    std::string text = " ";
    text.append(std::to_string(done_));
    if (total_ > 0) text.append("/").append(std::to_string(total_));
    return text + "\n";
  }

  Output& out_;
  ReporterConfig config_;
  std::size_t total_ = 0;
  std::size_t done_ = 0;   // results so far
  std::size_t marks_ = 0;  // "." and "i" so far
  bool row_open_ = false;
};

}  // namespace

std::unique_ptr<Reporter> make_terse_reporter(Output& out, Output&, const ReporterConfig& config) {
  return std::make_unique<TerseReporter>(out, config);
}

}  // namespace tally::detail
