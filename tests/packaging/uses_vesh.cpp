// A program on the installed vesh library: prints the version it was compiled
// with and the one the library reports (status 1 when they differ), and
// enqueues and drains one message so that SQLite is linked for real (status
// 2 and up when that fails). Built by the packaging tests through CMake with
// no language level set, and through pkg-config.
#include <string>
#include <vector>

#include "vesh/common/spool.h"
#include "vesh/platform/platform.h"
#include "vesh/version.h"

static_assert(__cplusplus >= 202002L, "vesh::vesh must carry C++20");

int main() {
  const std::string compiled = std::to_string(VESH_VERSION_MAJOR) + "." +
                               std::to_string(VESH_VERSION_MINOR) + "." +
                               std::to_string(VESH_VERSION_PATCH);
  (void)vesh::platform::write_stdout("headers " VESH_VERSION_STRING ", library " +
                                     std::string(vesh::version()) + "\n");
  if (compiled != VESH_VERSION_STRING || vesh::version() != VESH_VERSION_STRING) return 1;

  vesh::platform::IoResult<vesh::platform::TempDir> scratch =
      vesh::platform::TempDir::create("uses-vesh-");
  if (!scratch) return 2;
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch->path() / "home"));
  const std::filesystem::path spools = scratch->path() / "spools";
  if (!vesh::common::spool::spool_message("reader", "writer", "hello", spools)) return 3;
  vesh::common::Result<std::vector<std::string>> drained =
      vesh::common::spool::drain_all("reader", spools);
  return drained && drained->size() == 1 ? 0 : 4;
}
