// The same N empty checks as overhead_tally, registered with Catch2 and run
// by its own session (one thread: Catch2 runs its tests one after another).
#define CATCH_CONFIG_RUNNER
#include <catch2/catch.hpp>

#include <cstdlib>
#include <string>

namespace {
void empty_body() {}
}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 2000;
  if (const char* v = std::getenv("VESH_EMPTY_CHECKS")) n = std::stoul(v);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = "empty::check_" + std::to_string(i);
    Catch::AutoReg(Catch::makeTestInvoker(&empty_body), Catch::SourceLineInfo(__FILE__, __LINE__),
                   Catch::StringRef(), Catch::NameAndTags{Catch::StringRef(name), Catch::StringRef()});
  }
  return Catch::Session().run(argc, argv);
}
