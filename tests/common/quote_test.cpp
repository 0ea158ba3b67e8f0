// The quoting of the library's debug forms (common::quote, which is the
// harness's tally::quote).
#include <string>

#include "vesh/common/quote.h"
#include "tally/tally.h"

#define TALLY_PREFIX "common_quote_test::"
#define TALLY_SOURCE "tests\\common\\quote_test"

namespace {

// The library's quoting is the harness's (one routine), so that the debug
// forms read the same whichever of the two made them; what it escapes is
// the rule the debug forms are read by.
TALLY_CHECK(library_quoting_matches_the_harness) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\""},  // other bytes as they stand
  };
  for (const Case& c : cases) {
    ASSERT_EQ_MSG(vesh::common::quote(c.text), c.quoted, "quoting ", tally::quote(c.text));
  }
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(library_quoting_matches_the_harness),
};

}  // namespace

int main() { return tally::main_with(kTests); }
