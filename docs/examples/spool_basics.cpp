// The spool: senders enqueue into the recipient's spool; the recipient peeks
// and marks, or drains. `root` is the directory that holds every agent's
// spool directory; here it is the veshery directory of the home tree, so
// that "spool.db" lies in the agent's own directory beside its info.json and
// the has-messages marker.
#include <cstdint>
#include <vector>

#include "example.h"
#include "vesh/common/spool.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;
using example::expect;

int main() {
  example::Scratch scratch;
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch.path()));
  const fs::path root = vesh::common::veshery::veshery_dir();

  // Enqueue: one call, one connection, one durable commit.
  expect(spool::spool_message("bob", "alice", "first", root).has_value(), "enqueue");
  expect(spool::spool_message("bob", "", "from nobody", root).has_value(), "empty sender");
  expect(fs::exists(root / "bob" / "spool.db"), "the spool is root/<id>/spool.db");

  // The marker goes into the agent directory of the home tree, whatever
  // `root` is; the library only writes it, it is the reader's to remove.
  const fs::path marker = vesh::common::veshery::vesh_dir("bob") / ".has-messages";
  expect(fs::exists(marker) && fs::file_size(marker) == 0, "empty has-messages marker");
  fs::remove(marker);

  // Peek and mark: look first, then mark what was handled. Nothing is
  // handed out until it is marked, so a reader that dies in between sees
  // the messages again.
  vesh::common::Result<std::vector<spool::PendingMessage>> pending = spool::peek_all("bob", root);
  expect(pending && pending->size() == 2, "two pending");
  expect((*pending)[0].from_id == "alice" && (*pending)[0].body == "first", "oldest first");
  expect((*pending)[0].id < (*pending)[1].id, "ascending ids");
  const std::vector<std::int64_t> handled{(*pending)[0].id};
  expect(spool::mark_delivered("bob", handled, root).has_value(), "mark");
  expect(*spool::pending_count("bob", root) == 1, "one left");

  // Drains: read and mark in one transaction; each text carries its sender.
  expect(spool::spool_message("bob", "carol", "line one\nline two", root).has_value(), "enqueue");
  vesh::common::Result<std::vector<std::string>> drained = spool::drain_all("bob", root);
  expect(drained && drained->size() == 2, "drain_all takes both");
  expect((*drained)[0] == "from nobody", "no sender: the body alone");
  expect((*drained)[1] == "__REPLY_TO__:carol\nline one\nline two", "framed with its sender");
  expect(spool::drain_all("bob", root)->empty(), "a drained message is never handed out again");
  expect(!spool::drain_one("bob", root)->has_value(), "drain_one: nothing pending");

  // Another root keeps its spools elsewhere; the marker still goes to the
  // home tree, and only when the agent directory exists there.
  const fs::path elsewhere = scratch.path() / "spools";
  expect(spool::spool_message("carol", "bob", "hi", elsewhere).has_value(), "enqueue");
  expect(fs::exists(elsewhere / "carol" / "spool.db"), "spool under the other root");
  expect(!fs::exists(vesh::common::veshery::vesh_dir("carol")),
         "no agent directory, so no marker");
  std::cout << "spool as described\n";
  return 0;
}
