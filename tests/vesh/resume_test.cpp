// The worker-perch test (vesh::resume) at its edges.
#include <utility>

#include "tally/tally.h"
#include "vesh/resume.h"

// Holds is_worker_perch to a table of identifiers and the answers expected.
#define TALLY_PREFIX "vesh_resume_test::"
#define TALLY_SOURCE "tests\\vesh\\resume_test"

namespace {

TALLY_CHECK(worker_perch_edges) {
  // True needs a non-empty prefix, then "-w" and ASCII digits to the end: "\xd9\xa3" is a digit
  // outside ASCII, and twenty digits must not overflow.
  const std::pair<const char*, bool> cases[] = {
      {"a-w1-w2", true}, {"a-w1-wx", false}, {"-w1", false}, {"x-w007", true},
      {"foo-w1 ", false}, {"foo-w\xd9\xa3", false}, {"a-wx-w9", true}, {"", false},
      {"x-w12345678901234567890", true},
  };
  for (const auto& [id, worker] : cases) {
    ASSERT_EQ_MSG(vesh::resume::is_worker_perch(id), worker, tally::quote(id));
  }
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(worker_perch_edges),
};

}  // namespace

int main() { return tally::main_with(kTests); }
