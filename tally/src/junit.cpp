// The junit report: one XML document, written when the run ends. Characters
// that XML 1.0 does not allow (most control characters, U+FFFE, U+FFFF) are
// written as "\u{..}" text and bytes that are not UTF-8 as U+FFFD, so the
// document is well-formed whatever a check printed.
#include <cstdio>

#include "tally_internal.h"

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

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(Output& out, Output& err,
                                              const ReporterConfig& config) {
  return std::make_unique<JunitReporter>(out, err, config);
}

}  // namespace tally::detail
