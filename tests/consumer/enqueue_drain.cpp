// Enqueues one message into a spool in a scratch directory, drains it, and
// prints it; status 0 only when exactly that message comes back, framed with
// its sender.
#include <string>
#include <vector>

#include "vesh/common/spool.h"
#include "vesh/platform/platform.h"

int main() {
  vesh::platform::IoResult<vesh::platform::TempDir> scratch =
      vesh::platform::TempDir::create("consumer-");
  if (!scratch) return 2;
  // The has-messages marker goes into the home tree: keep it in the scratch.
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch->path() / "home"));
  const std::filesystem::path spools = scratch->path() / "spools";

  if (!vesh::common::spool::spool_message("reader", "writer", "hello", spools)) return 3;
  vesh::common::Result<std::vector<std::string>> drained =
      vesh::common::spool::drain_all("reader", spools);
  if (!drained || drained->size() != 1) return 4;
  (void)vesh::platform::write_stdout((*drained)[0] + "\n");
  return (*drained)[0] == "__REPLY_TO__:writer\nhello" ? 0 : 5;
}
