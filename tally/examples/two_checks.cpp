// A complete tally runner with two checks: build it, run it, and it prints
// one line per check and a summary, and ends with status 0 when both pass.
#include <string>
#include <vector>

#include "tally/tally.h"

// The prefix every name of this file's checks starts with, and the source
// path the listing shows.
#define TALLY_PREFIX "example::"
#define TALLY_SOURCE "two_checks"

namespace example {

TALLY_CHECK(addition) { ASSERT_EQ(2 + 2, 4); }

TALLY_CHECK(words_join) {
  std::vector<std::string> words{"one", "two"};
  ASSERT_EQ_MSG(words[0] + " " + words[1], std::string("one two"), "joined ", tally::debug(words));
}

}  // namespace example

int main() {
  using namespace example;
  static const tally::TestEntry checks[] = {
      TALLY_ENTRY(addition),
      TALLY_ENTRY(words_join),
  };
  return tally::main_with(checks);
}
