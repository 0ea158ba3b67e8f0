// Which checks a run selects: filters, skip filters and --filter patterns,
// and for programs built on tally the share of a sharded run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/platform/expected.h"
#include "tally_internal.h"

namespace tally::detail {

// Whether `name` matches `pattern` whole, where `*` stands for any run of
// bytes ("::" included) and `?` for one byte.
bool glob_match(std::string_view pattern, std::string_view name);

// --filter's text as GoogleTest reads it: patterns separated by ':' (a lone
// one: "::" belongs to names), the patterns after the first '-' leaving out
// what they match. "ring::*:-ring::slow*".
struct FilterPatterns {
  std::vector<std::string> positive;
  std::vector<std::string> negative;
};
FilterPatterns parse_filter(std::string_view text);

// The checks that the options select, in the order of `tests`. A filter or
// skip filter holds when the name contains it (equals it, with --exact); for
// programs built on tally one with `*` or `?` is a glob that must match the
// whole name.
std::vector<const TestEntry*> select(std::span<const TestEntry* const> tests, const Options& o);

// A share of a run split across processes or machines: the checks whose
// place among the selected ones, counted from 0, leaves `index` when divided
// by `total`.
struct Shard {
  std::uint64_t index = 0;
  std::uint64_t total = 1;
};
// TEST_TOTAL_SHARDS and TEST_SHARD_INDEX, both or neither; the refusal of a
// bad value. TEST_SHARD_STATUS_FILE, when set, is created (a build system
// reads it as "this program shards").
vesh::platform::Expected<std::optional<Shard>, std::string> shard_from_environment();
void keep_shard(std::vector<const TestEntry*>& selected, const Shard& shard);

}  // namespace tally::detail
