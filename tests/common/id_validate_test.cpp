// The identifier rule (common::id_validate) at its edges.
#include <string>
#include <utility>

#include "vesh/common/id_validate.h"
#include "tally/tally.h"

// Runs identifiers through validate_id, comparing acceptance with a table, then looks at the error
// of one refusal.
#define TALLY_PREFIX "common_id_validate_test::"
#define TALLY_SOURCE "tests\\common\\id_validate_test"

namespace {

TALLY_CHECK(identifier_rule_edges) {
  // The length limit lies between 64 and 65 bytes; a leading hyphen or digit passes, while bytes
  // beyond ASCII and control characters fail.
  const std::pair<std::string, bool> cases[] = {
      {std::string(64, 'x'), true}, {std::string(65, 'x'), false}, {"-", true},
      {"_", true}, {"--x", true}, {"9lives", true}, {"caf\xc3\xa9", false},
      {"a..b", false}, {"..", false}, {"a\tb", false}, {"a\x7f", false},
  };
  for (const auto& [id, ok] : cases) {
    // Quoted, since some cases hold a tab or DEL.
    ASSERT_EQ_MSG(vesh::common::id_validate::validate_id(id).has_value(), ok, tally::quote(id));
  }
  auto rejected = vesh::common::id_validate::validate_id("a/b");
  ASSERT(!rejected.has_value());
  ASSERT_EQ(rejected.error().id, std::string("a/b"));
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(identifier_rule_edges),
};

}  // namespace

int main() { return tally::main_with(kTests); }
