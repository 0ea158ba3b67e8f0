#include "vesh/common/id_validate.h"

#include <algorithm>

#include "vesh/common/quote.h"

namespace vesh::common::id_validate {
namespace {

// Explicit ranges keep the answer independent of the locale; bytes of non-ASCII UTF-8 text match
// none of them.
bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

}  // namespace

platform::Expected<void, InvalidId> validate_id(std::string_view id) {
  // The empty test is needed because all_of is true for an empty range.
  if (id.empty() || id.size() > 64 || !std::all_of(id.begin(), id.end(), allowed)) {
    return platform::unexpected(InvalidId{std::string(id)});
  }
  return {};
}

std::string debug_repr(const InvalidId& e) { return "InvalidId(" + quote(e.id) + ")"; }

}  // namespace vesh::common::id_validate

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include "tally/tally.h"

#define TALLY_PREFIX "common::id_validate::tests::"
#define TALLY_SOURCE "src\\common\\id_validate"

namespace vesh::common::id_validate::tests {

TALLY_CHECK(accepts_reasonable_ids) {
  for (std::string_view id : {"alpha", "alpha-1", "a_b_c", "A1", "ventoril", "X-Y-Z-9"}) {
    ASSERT_MSG(validate_id(id).has_value(), id, " should pass");
  }
}

TALLY_CHECK(rejects_hostile_ids) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of "a\0b"; as a plain literal it would end at the NUL and
  // pass as "a".
  for (std::string_view id : {""sv, "../x"sv, "a/b"sv, "a\\b"sv, "a b"sv, "a;b"sv, "a|b"sv,
                              "a&b"sv, "a$b"sv, "a`b"sv, "a\"b"sv, "a'b"sv, "a.b"sv,
                              "a\nb"sv, "a\0b"sv}) {
    ASSERT_MSG(!validate_id(id).has_value(), tally::quote(id), " should fail");
  }
  // 65 is the first length past the limit.
  std::string long_id(65, 'x');
  ASSERT_MSG(!validate_id(long_id).has_value(), "65 chars should fail");
}

std::span<const tally::TestEntry> checks() {
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(accepts_reasonable_ids),
      TALLY_ENTRY(rejects_hostile_ids),
  };
  return kChecks;
}

}  // namespace vesh::common::id_validate::tests
#endif  // VESH_WITH_CHECKS
