// The process entry of the check runner.
#include <string>

#include "vesh/platform/platform.h"
#include "vesh/platform/thread.h"
#include "registry.h"

namespace {

// Hands the registry to the harness, after making sure it is what the harness
// expects: every check once, in name order, none missing.
void generated_main() {
  std::span<const tally::TestEntry* const> table = vesh::registry();
  std::string problem;
  if (!tally::registry_is_sorted_and_unique(table, &problem)) {
    (void)vesh::platform::write_stderr("error: registry out of order or repeated at " + problem +
                                       "\n");
    std::exit(101);
  }
  if (table.size() != vesh::kRegisteredChecks) {
    (void)vesh::platform::write_stderr("error: registry holds " + std::to_string(table.size()) +
                                       " checks, expected " +
                                       std::to_string(vesh::kRegisteredChecks) + "\n");
    std::exit(101);
  }
  tally::test_main_static(table);
}

// Sets up the main thread and runs `entry`; the process ends with status 0
// when it returns.
int start(void (*entry)(), int /*argc*/, char** /*argv*/) {
  vesh::platform::set_thread_name("main");
  entry();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return start(generated_main, argc, argv); }
