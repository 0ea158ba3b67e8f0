/*
 * Builds the argument list for a poll listener and tells whether the process environment carries
 * the handoff child variable. The two functions are independent: the first depends on its
 * arguments alone, the second on the environment at the moment of the call.
 */
#include "vesh/poll.h"

#include "vesh/common/handoff.h"
#include "vesh/platform/platform.h"

namespace vesh::poll {

// The order is fixed: poll, the id, listen, then at most one flag. The id is copied in as it
// stands, with no validation, so the result does not depend on the caller's buffer.
std::vector<std::string> rewrite_poll_argv(std::string_view id, bool live, bool psyche) {
  std::vector<std::string> argv{"poll", std::string(id), "listen"};
  // Psyche is tested first and so wins when both flags are set: ("weird", true, true) ends in
  // --psyche and has no --live.
  if (psyche) {
    argv.emplace_back("--psyche");
  } else if (live) {
    argv.emplace_back("--live");
  }
  return argv;
}

// Only whether env_get reports text matters; the text itself is not compared with anything.
bool is_handoff_child() {
  return platform::env_get(common::handoff::HANDOFF_CHILD_ENV).is_text();
}

}  // namespace vesh::poll

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include <algorithm>

#include "tally/tally.h"

#define TALLY_PREFIX "vesh::poll::tests::"
#define TALLY_SOURCE "src\\vesh\\poll"

namespace vesh::poll::tests {

using Argv = std::vector<std::string>;

bool contains(const Argv& argv, std::string_view item) {
  return std::find(argv.begin(), argv.end(), item) != argv.end();
}

TALLY_CHECK(argv_rewrite_live_path) {
  ASSERT_EQ(rewrite_poll_argv("ventoril", true, false),
            (Argv{"poll", "ventoril", "listen", "--live"}));
}

TALLY_CHECK(argv_rewrite_never_includes_setup) {
  // Only the first element spells out std::pair; the others take their type from it. The case with
  // both flags set has a check of its own below.
  for (auto [live, psyche] : {std::pair{true, false}, {false, true}, {false, false}}) {
    Argv argv = rewrite_poll_argv("id", live, psyche);
    ASSERT_MSG(!contains(argv, "--setup"), "argv must not contain --setup: ", tally::debug(argv));
  }
}

TALLY_CHECK(argv_rewrite_plain_listener) {
  ASSERT_EQ(rewrite_poll_argv("scratch", false, false), (Argv{"poll", "scratch", "listen"}));
}

TALLY_CHECK(argv_rewrite_psyche_path) {
  ASSERT_EQ(rewrite_poll_argv("ventoril-psyche", false, true),
            (Argv{"poll", "ventoril-psyche", "listen", "--psyche"}));
}

TALLY_CHECK(argv_rewrite_psyche_wins_when_both_flags_set) {
  Argv argv = rewrite_poll_argv("weird", true, true);
  ASSERT_MSG(contains(argv, "--psyche"),
             "assertion failed: argv.contains(&\"--psyche\".to_string())");
  ASSERT_MSG(!contains(argv, "--live"),
             "assertion failed: !argv.contains(&\"--live\".to_string())");
}

TALLY_CHECK(is_handoff_child_reads_env_var) {
  // Pins the variable's name. The call's result is discarded because it depends on the environment
  // the checks run in.
  ASSERT_EQ(common::handoff::HANDOFF_CHILD_ENV, "VESH_HANDOFF_CHILD");
  (void)is_handoff_child();
}

std::span<const tally::TestEntry> checks() {
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(argv_rewrite_live_path),
      TALLY_ENTRY(argv_rewrite_never_includes_setup),
      TALLY_ENTRY(argv_rewrite_plain_listener),
      TALLY_ENTRY(argv_rewrite_psyche_path),
      TALLY_ENTRY(argv_rewrite_psyche_wins_when_both_flags_set),
      TALLY_ENTRY(is_handoff_child_reads_env_var),
  };
  return kChecks;
}

}  // namespace vesh::poll::tests
#endif  // VESH_WITH_CHECKS
