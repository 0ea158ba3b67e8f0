// Deferred messages and expiry. A deferred message waits for a drain that
// takes everything; expiry applies to rows that carry a lifetime, which the
// library's enqueue never sets (its messages never expire), but a peer may.
#include <cstdint>

#include "example.h"
#include "vesh/common/spool.h"
#include "vesh/common/sqlite.h"
#include "vesh/platform/platform.h"

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;
using example::expect;

int main() {
  example::Scratch scratch;
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch.path() / "home"));
  const fs::path root = scratch.path() / "spools";

  expect(spool::spool_message_deferred("dee", "ann", "later", root).has_value(), "deferred");
  expect(spool::spool_message("dee", "ann", "now", root).has_value(), "normal");
  expect(*spool::pending_count("dee", root) == 2, "pending_count counts deferred ones");
  expect(*spool::pending_count_non_deferred("dee", root) == 1, "the other count does not");

  vesh::common::Result<std::vector<std::string>> now = spool::drain_non_deferred("dee", root);
  expect(now && *now == std::vector<std::string>{"__REPLY_TO__:ann\nnow"},
         "drain_non_deferred leaves deferred messages pending");
  vesh::common::Result<std::optional<std::string>> later = spool::drain_one("dee", root);
  expect(later && *later == "__REPLY_TO__:ann\nlater", "drain_one and drain_all take them");

  // Expiry: a row with a positive ttl_seconds has expired once created_at +
  // ttl_seconds is before now. Counts leave it out; peek_all and the drains
  // delete it first.
  {
    vesh::common::Result<vesh::common::sqlite::Connection> conn = spool::open_spool("dee", root);
    expect(conn.has_value(), "open_spool");
    vesh::common::Result<vesh::common::sqlite::Statement> insert = conn->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)");
    expect(insert.has_value(), "prepare");
    const std::int64_t now_secs = spool::now_epoch_secs();
    for (auto [body, ttl] : {std::pair{"stale", 10}, std::pair{"fresh", 3600}}) {
      expect(insert->bind(1, "peer") && insert->bind(2, body) &&
                 insert->bind(3, now_secs - 60) && insert->bind(4, std::int64_t{ttl}) &&
                 insert->run(),
             "insert with a lifetime");
    }
  }  // the connection closes here
  expect(*spool::pending_count("dee", root) == 1, "the expired row is not counted");
  vesh::common::Result<std::vector<spool::PendingMessage>> listed = spool::peek_all("dee", root);
  expect(listed && listed->size() == 1 && (*listed)[0].body == "fresh", "peek_all purges it");
  std::cout << "deferral and expiry as described\n";
  return 0;
}
