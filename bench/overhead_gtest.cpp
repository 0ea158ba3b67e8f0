// The same N empty checks as overhead_tally, registered with GoogleTest and
// run by its own main.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {
class Empty : public testing::Test {
 public:
  void TestBody() override {}
};
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::size_t n = 2000;
  if (const char* v = std::getenv("VESH_EMPTY_CHECKS")) n = std::stoul(v);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = "check_" + std::to_string(i);
    testing::RegisterTest("empty", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test* { return new Empty; });
  }
  return RUN_ALL_TESTS();
}
