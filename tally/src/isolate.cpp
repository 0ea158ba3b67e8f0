// Checks in child processes: the parent's run of one, and the child's record.
#include "isolate.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace tally::detail {
namespace {

using Json = nlohmann::json;

// Both directions of the child record use this table: outcome_name writes the word in the child
// and outcome_named reads it in the parent. An outcome without a row here would lose its kind on
// the way.
constexpr std::pair<Outcome, const char*> kOutcomeNames[] = {
    {Outcome::kOk, "ok"},           {Outcome::kFailed, "failed"},
    {Outcome::kFailedMsg, "failed_with_text"}, {Outcome::kIgnored, "ignored"},
    {Outcome::kTimedOut, "timeout"}, {Outcome::kCrashed, "crashed"},
};

const char* outcome_name(Outcome o) {
  for (const auto& [outcome, name] : kOutcomeNames) {
    if (outcome == o) return name;
  }
  // An outcome without a row goes out as "failed", so the parent reads it back as kFailed.
  return "failed";
}

// An unknown word gives nothing rather than a default, which makes read_child_record refuse the
// whole line.
std::optional<Outcome> outcome_named(const std::string& text) {
  for (const auto& [outcome, name] : kOutcomeNames) {
    if (text == name) return outcome;
  }
  return std::nullopt;
}

// The other events write nothing, because run_isolated takes the first line of the child's
// standard output as the record.
class ChildReporter final : public Reporter {
 public:
  explicit ChildReporter(Output& out) : out_(out) {}
  void run_started(const RunStart&) override {}
  void check_started(const TestDesc&) override {}
  void check_slow(const TestDesc&, int) override {}
  void check_finished(const CheckResult& r) override { out_.write(child_record(r)); }
  void run_finished(const RunEnd&) override {}
  void listing(std::span<const TestEntry* const>) override {}

 private:
  Output& out_;
};

// What the child wrote to its standard error (what the check printed beside
// the captured streams, a crash's own report) joins what the check printed,
// before its failure report.
void add_child_stderr(CheckResult& r, const std::string& err) {
  if (err.empty()) return;
  // The first printed_bytes bytes of output are what the check printed, and the failure report
  // follows them. With output "abFAIL", printed_bytes 2 and err "xy", the result is "abxyFAIL" and
  // 4. An offset past the end would make insert throw.
  r.output.insert(r.printed_bytes, err);
  r.printed_bytes += err.size();
}

CheckResult ended_early(const TestEntry& entry, Outcome outcome, std::string message,
                        const std::string& err, double secs) {
  // The output starts empty with 0 printed bytes, so the child's standard error becomes all of it.
  // The result points into `entry`, which must outlive it.
  CheckResult r{&entry.desc, outcome, std::move(message), {}, 0, {}, secs};
  add_child_stderr(r, err);
  return r;
}

// Without a newline, find gives npos and substr returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

std::string child_record(const CheckResult& r) {
  Json failures = Json::array();
  for (const Failure& f : r.failures) {
    failures.push_back({{"message", f.message}, {"file", f.file}, {"line", f.line},
                        {"column", f.column}});
  }
  Json j = {{"outcome", outcome_name(r.outcome)}, {"message", r.message},
            {"output", r.output},                 {"printed_bytes", r.printed_bytes},
            {"failures", failures},              {"exec_secs", r.exec_secs}};
  // An indent of -1 keeps the object on one line, and newlines inside strings are escaped, so the
  // parent can cut at the first '\n'. The replace handler keeps dump from throwing on bytes that
  // are not UTF-8.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<CheckResult> read_child_record(std::string_view line, const TestDesc& desc) {
  // With exceptions turned off, text that is not JSON, an empty line included, comes back as a
  // discarded value.
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // A missing key or a value of the wrong type throws from at() or get(); the handler turns both
  // into "no record", and the partly filled result is dropped.
  try {
    std::optional<Outcome> outcome = outcome_named(j.at("outcome").get<std::string>());
    if (!outcome) return std::nullopt;
    CheckResult r;
    // The record carries no name, so the result is tied to the parent's own description, which
    // must outlive it.
    r.desc = &desc;
    r.outcome = *outcome;
    r.message = j.at("message").get<std::string>();
    r.output = j.at("output").get<std::string>();
    // Held to the output's length, since add_child_stderr inserts at this offset.
    r.printed_bytes = std::min(j.at("printed_bytes").get<std::size_t>(), r.output.size());
    r.exec_secs = j.at("exec_secs").get<double>();
    for (const Json& f : j.at("failures")) {
      r.failures.push_back(Failure{f.at("message").get<std::string>(),
                                   f.at("file").get<std::string>(),
                                   f.at("line").get<std::uint32_t>(),
                                   f.at("column").get<std::uint32_t>()});
    }
    return r;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::unique_ptr<Reporter> make_child_reporter(Output& out, Output&, const ReporterConfig&) {
  return std::make_unique<ChildReporter>(out);
}

CheckResult run_isolated(const TestEntry& entry, const Isolation& how, double limit_secs,
                         BoardSeat& seat) {
  vesh::platform::ProcessSpec spec;
  spec.args = {how.program, "--isolated-child", std::string(entry.desc.name)};
  // Rounded up so that a tiny limit does not become 0 ms: 0.0004 s gives 1, and 1.5 s gives 1500.
  // Without a limit the spec keeps its default.
  if (limit_secs > 0) spec.timeout_ms = static_cast<std::int64_t>(std::ceil(limit_secs * 1000));
  seat.enter(&entry.desc, nullptr);
  std::int64_t start = vesh::platform::monotonic_now_ns();
  vesh::platform::IoResult<vesh::platform::ProcessResult> ran = vesh::platform::run_process(spec);
  double secs = static_cast<double>(vesh::platform::monotonic_now_ns() - start) / 1e9;
  // Left before the outcome is looked at, so that each return below finds the seat already given
  // up.
  seat.leave();
  if (!ran) {
    return ended_early(entry, Outcome::kCrashed,
                       "the check's process could not be started: " + ran.error().message(), {},
                       secs);
  }
  // Tested before the record, so a child that overran its limit counts as timed out even if it had
  // written one. The time reported is the limit, not the time measured.
  if (ran->timed_out) {
    return ended_early(entry, Outcome::kTimedOut, timed_out_text(limit_secs), ran->err,
                       limit_secs);
  }
  // A readable record decides the result, however the process ended after writing it.
  if (std::optional<CheckResult> r = read_child_record(first_line(ran->out), entry.desc)) {
    add_child_stderr(*r, ran->err);
    return std::move(*r);
  }
  // An exit of its own (an exit() in the check) ends the process before the
  // record is written, as a fault does.
  std::string ended = vesh::platform::describe_end(*ran);
  if (ended.starts_with("exited")) ended += " before the check finished";
  return ended_early(entry, Outcome::kCrashed, "the check's process " + ended, ran->err, secs);
}

}  // namespace tally::detail
