// The terse report: a character per passed or ignored check, written in rows,
// a line of its own for each failed check, then the same closing sections as
// the default report.
#include "tally_internal.h"

namespace tally::detail {
namespace {

// A row ends with the progress after the 87th result, then after every 88
// further ones (175, 263, ...).
constexpr std::size_t kFirstRowEnd = 87;
constexpr std::size_t kRowLength = 88;

class TerseReporter final : public Reporter {
 public:
  TerseReporter(Output& out, const ReporterConfig& config) : out_(out), config_(config) {}

  void run_started(const RunStart& start) override {
    total_ = start.total;
    out_.write(running_line(start));
  }

  void check_started(const TestDesc&) override {}

  void check_slow(const TestDesc& desc, int seconds) override {
    std::string text = end_row();
    text += slow_line(desc, seconds);
    out_.write(text);
  }

  void check_finished(const CheckResult& r) override {
    ++done_;
    if (is_failure(r.outcome)) {
      std::string text = end_row();
      text += std::string(r.desc->name) + " --- " + paint("FAILED", kRed, config_.color) + "\n";
      out_.write(text);
      return;
    }
    std::string mark = r.outcome == Outcome::kIgnored ? paint("i", kYellow, config_.color)
                                                      : paint(".", kGreen, config_.color);
    row_open_ = true;
    if (done_ % kRowLength == kFirstRowEnd % kRowLength) {
      mark += std::string(" ") + std::to_string(done_) + "/" + std::to_string(total_) + "\n";
      row_open_ = false;
    }
    out_.write(mark);
  }

  void run_finished(const RunEnd& end) override {
    std::string text = end_row();
    text += closing_sections(end, config_.show_output);
    text += summary_line(end, config_.color);
    out_.write(text);
  }

  void listing(std::span<const TestEntry* const> selected) override {
    out_.write(list_lines(selected));
  }

 private:
  // A line end when a row of marks is open.
  std::string end_row() {
    if (!row_open_) return {};
    row_open_ = false;
    return "\n";
  }

  Output& out_;
  ReporterConfig config_;
  std::size_t total_ = 0;
  std::size_t done_ = 0;
  bool row_open_ = false;
};

}  // namespace

std::unique_ptr<Reporter> make_terse_reporter(Output& out, const ReporterConfig& config) {
  return std::make_unique<TerseReporter>(out, config);
}

}  // namespace tally::detail
