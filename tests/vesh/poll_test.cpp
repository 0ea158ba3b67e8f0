// The poll command (vesh::poll) at its edges: the argument list and the
// handoff-child variable.
#include <string>
#include <vector>

#include "vesh/platform/platform.h"
#include "tally/tally.h"
#include "vesh/poll.h"

#define TALLY_PREFIX "vesh_poll_test::"
#define TALLY_SOURCE "tests\\vesh\\poll_test"

namespace {

// Lock and saved variables for a check that changes the environment.
struct EnvFixture {
  tally::EnvLock::Held held = tally::shared_env_lock().lock();
  tally::EnvGuard guard{"QEL_HOME", "LOCALAPPDATA", "HOME", "USERPROFILE", "XDG_DATA_HOME",
                        "VESH_HANDOFF_CHILD"};
};

TALLY_CHECK(poll_argv_copies_the_identifier_verbatim) {
  using Argv = std::vector<std::string>;
  ASSERT_EQ(vesh::poll::rewrite_poll_argv("", false, false), (Argv{"poll", "", "listen"}));
  ASSERT_EQ(vesh::poll::rewrite_poll_argv("x-psyche", false, true),
            (Argv{"poll", "x-psyche", "listen", "--psyche"}));
}

TALLY_CHECK(handoff_child_counts_the_empty_value) {
  EnvFixture env;
  vesh::platform::env_set("VESH_HANDOFF_CHILD", "");
  ASSERT(vesh::poll::is_handoff_child());
  vesh::platform::env_remove("VESH_HANDOFF_CHILD");
  ASSERT(!vesh::poll::is_handoff_child());
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(poll_argv_copies_the_identifier_verbatim),
    TALLY_ENTRY(handoff_child_counts_the_empty_value),
};

}  // namespace

int main() { return tally::main_with(kTests); }
