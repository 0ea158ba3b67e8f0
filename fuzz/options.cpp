// The runner's command-line parser over arbitrary argument lists: the input
// is split at NUL bytes into arguments. Parsing must never crash, and a parse
// that succeeds must give options that agree with themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tally_internal.h"

// With experimental mode on, -Z and everything behind it are reachable too.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesh::platform::env_set("TALLY_EXPERIMENTAL", "1");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(std::move(current));

  auto parsed = tally::detail::parse_options(args);
  if (!parsed) {
    if (parsed.error().empty()) std::abort();  // every refusal says why
    return 0;
  }
  const tally::detail::Options& o = *parsed;
  if (o.help) return 0;
  if (o.include_ignored && o.ignored) std::abort();
  if (o.test_threads && *o.test_threads == 0) std::abort();
  const tally::detail::ReporterKind* format = tally::detail::find_reporter(o.format);
  if (format == nullptr) std::abort();  // an accepted format is one of the table's
  if (!o.unstable && (o.shuffle || o.shuffle_seed || o.report_time || o.ensure_time ||
                      o.fail_fast || format->experimental)) {
    std::abort();  // experimental options need -Z unstable-options
  }
  return 0;
}
