// The same N empty checks as overhead_tally, registered with doctest and run
// by its own context (one thread: doctest runs its tests one after another).
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {
void empty_body() {}
}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 2000;
  if (const char* v = std::getenv("VESH_EMPTY_CHECKS")) n = std::stoul(v);
  // doctest keeps the name's pointer: the names live until the run ends.
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) names.push_back("empty::check_" + std::to_string(i));
  for (const std::string& name : names) {
    doctest::detail::regTest(
        doctest::detail::TestCase(empty_body, __FILE__, __LINE__, doctest_detail_test_suite_ns::getCurrentTestSuite()) *
        name.c_str());
  }
  doctest::Context context(argc, argv);
  return context.run();
}
