// The json report: one JSON object per line, written as the events come.
// Texts that are not valid UTF-8 have their bad bytes replaced, so every line
// parses whatever a check printed. After a crash (programs built on tally)
// the running checks' results and the suite's end follow the lines so far.
#include <nlohmann/json.hpp>

#include "crash_report.h"
#include "tally_internal.h"

namespace tally::detail {
namespace {

using Json = nlohmann::ordered_json;

// An ordered_json object keeps its keys in the order they were assigned, so the order of the
// assignments in the methods below is the order in the report.
std::string line(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string text(std::string_view s) { return std::string(s); }

// Keeps its own counts beside the totals that RunEnd brings: run_finished prints RunEnd's, while
// crash_finish, which gets no RunEnd, depends on the counts, start time and filtered number
// gathered here.
class JsonReporter final : public Reporter {
 public:
  JsonReporter(Output& out, Output& err, const ReporterConfig& config)
      : out_(out), err_(err), config_(config) {}

  void run_started(const RunStart& start) override {
    Json j;
    j["type"] = "suite";
    j["event"] = "started";
    j["test_count"] = start.total;
    // This key and the next two appear only when they differ from a plain run, whose line has just
    // type, event and test_count.
    if (start.shuffle_seed) j["shuffle_seed"] = *start.shuffle_seed;
    if (start.rounds != 1) j["rounds"] = start.rounds;
    if (start.until_fail) j["until_fail"] = true;
    out_.write(line(j));
    // The start time and filtered_out_ are kept for crash_finish alone.
    start_ns_ = vesh::platform::monotonic_now_ns();
    filtered_out_ = start.filtered_out;
  }

  void check_started(const TestDesc& desc) override {
    Json j;
    j["type"] = "test";
    j["event"] = "started";
    j["name"] = text(desc.name);
    out_.write(line(j));
  }

  // Not an event of the report: standard output stays one object a line.
  void check_slow(const TestDesc& desc, int seconds) override {
    err_.write(slow_line(desc, seconds));
  }

  void check_finished(const CheckResult& r) override {
    count(r.outcome);
    out_.write(result_line(r));
  }

  // The same line that check_finished would write, but without counting it; crash_finish counts
  // the outcome when it writes the text.
  std::string crash_text(const CheckResult& r) const override { return result_line(r); }

  std::string result_line(const CheckResult& r) const {
    Json j;
    j["type"] = "test";
    j["name"] = text(r.desc->name);
    // Three outcomes share the event "failed". Of these, kFailedMsg and kCrashed also get a
    // message below, while kFailed gets none.
    switch (r.outcome) {
      case Outcome::kOk: j["event"] = "ok"; break;
      case Outcome::kFailed:
      case Outcome::kFailedMsg:
      case Outcome::kCrashed: j["event"] = "failed"; break;
      case Outcome::kTimedOut: j["event"] = "timeout"; break;
      case Outcome::kIgnored: j["event"] = "ignored"; break;
    }
    if (config_.report_time && r.outcome != Outcome::kIgnored) j["exec_time"] = r.exec_secs;
    // A passed check's output appears only when show_output asks for it, and empty output leaves
    // the key out.
    bool show = is_failure(r.outcome) || (r.outcome == Outcome::kOk && config_.show_output);
    if (show && !r.output.empty()) j["stdout"] = r.output;
    if (r.outcome == Outcome::kFailedMsg || r.outcome == Outcome::kTimedOut ||
        r.outcome == Outcome::kCrashed) {
      j["message"] = r.message;
    } else if (r.outcome == Outcome::kIgnored) {
      // A check ignored without a reason has no message key, unlike in the listing, where the key
      // is present with an empty string.
      if (std::optional<std::string_view> reason = ignore_reason(r)) j["message"] = text(*reason);
    }
    return line(j);
  }

  void run_finished(const RunEnd& end) override {
    Json j;
    j["type"] = "suite";
    // Only failures decide the event, so a run in which no check ran, or all were ignored, ends as
    // "ok".
    j["event"] = end.failed == 0 ? "ok" : "failed";
    j["passed"] = end.passed;
    j["failed"] = end.failed;
    j["ignored"] = end.ignored;
    j["measured"] = end.measured;
    j["filtered_out"] = end.filtered_out;
    j["exec_time"] = end.exec_secs;
    out_.write(line(j));
  }

  void listing(std::span<const TestEntry* const> selected) override {
    // The lines gather in one string and go out in a single write at the end.
    std::string out = line(Json{{"type", "suite"}, {"event", "discovery"}});
    std::size_t ignored = 0;
    for (const TestEntry* e : selected) {
      const TestDesc& d = e->desc;
      if (d.ignore) ++ignored;
      Json j;
      j["type"] = "test";
      j["event"] = "discovered";
      j["name"] = text(d.name);
      j["ignore"] = d.ignore;
      // Always a string: readers of these events take it as one.
      j["ignore_message"] = text(d.ignore_message.value_or(""));
      j["source_path"] = text(d.source_file);
      j["start_line"] = d.start_line;
      j["start_col"] = d.start_col;
      j["end_line"] = d.end_line;
      j["end_col"] = d.end_col;
      out += line(j);
    }
    Json done;
    done["type"] = "suite";
    done["event"] = "completed";
    // Ignored checks are part of both sums: 5 selected with 2 ignored gives tests 5, total 5 and
    // ignored 2.
    done["tests"] = selected.size();
    done["benchmarks"] = 0;
    done["total"] = selected.size();
    done["ignored"] = ignored;
    out_.write(out + line(done));
  }

  // Runs inside a crash handler, so it builds no Json or std::string and sends fixed pieces
  // through the CrashWriter. The pending texts were rendered beforehand by crash_text. With 3
  // passed and 1 failed so far, one pending ok and two running checks, the suite line says passed
  // 4 and failed 3.
  void crash_finish(CrashWriter& w, std::span<const PendingResult* const> pending,
                    std::span<const TestDesc* const> running, const char* cause) override {
    for (const PendingResult* p : pending) {
      // Written as it stands, because result_line already ended it with a newline.
      w.text(p->text);
      count(p->outcome);
    }
    for (const TestDesc* desc : running) {
      w.text("{\"type\":\"test\",\"name\":").json_string(desc->name);
      // The cause goes inside a string that is already open, hence json_chars; json_string would
      // add quotes and break the line.
      w.text(",\"event\":\"failed\",\"message\":\"the process got ").json_chars(cause);
      w.text(" while the check ran\"}\n");
    }
    w.text("{\"type\":\"suite\",\"event\":\"failed\",\"passed\":").number(passed_);
    // The running checks never went through count(), so they are added here.
    w.text(",\"failed\":").number(failed_ + running.size());
    w.text(",\"ignored\":").number(ignored_).text(",\"measured\":0,\"filtered_out\":");
    w.number(filtered_out_).text(",\"exec_time\":");
    w.seconds(vesh::platform::monotonic_now_ns() - start_ns_).text("}\n");
  }

 private:
  // Whatever is neither ok nor ignored counts as failed, timeouts and crashes included.
  void count(Outcome outcome) {
    if (outcome == Outcome::kOk) ++passed_;
    else if (outcome == Outcome::kIgnored) ++ignored_;
    else ++failed_;
  }

  // Both outputs are held by reference and must outlive the reporter; the configuration is a copy.
  Output& out_;
  Output& err_;
  ReporterConfig config_;
  std::int64_t start_ns_ = 0;
  std::size_t passed_ = 0, failed_ = 0, ignored_ = 0, filtered_out_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(Output& out, Output& err,
                                             const ReporterConfig& config) {
  return std::make_unique<JsonReporter>(out, err, config);
}

}  // namespace tally::detail
