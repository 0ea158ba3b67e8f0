// The report formats by name: --format looks them up here, the usage text
// lists them from here, and a new format is one more row (and its file).
#include "tally_internal.h"

namespace tally::detail {
namespace {

constexpr ReporterKind kReporters[] = {
    {"pretty", "a line per check (the default)", false, &make_pretty_reporter},
    {"terse", "a character per check", false, &make_terse_reporter},
    {"json", "a JSON object per event, one a line", true, &make_json_reporter},
    {"junit", "one XML document at the end", true, &make_junit_reporter},
};

}  // namespace

std::span<const ReporterKind> reporter_kinds() { return kReporters; }

const ReporterKind* find_reporter(std::string_view name) {
  for (const ReporterKind& kind : kReporters) {
    if (kind.name == name) return &kind;
  }
  return nullptr;
}

}  // namespace tally::detail
