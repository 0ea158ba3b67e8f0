// The table of registered checks: every module's checks, in ascending byte
// order of their full names, built once and never changed.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "tally/tally.h"

// The modules that register checks: each module's namespace under vesh::,
// the prefix of its check names (which the checks' names carry as they
// always were, "common::spool" for vesh::common::spool), and the number of
// checks it exports (from the `checks()` at the end of its source), in the byte order
// of their check prefixes ("live::wrapper::echo_fire::tests::" before
// "live::wrapper::tests::"), so that the whole table is in name order. This
// list alone makes the registry's declarations, its table and its count; a
// module with checks adds one line here and its names to
// tests/expected/registry-names.txt.
#define VESH_REGISTERED_MODULES(X)                            \
  X(common::handoff, "common::handoff", 11)                   \
  X(common::id_validate, "common::id_validate", 2)            \
  X(common::spool, "common::spool", 16)                       \
  X(common::tessel, "common::tessel", 2)                      \
  X(common::types, "common::types", 1)                        \
  X(common::veshery, "common::veshery", 4)                    \
  X(common::wrapper_state, "common::wrapper_state", 4)        \
  X(live::start, "live::start", 2)                            \
  X(live::wrapper::echo_fire, "live::wrapper::echo_fire", 12) \
  X(live::wrapper::lifecycle, "live::wrapper::lifecycle", 2)  \
  X(live::wrapper, "live::wrapper", 6)                        \
  X(hook_idle, "vesh::hook_idle", 6)                          \
  X(plugin_session_start, "vesh::plugin_session_start", 8)    \
  X(poll, "vesh::poll", 6)                                    \
  X(resume, "vesh::resume", 2)

namespace vesh {

// A module of the registry: the prefix of its check names ("common::spool")
// and how many checks it registers.
struct RegisteredModule {
  std::string_view name;
  std::size_t checks;
};

#define VESH_REGISTERED_MODULE_ENTRY(ns, prefix, count) RegisteredModule{prefix, count},
inline constexpr RegisteredModule kRegisteredModules[] = {
    VESH_REGISTERED_MODULES(VESH_REGISTERED_MODULE_ENTRY)};
#undef VESH_REGISTERED_MODULE_ENTRY

// The number of checks the registry holds.
inline constexpr std::size_t kRegisteredChecks = [] {
  std::size_t n = 0;
  for (const RegisteredModule& m : kRegisteredModules) n += m.checks;
  return n;
}();
static_assert(kRegisteredChecks == 84, "the check runner registers exactly 84 checks");

std::span<const tally::TestEntry* const> registry();

}  // namespace vesh
