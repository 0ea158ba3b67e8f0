// Bounded growth. Delivered messages stay in the table until they are
// pruned: a handle's drains prune those older than its retention (a week by
// default) in the drain's own transaction; prune_delivered does it on
// request, and compact gives the freed pages back to the file system.
#include <chrono>
#include <string>
#include <vector>

#include "example.h"
#include "vesh/common/spool.h"
#include "vesh/common/spool_handle.h"
#include "vesh/platform/platform.h"

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;
using example::expect;
using std::chrono::seconds;

int main() {
  example::Scratch scratch;
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch.path() / "home"));
  const fs::path root = scratch.path() / "spools";
  const fs::path db = root / "busy" / "spool.db";

  // Retention 0: every drain prunes every delivered row, so that a spool
  // that receives and drains the same traffic round after round keeps its
  // size after the first round.
  vesh::common::Result<spool::Spool> opened = spool::Spool::open("busy", root, {seconds(0)});
  expect(opened.has_value(), "open");
  spool::Spool busy = std::move(*opened);
  const std::string body = "a message body of some forty bytes, or so";
  const std::vector<spool::Outgoing> round(1000, {"sender", body});
  std::uintmax_t after_first = 0;
  for (int r = 1; r <= 10; ++r) {
    expect(busy.send_batch(round).has_value() && busy.send_batch(round).has_value(), "2,000 in");
    while (!busy.drain_messages(500)->empty()) {
    }
    if (r == 1) after_first = fs::file_size(db);
  }
  expect(fs::file_size(db) <= after_first + after_first / 4, "no growth after the first round");

  // The per-call drains never delete; prune_delivered does, on request:
  // delivered rows of the given age or older (0: all of them), never a
  // pending one.
  const fs::path kept_db = root / "kept" / "spool.db";
  const std::string longer(400, 'x');
  for (int i = 0; i < 500; ++i) {
    expect(spool::spool_message("kept", "sender", longer, root).has_value(), "enqueue");
  }
  expect(spool::spool_message("kept", "sender", "still pending", root).has_value(), "enqueue");
  vesh::common::Result<std::vector<spool::Message>> taken =
      spool::drain_messages("kept", {.limit = 500}, root);
  expect(taken && taken->size() == 500, "drained");
  vesh::common::Result<std::size_t> pruned = spool::prune_delivered("kept", seconds(3600), root);
  expect(pruned && *pruned == 0, "nothing delivered is an hour old yet");
  pruned = spool::prune_delivered("kept", seconds(0), root);
  expect(pruned && *pruned == 500, "every delivered row");
  expect(*spool::pending_count("kept", root) == 1, "the pending one stays");

  // The file keeps its size (the next messages reuse the pages) until
  // compact rebuilds it.
  const std::uintmax_t before = fs::file_size(kept_db);
  expect(spool::compact("kept", root).has_value(), "compact");
  expect(fs::file_size(kept_db) * 4 < before, "the pages given back");
  std::cout << "spool.db: " << before << " bytes, compacted " << fs::file_size(kept_db) << "\n";
  return 0;
}
