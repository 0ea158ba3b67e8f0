// Copying a spool. Recent messages live in the write-ahead log
// "spool.db-wal" until a later commit copies them into "spool.db", so a copy
// of "spool.db" alone can lack them, or lack the table itself. Copy through
// SQLite instead: VACUUM INTO writes a consistent, self-contained database
// while other connections go on reading and writing.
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
  expect(spool::spool_message("bob", "alice", "kept in the log", root).has_value(), "enqueue");
  const fs::path live = root / "bob" / "spool.db";
  expect(fs::exists(fs::path(live) += "-wal"), "the log outlives the connection");

  // The wrong way: the database file alone.
  const fs::path naive = scratch.path() / "naive.db";
  fs::copy_file(live, naive);
  {
    vesh::common::Result<vesh::common::sqlite::Connection> conn =
        vesh::common::sqlite::Connection::open(naive, spool::BUSY_TIMEOUT_MS);
    expect(conn.has_value(), "open the copy");
    vesh::common::Result<vesh::common::sqlite::Statement> rows =
        conn->prepare("SELECT COUNT(*) FROM messages");
    expect(!rows && rows.error().message == "no such table: messages", "the table is in the log");
  }

  // The safe way: VACUUM INTO from a connection to the live spool. The copy
  // is laid out as a spool of its own: <other root>/<id>/spool.db.
  const fs::path copy_root = scratch.path() / "backup";
  fs::create_directories(copy_root / "bob");
  {
    vesh::common::Result<vesh::common::sqlite::Connection> conn = spool::open_spool("bob", root);
    expect(conn.has_value(), "open the spool");
    vesh::common::Result<vesh::common::sqlite::Statement> vacuum = conn->prepare("VACUUM INTO ?1");
    expect(vacuum &&
               vacuum->bind(1, vesh::platform::path_to_utf8(copy_root / "bob" / "spool.db")) &&
               vacuum->run(),
           "VACUUM INTO");
  }
  vesh::common::Result<std::vector<spool::PendingMessage>> copied =
      spool::peek_all("bob", copy_root);
  expect(copied && copied->size() == 1 && (*copied)[0].body == "kept in the log",
         "the copy holds the message");
  std::cout << "spool copied as described\n";
  return 0;
}
