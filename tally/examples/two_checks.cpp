// A complete runner of two checks on the tally harness. It uses the public
// header and tally::main_with only, so it builds against an installed
// package as well as inside this repository:
//
//   find_package(tally CONFIG REQUIRED)
//   add_executable(two_checks two_checks.cpp)
//   target_link_libraries(two_checks PRIVATE tally::tally)
//
// Run it like any tally runner: `two_checks`, `two_checks --list`,
// `two_checks words --test-threads 1`, `two_checks --help`.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tally/tally.h"

// What the checks' names start with, and the source path the listing shows.
#define TALLY_PREFIX "example::tests::"
#define TALLY_SOURCE "examples\\two_checks"

namespace example {

// The code under test: the words of a text, split at runs of spaces.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = text.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    std::size_t end = std::min(text.find(' ', start), text.size());
    words.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

}  // namespace example

namespace example::tests {

TALLY_CHECK(empty_text_has_no_words) {
  ASSERT(split_words("").empty());
  ASSERT_EQ_MSG(split_words("   ").size(), 0u, "spaces alone are no word");
}

TALLY_CHECK(words_split_at_runs_of_spaces) {
  ASSERT_EQ(split_words(" one  two three "),
            (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace example::tests

int main() {
  using namespace example::tests;
  // main_with sorts the table by name and refuses a name given twice.
  static const tally::TestEntry entries[] = {
      TALLY_ENTRY(empty_text_has_no_words),
      TALLY_ENTRY(words_split_at_runs_of_spaces),
  };
  return tally::main_with(entries);
}
