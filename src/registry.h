// The table of registered checks: every module's checks, in ascending byte
// order of their full names, built once and never changed.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "tally/tally.h"

// The modules that register checks, each with the number of checks it
// exports (from the `checks()` at the end of its source), in the byte order
// of their check prefixes ("live::wrapper::echo_fire::tests::" before
// "live::wrapper::tests::"), so that the whole table is in name order. This
// list alone makes the registry's declarations, its table and its count; a
// module with checks adds one line here and its names to
// tests/expected/registry-names.txt.
#define VESH_REGISTERED_MODULES(X)     \
  X(common::handoff, 11)               \
  X(common::id_validate, 2)            \
  X(common::spool, 16)                 \
  X(common::tessel, 2)                 \
  X(common::types, 1)                  \
  X(common::veshery, 4)                \
  X(common::wrapper_state, 4)          \
  X(live::start, 2)                    \
  X(live::wrapper::echo_fire, 12)      \
  X(live::wrapper::lifecycle, 2)       \
  X(live::wrapper, 6)                  \
  X(vesh::hook_idle, 6)                \
  X(vesh::plugin_session_start, 8)     \
  X(vesh::poll, 6)                     \
  X(vesh::resume, 2)

namespace vesh {

// A module of the registry: its namespace ("common::spool") and how many
// checks it registers.
struct RegisteredModule {
  std::string_view name;
  std::size_t checks;
};

#define VESH_REGISTERED_MODULE_ENTRY(ns, count) RegisteredModule{#ns, count},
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
