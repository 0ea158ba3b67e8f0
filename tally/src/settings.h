// What a run reads from the environment: the harness's own variables, each
// checked when read, with one decimal reader for every number among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesh/platform/expected.h"
#include "tally_internal.h"

namespace tally::detail {

// The one reader of whole decimal numbers, for the command line and the
// environment alike: digits, optionally after one "+". The error says what is
// wrong with the text ("the value is empty", "`x` is not a whole decimal
// number", "`x` is too large").
vesh::platform::Expected<std::uint64_t, std::string> read_decimal(std::string_view text);
// The same, with nothing for any refused text.
std::optional<std::uint64_t> decimal(std::string_view text);

// Seconds above 0, whole or with a fraction ("2", "0.25").
std::optional<double> read_seconds(std::string_view text);

// "WARN,CRITICAL" in whole milliseconds, WARN not above CRITICAL.
std::optional<TimeLimit> parse_time_limit(std::string_view text);

// A switch of ours is on when it is present with any value but "0".
bool switch_on(const char* name);
// TALLY_EXPERIMENTAL: set to anything but "" or "0" allows -Z.
bool experimental_mode_enabled();

// Each gives the setting, or the message of the refused variable ("environment
// variable NAME should be ..., but it is "VALUE"").

// --test-threads, else TALLY_TEST_THREADS, else the processors available.
vesh::platform::Expected<std::size_t, std::string> thread_count(const Options& o);
// The stack size of worker threads; 0 keeps the system's default.
vesh::platform::Expected<std::size_t, std::string> stack_size();
// The time limits of each kind of check, defaults where a variable is unset.
vesh::platform::Expected<TimeLimits, std::string> time_limits();
// The seed given on the command line or in the environment; else one made
// from the clocks.
vesh::platform::Expected<std::uint64_t, std::string> pick_seed(const Options& o);

}  // namespace tally::detail
