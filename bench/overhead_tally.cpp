// A runner of N empty checks on tally, to measure what the harness itself
// costs per check (scripts/bench-runner.sh times it beside the same checks
// in GoogleTest). N comes from VESH_EMPTY_CHECKS in the environment (default
// 2000; the benchmark script runs 20000); the command line is tally's own.
#include <string>
#include <vector>

#include "vesh/platform/platform.h"
#include "tally/tally.h"

namespace {
void empty_body() {}
}  // namespace

int main() {
  std::size_t n = 2000;
  if (auto v = vesh::platform::env_text("VESH_EMPTY_CHECKS")) n = std::stoul(*v);
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string digits = std::to_string(i);
    names.push_back("empty::check_" + std::string(6 - digits.size(), '0') + digits);
  }
  std::vector<tally::TestEntry> entries;
  for (const std::string& name : names) {
    tally::TestEntry e{};
    e.desc.name = name;
    e.desc.source_file = "bench\\overhead_tally";
    e.fn = &tally::check_fn<&empty_body>;
    entries.push_back(e);
  }
  return tally::main_with(entries);
}
