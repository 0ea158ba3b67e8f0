// The junit report: one XML document, written when the run ends. Characters
// that XML 1.0 does not allow (most control characters, U+FFFE, U+FFFF) are
// written as "\u{..}" text and bytes that are not UTF-8 as U+FFFD, so the
// document is well-formed whatever a check printed.
//
// Two forms: the check runner's (Contract::kRunner), as its contract fixes
// it, and the fuller one of programs built on tally, which CI tools read: the
// suite named after the program, each failure with its first line as its
// message and its whole text inside, skips with their reasons, crashes as
// errors. The latter keeps every finished case rendered, so that a crash can
// still write the document whole (crash_finish).
#include <cstdio>

#include "crash_report.h"
#include "tally_internal.h"
#include "vesh/platform/platform.h"

namespace tally::detail {
namespace {

// The code point at `s[i]` and its length in bytes; length 0 when the bytes
// there are not well-formed UTF-8.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t len;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; min = 0x10000; }
  else return {0, 0};
  if (i + len > s.size()) return {0, 0};
  char32_t cp = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool xml_allowed(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
}

// Text for an attribute value or element content.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (!xml_allowed(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp == '&') {
      out += "&amp;";
    } else if (cp == '<') {
      out += "&lt;";
    } else if (cp == '>') {
      out += "&gt;";
    } else if (cp == '"') {
      out += "&quot;";
    } else if (cp == '\'') {
      out += "&apos;";
    } else if (cp == '\r' || cp == '\t' || cp == '\n') {
      // Kept as references so that attribute values keep them too.
      out += cp == '\r' ? "&#13;" : cp == '\t' ? "&#9;" : "\n";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string attr(std::string_view name, std::string_view value) {
  return std::string(" ") + std::string(name) + "=\"" + xml_escape(value) + "\"";
}

// "a::b::c" as junit's class ("a::b") and name ("c"); a name without "::"
// belongs to the class `fallback`.
std::pair<std::string_view, std::string_view> split_name(std::string_view name,
                                                         std::string_view fallback) {
  std::size_t cut = name.rfind("::");
  if (cut == std::string_view::npos) return {fallback, name};
  return {name.substr(0, cut), name.substr(cut + 2)};
}

class JunitReporter final : public Reporter {
 public:
  JunitReporter(Output& out, Output& err, const ReporterConfig& config)
      : out_(out), err_(err), config_(config) {}

  void run_started(const RunStart&) override {}
  void check_started(const TestDesc&) override {}

  void check_slow(const TestDesc& desc, int seconds) override {
    err_.write(slow_line(desc, seconds));
  }

  void check_finished(const CheckResult&) override {}

  void run_finished(const RunEnd& end) override {
    std::string cases;
    for (const CheckResult& r : end.results) {
      std::string_view name = r.desc->name;
      std::size_t cut = name.rfind("::");
      std::string_view classname = cut == std::string_view::npos ? "" : name.substr(0, cut);
      std::string_view shortname = cut == std::string_view::npos ? name : name.substr(cut + 2);
      cases += std::string("<testcase") + attr("classname", classname) + attr("name", shortname) +
               attr("time", seconds_text(r.exec_secs, 3)) + ">";
      switch (r.outcome) {
        case Outcome::kOk: break;
        case Outcome::kFailed: cases += "<failure type=\"assert\"/>"; break;
        case Outcome::kFailedMsg:
          cases += std::string("<failure type=\"assert\"") + attr("message", r.message) + "/>";
          break;
        case Outcome::kTimedOut:
          cases += std::string("<failure type=\"timeout\"") + attr("message", r.message) + "/>";
          break;
        case Outcome::kCrashed:
          cases += std::string("<failure type=\"crash\"") + attr("message", r.message) + "/>";
          break;
        case Outcome::kIgnored: cases += "<skipped/>"; break;
      }
      bool show = is_failure(r.outcome) || (r.outcome == Outcome::kOk && config_.show_output);
      if (show && !r.output.empty()) {
        cases += std::string("<system-out>") + xml_escape(r.output) + "</system-out>";
      }
      cases += "</testcase>\n";
    }
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    doc += "<testsuite name=\"test\" package=\"test\" id=\"0\" errors=\"0\"" +
           attr("failures", std::to_string(end.failed)) +
           attr("tests", std::to_string(end.results.size())) +
           attr("skipped", std::to_string(end.ignored)) +
           attr("time", seconds_text(end.exec_secs, 3)) + ">\n";
    doc += cases + "</testsuite>\n</testsuites>\n";
    out_.write(doc);
  }

  // A listing has no junit form; it reads as the default one.
  void listing(std::span<const TestEntry* const> selected) override {
    out_.write(list_lines(selected) + list_counts(selected));
  }

 private:
  Output& out_;
  Output& err_;
  ReporterConfig config_;
};

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// A failure's whole text: each failure at its position, then the note.
std::string failure_text(const CheckResult& r) {
  std::string text;
  for (const Failure& f : r.failures) {
    if (!f.file.empty()) {
      text += f.file + ":" + std::to_string(f.line) + ":" + std::to_string(f.column) + ":\n";
    }
    text += f.message + "\n";
  }
  if (!r.message.empty()) text += r.message + "\n";
  return text;
}

// The element that says how a case went wrong, or was skipped; empty for a
// passed one.
std::string verdict_element(const CheckResult& r) {
  std::string_view summary =
      first_line(r.failures.empty() ? std::string_view(r.message) : r.failures.front().message);
  auto element = [&](const char* tag, const char* type) {
    return std::string("<") + tag + attr("message", summary) + attr("type", type) + ">" +
           xml_escape(failure_text(r)) + "</" + tag + ">";
  };
  switch (r.outcome) {
    case Outcome::kOk: return {};
    case Outcome::kFailed:
    case Outcome::kFailedMsg: return element("failure", "assert");
    case Outcome::kTimedOut: return element("failure", "timeout");
    case Outcome::kCrashed: return element("error", "crash");
    case Outcome::kIgnored: break;
  }
  std::optional<std::string_view> reason = ignore_reason(r);
  return reason ? "<skipped" + attr("message", *reason) + "/>" : std::string("<skipped/>");
}

class ProgramJunitReporter final : public Reporter {
 public:
  ProgramJunitReporter(Output& out, Output& err, const ReporterConfig& config)
      : out_(out), err_(err), config_(config) {}

  void run_started(const RunStart&) override { start_ns_ = vesh::platform::monotonic_now_ns(); }
  void check_started(const TestDesc&) override {}

  void check_slow(const TestDesc& desc, int seconds) override {
    err_.write(slow_line(desc, seconds));
  }

  void check_finished(const CheckResult& r) override {
    cases_ += case_text(r);
    count(r.outcome);
  }

  std::string crash_text(const CheckResult& r) const override { return case_text(r); }

  void run_finished(const RunEnd& end) override {
    std::string counts = attr("tests", std::to_string(tests_)) +
                         attr("failures", std::to_string(failures_)) +
                         attr("errors", std::to_string(errors_)) +
                         attr("skipped", std::to_string(skipped_)) +
                         attr("time", seconds_text(end.exec_secs, 3));
    std::string name = attr("name", config_.suite_name);
    out_.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" + name + counts +
               ">\n<testsuite" + name + counts + ">\n" + cases_ + "</testsuite>\n</testsuites>\n");
  }

  void listing(std::span<const TestEntry* const> selected) override {
    out_.write(list_lines(selected) + list_counts(selected));
  }

  // The document as far as the run came: the finished cases, each running
  // check as an error with the crash's cause.
  void crash_finish(CrashWriter& w, std::span<const PendingResult* const> pending,
                    std::span<const TestDesc* const> running, const char* cause) override {
    for (const PendingResult* p : pending) count(p->outcome);
    std::int64_t took = vesh::platform::monotonic_now_ns() - start_ns_;
    auto counts = [&] {
      w.text(" tests=\"").number(tests_ + running.size()).text("\" failures=\"").number(failures_);
      w.text("\" errors=\"").number(errors_ + running.size()).text("\" skipped=\"").number(skipped_);
      w.text("\" time=\"").seconds(took).text("\">\n");
    };
    w.text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"").xml_text(config_.suite_name);
    w.text("\"");
    counts();
    w.text("<testsuite name=\"").xml_text(config_.suite_name).text("\"");
    counts();
    w.text(cases_);
    for (const PendingResult* p : pending) w.text(p->text);
    for (const TestDesc* desc : running) {
      auto [classname, name] = split_name(desc->name, config_.suite_name);
      w.text("<testcase classname=\"").xml_text(classname).text("\" name=\"").xml_text(name);
      w.text("\" time=\"").seconds(took).text("\"><error message=\"the process got ").xml_text(cause);
      w.text(" while the check ran\" type=\"crash\">the process got ").xml_text(cause);
      w.text(" while the check ran\n</error></testcase>\n");
    }
    w.text("</testsuite>\n</testsuites>\n");
  }

