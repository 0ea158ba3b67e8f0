// What the harness's own in-process tests share: the message a failing
// assertion leaves, and a reporter that records what a run tells it.
#pragma once

#include <string>
#include <vector>

#include "tally/tally.h"
#include "tally_internal.h"

namespace tally_testing {

// The message a failing assertion in `body` leaves the check with;
// "<no failure>" when it holds.
template <class F>
std::string failure_of(F&& body) {
  try {
    body();
  } catch (const tally::detail::AssertionFailure& f) {
    return f.message;
  }
  return "<no failure>";
}

// Records what a run tells its reporter.
class Recorder final : public tally::detail::Reporter {
 public:
  void run_started(const tally::detail::RunStart&) override {}
  void check_started(const tally::TestDesc& desc) override { started.emplace_back(desc.name); }
  void check_slow(const tally::TestDesc&, int) override {}
  void check_finished(const tally::detail::CheckResult& r) override { finished.push_back(r); }
  void run_finished(const tally::detail::RunEnd&) override {}
  void listing(std::span<const tally::TestEntry* const>) override {}

  std::vector<std::string> started;
  std::vector<tally::detail::CheckResult> finished;
};

}  // namespace tally_testing
