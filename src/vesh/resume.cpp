/*
 * Recognises ids that end in -w followed by decimal digits, such as foo-w1, by looking at the text
 * alone.
 */
#include "vesh/resume.h"

#include <algorithm>

namespace vesh::resume {

bool is_worker_perch(std::string_view id) {
  // Searching from the right makes the last -w decide: a-w1-w2 is judged by "2", while a-w1-wx is
  // rejected. Position 0 means nothing stands before the marker, so -w1 is rejected too.
  std::size_t at = id.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view digits = id.substr(at + 2);
  // The empty test is needed because all_of is true for an empty range, which would accept foo-w.
  // Digits are ASCII only and their number is not limited, since they are never converted.
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace vesh::resume

// ---- Checks ----------------------------------------------------------------
#ifdef VESH_WITH_CHECKS

#include <utility>

#include "tally/tally.h"

#define TALLY_PREFIX "vesh::resume::tests::"
#define TALLY_SOURCE "src\\vesh\\resume"

namespace vesh::resume::tests {

// In my-widget the marker is found but "idget" follows it, so this case exercises the digit test;
// w1 has no hyphen and fails at the search.
TALLY_CHECK(is_worker_perch_false_cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"mernoval", "mernoval is not worker"},
      {"my-widget", "my-widget has no digits after -w"},
      {"foo-psyche", "foo-psyche is not worker"},
      {"w1", "w1 has no prefix before -w"},
      {"foo-w", "foo-w has no digits after -w"},
      {"foo-W1", "foo-W1 is uppercase, case sensitive"},
  };
  for (const auto& [id, message] : cases) ASSERT_MSG(!is_worker_perch(id), message);
}

TALLY_CHECK(is_worker_perch_true_cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"foo-w1", "foo-w1 should be worker"},
      {"bar-w42", "bar-w42 should be worker"},
      {"agent-w0", "agent-w0 should be worker"},
  };
  for (const auto& [id, message] : cases) ASSERT_MSG(is_worker_perch(id), message);
}

std::span<const tally::TestEntry> checks() {
  static constexpr tally::TestEntry kChecks[] = {
      TALLY_ENTRY(is_worker_perch_false_cases),
      TALLY_ENTRY(is_worker_perch_true_cases),
  };
  return kChecks;
}

}  // namespace vesh::resume::tests
#endif  // VESH_WITH_CHECKS