 private:
  std::string case_text(const CheckResult& r) const {
    auto [classname, name] = split_name(r.desc->name, config_.suite_name);
    std::string text = std::string("<testcase") + attr("classname", classname) +
                       attr("name", name) + attr("time", seconds_text(r.exec_secs, 3)) + ">" +
                       verdict_element(r);
    bool show = is_failure(r.outcome) || (r.outcome == Outcome::kOk && config_.show_output);
    if (show && r.printed_bytes > 0) {
      text += "<system-out>" + xml_escape(std::string_view(r.output).substr(0, r.printed_bytes)) +
              "</system-out>";
    }
    return text + "</testcase>\n";
  }

  void count(Outcome outcome) {
    ++tests_;
    if (outcome == Outcome::kCrashed) ++errors_;
    else if (is_failure(outcome)) ++failures_;
    else if (outcome == Outcome::kIgnored) ++skipped_;
  }

  Output& out_;
  Output& err_;
  ReporterConfig config_;
  std::int64_t start_ns_ = 0;
  std::string cases_;  // every finished case, rendered
  std::size_t tests_ = 0, failures_ = 0, errors_ = 0, skipped_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(Output& out, Output& err,
                                              const ReporterConfig& config) {
  if (config.contract == Contract::kProgram) {
    return std::make_unique<ProgramJunitReporter>(out, err, config);
  }
  return std::make_unique<JunitReporter>(out, err, config);
}

}  // namespace tally::detail
