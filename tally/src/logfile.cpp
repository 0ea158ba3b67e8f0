// The log of results that --logfile asks for: a line per finished check,
// appended to the file as the check finishes (so a run that is killed leaves
// the lines of every check that ended), beside whatever report the format
// prints.
#include "tally_internal.h"

namespace tally::detail {

LogfileReporter::LogfileReporter(std::unique_ptr<Reporter> inner, std::filesystem::path path)
    : inner_(std::move(inner)), path_(std::move(path)) {
  // Created at once, so that a path that cannot be written is known before
  // any check runs.
  error_ = vesh::platform::write_file(path_, "");
}

void LogfileReporter::run_started(const RunStart& start) { inner_->run_started(start); }
void LogfileReporter::check_started(const TestDesc& desc) { inner_->check_started(desc); }
void LogfileReporter::check_slow(const TestDesc& desc, int seconds) {
  inner_->check_slow(desc, seconds);
}

void LogfileReporter::check_finished(const CheckResult& r) {
  inner_->check_finished(r);
  const char* word = "ok";
  switch (r.outcome) {
    case Outcome::kOk: break;
    case Outcome::kFailed:
    case Outcome::kFailedMsg:
    case Outcome::kCrashed: word = "failed"; break;
    case Outcome::kTimedOut: word = "timeout"; break;
    case Outcome::kIgnored: word = "ignored"; break;
  }
  // Each line goes to the file at once; the first failed write stops the log.
  if (!error_) {
    error_ = vesh::platform::append_file(
        path_, std::string(word) + " " + std::string(r.desc->name) + "\n");
  }
}

void LogfileReporter::run_finished(const RunEnd& end) { inner_->run_finished(end); }

void LogfileReporter::listing(std::span<const TestEntry* const> selected) {
  inner_->listing(selected);
}

}  // namespace tally::detail
