// The spool's connection set-up: open_spool skips the journal-mode switch,
// the table, its migrations and its indexes when one read shows they would
// change nothing, so every spool that lacks any of them must still get it.
// Each case leaves a spool in one state short of set up (or set up, in an
// unusual spelling) with a plain connection, then opens it twice with
// open_spool and checks the whole set-up and the rows that were there.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesh/common/spool.h"
#include "vesh/common/sqlite.h"
#include "vesh/platform/platform.h"
#include "support/spool_files.h"
#include "tally/tally.h"

#define TALLY_PREFIX "common_spool_setup_test::"
#define TALLY_SOURCE "tests\\common\\spool_setup_test"

namespace {

namespace fs = std::filesystem;
namespace sqlite = vesh::common::sqlite;
namespace spool = vesh::common::spool;

using namespace test_support::spool_files;  // db_path, kAgent, kEarlierTable

constexpr const char* kCurrentTable =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kPendingIndex = "CREATE INDEX messages_pending ON messages (id) WHERE delivered = 0";
constexpr const char* kExpiringIndex =
    "CREATE INDEX messages_expiring ON messages (created_at + ttl_seconds) WHERE ttl_seconds > 0";
constexpr const char* kOldRow =
    "INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'old', 1)";

std::string text_of(sqlite::Connection& conn, std::string_view sql) {
  sqlite::Statement stmt = REQUIRE_OK(conn.prepare(sql));
  ASSERT_MSG(REQUIRE_OK(stmt.step()), "query must give a row: ", sql);
  return stmt.column_text(0);
}

TALLY_CHECK(every_missing_part_of_the_set_up_is_made_at_the_next_open) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // run on a plain connection before open_spool
    const char* columns_after;        // the table's columns once open_spool ran
  };
  const char* const kColumns = "id,from_id,body,created_at,ttl_seconds,delivered,deferred";
  const Case cases[] = {
      {"WAL, the earlier table without delivered and deferred",
       {"PRAGMA journal_mode = WAL",
        kEarlierTable, kOldRow},
       kColumns},
      // Both indexes can stand without deferred: only the column is missing.
      {"WAL, the earlier table without deferred, with both indexes",
       {"PRAGMA journal_mode = WAL",
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
        "delivered INTEGER NOT NULL DEFAULT 0)",
        kPendingIndex, kExpiringIndex, kOldRow},
       kColumns},
      {"WAL, the current table without its indexes", {"PRAGMA journal_mode = WAL", kCurrentTable, kOldRow},
       kColumns},
      {"WAL, set up, then messages_expiring dropped", {"DROP INDEX messages_expiring", kOldRow}, kColumns},
      {"WAL, set up, then messages_pending dropped", {"DROP INDEX messages_pending", kOldRow}, kColumns},
      {"rollback journal, the current table and indexes",
       {"PRAGMA journal_mode = DELETE", kCurrentTable,
        kPendingIndex, kExpiringIndex, kOldRow},
       kColumns},
      // SQLite compares names without regard to ASCII case: these columns
      // are the migrated ones, and no second pair is added.
      {"WAL, the migrated columns in capitals",
       {"PRAGMA journal_mode = WAL",
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
        "DELIVERED INTEGER NOT NULL DEFAULT 0, Deferred INTEGER NOT NULL DEFAULT 0)",
        kPendingIndex, kExpiringIndex, kOldRow},
       "id,from_id,body,created_at,ttl_seconds,DELIVERED,Deferred"},
  };
  for (const Case& c : cases) {
    vesh::platform::TempDir root = SCRATCH_DIR();
    const fs::path db = db_path(root.path());
    // The cases that start from a set-up spool take it from open_spool.
    if (c.before.front().rfind("DROP", 0) == 0) {
      REQUIRE_OK(spool::open_spool(kAgent, root.path()));
    } else {
      REQUIRE_OK(vesh::platform::create_directories(db.parent_path()));
    }
    {
      sqlite::Connection plain = REQUIRE_OK(sqlite::Connection::open(db, spool::BUSY_TIMEOUT_MS));
      for (const std::string& sql : c.before) {
        vesh::common::Result<void> r = plain.exec(sql);
        ASSERT_MSG(r.has_value(), c.name, ": ", sql, ": ", r ? "" : r.error().message);
      }
    }
    for (int open = 1; open <= 2; ++open) {
      sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
      ASSERT_EQ_MSG(text_of(conn, "PRAGMA journal_mode"), "wal", c.name, ", open ", open);
      ASSERT_EQ_MSG(text_of(conn, "SELECT group_concat(name, ',') FROM pragma_table_info('messages')"),
                    c.columns_after, c.name, ", open ", open);
      ASSERT_EQ_MSG(text_of(conn, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                                  "WHERE type = 'index' AND tbl_name = 'messages' ORDER BY name)"),
                    "messages_expiring,messages_pending", c.name, ", open ", open);
    }
    std::vector<spool::PendingMessage> pending = REQUIRE_OK(spool::peek_all(kAgent, root.path()));
    ASSERT_EQ_MSG(pending.size(), 1u, c.name, ": the row that was there reads as pending");
    ASSERT_EQ_MSG(REQUIRE_OK(spool::pending_count_non_deferred(kAgent, root.path())), 1u, c.name,
                  ": and as not deferred");
    ASSERT_EQ_MSG(REQUIRE_OK(spool::drain_all(kAgent, root.path())),
                  (std::vector<std::string>{"__REPLY_TO__:x\nold"}), c.name);
  }
}

TALLY_CHECK(an_empty_database_file_is_set_up) {
  // What a process killed between creating the file and its first commit
  // leaves behind.
  vesh::platform::TempDir root = SCRATCH_DIR();
  const fs::path db = db_path(root.path());
  REQUIRE_OK(vesh::platform::create_directories(db.parent_path()));
  REQUIRE_OK(vesh::platform::write_file(db, ""));
  {
    sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root.path()));
    ASSERT_EQ(text_of(conn, "PRAGMA journal_mode"), "wal");
    REQUIRE_OK(conn.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'b', 1)"));
  }
  ASSERT_EQ(REQUIRE_OK(spool::drain_one(kAgent, root.path())), std::optional<std::string>("__REPLY_TO__:a\nb"));
}

}  // namespace

int main() {
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(an_empty_database_file_is_set_up),
      TALLY_ENTRY(every_missing_part_of_the_set_up_is_made_at_the_next_open),
  };
  return tally::main_with(kEntries);
}
