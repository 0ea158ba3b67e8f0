// Checks that register themselves: no table and no main. TALLY_TEST defines
// a check where it stands; TALLY_SUITE names the checks in its block; the
// program links tally::tally_main, whose main() runs them all:
//
//   add_executable(self_registered self_registered.cpp)
//   target_link_libraries(self_registered PRIVATE tally::tally_main)
//   tally_discover_checks(self_registered)
//
// run: --test-threads 1
// prints: test words::empty_text_has_none ... ok
// prints: test words::runs_of_spaces_split_once ... ok
// prints: test counts_words_in_a_line ... ok
// prints: test result: ok. 3 passed; 0 failed; 0 ignored
#include <string>
#include <string_view>
#include <vector>

#include "tally/tally.h"

namespace {

// The code under test: the words of a text, split at runs of spaces.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while ((at = text.find_first_not_of(' ', at)) != std::string_view::npos) {
    std::size_t end = text.find(' ', at);
    words.emplace_back(text.substr(at, end - at));
    at = end == std::string_view::npos ? text.size() : end;
  }
  return words;
}

}  // namespace

TALLY_SUITE("words") {

TALLY_TEST(empty_text_has_none) { ASSERT(split_words("   ").empty()); }

TALLY_TEST(runs_of_spaces_split_once) {
  ASSERT_EQ(split_words(" one  two "), (std::vector<std::string>{"one", "two"}));
}

}  // TALLY_SUITE

// Outside a suite a check is named by itself.
TALLY_TEST(counts_words_in_a_line) { ASSERT_EQ(split_words("a b c").size(), 3u); }
