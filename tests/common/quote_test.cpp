// The library's quoting (common::quote) against the harness's.
#include <string>

#include "vesh/common/quote.h"
#include "tally/tally.h"

#define TALLY_PREFIX "common_quote_test::"
#define TALLY_SOURCE "tests\\common\\quote_test"

namespace {

// The library's quoting is the harness's, byte for byte, so that the debug
// forms read the same whichever of the two made them.
TALLY_CHECK(library_quoting_matches_the_harness) {
  for (int b = 0; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    ASSERT_EQ_MSG(common::quote(one), tally::quote(one), "byte ", b);
  }
  const std::string mixed = std::string("a\"b\\c\n\x1b caf\xc3\xa9 \xff", 15) + '\0';
  ASSERT_EQ(common::quote(mixed), tally::quote(mixed));
  ASSERT_EQ(common::quote("a\nb"), std::string("\"a\\nb\""));
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(library_quoting_matches_the_harness),
};

}  // namespace

int main() { return tally::main_with(kTests); }
