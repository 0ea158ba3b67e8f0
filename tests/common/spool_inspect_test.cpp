// Looking into spools (common::spool_inspect) across a table of spool
// shapes: none at all, a directory without a database, the library's own
// spool with rows in every state, the tables of both earlier schemas, a
// dropped index, a journal mode a peer switched, a log a peer's last close
// removed, an empty file and a damaged one. For each: whether list_spools
// lists it, what counts, pending_messages and check give (or the error they
// refuse it with), and that none of them changed a file. Then every reader
// of a spool (the read-only open, the inspection, the wait's look) over
// damaged and half-removed databases, and an index removed under a read: no
// reader creates, deletes or changes any file.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "vesh/common/error.h"
#include "vesh/common/spool.h"
#include "vesh/common/spool_inspect.h"
#include "vesh/common/sqlite.h"
#include "vesh/platform/platform.h"
#include "support/fault_vfs.h"
#include "support/lines.h"
#include "support/spool_files.h"
#include "tally/tally.h"

#define TALLY_PREFIX "common_spool_inspect_test::"
#define TALLY_SOURCE "tests\\common\\spool_inspect_test"

namespace {

namespace fs = std::filesystem;
namespace inspect = vesh::common::spool_inspect;
namespace spool = vesh::common::spool;
using vesh::common::ErrorKind;
using vesh::common::Result;
using test_support::spool_files::db_path;
using test_support::spool_files::kAgent;
using test_support::spool_files::kEarlierTable;
using test_support::spool_files::Raw;

// Rows of every state, by (created_at, ttl, delivered, deferred): pending,
// pending deferred, delivered, expired, delivered and expired, and pending
// within a time to live. Their ids are 1 to 6.
constexpr const char* kRowsOfEveryState =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) VALUES "
    "('a', 'pending', strftime('%s','now'), 0, 0, 0), "
    "('b', 'deferred', strftime('%s','now'), 0, 0, 1), "
    "('c', 'delivered', strftime('%s','now'), 0, 1, 0), "
    "('d', 'expired', 1000, 10, 0, 0), "
    "('e', 'delivered, expired', 1000, 10, 1, 0), "
    "('f', 'within its time', strftime('%s','now'), 3600, 0, 0)";

// The library's own spool, then `sql` on its connection (which keeps the
// log when it closes, as the library's do).
void library_spool(const fs::path& root, std::vector<std::string> sql) {
  vesh::common::sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root));
  for (const std::string& s : sql) REQUIRE_OK_MSG(conn.exec(s), ("setting up: " + s).c_str());
}

// The library's spool after `sql`, closed by a peer's last connection, which
// copies the log into the database and removes it and its index: a database
// in WAL mode without a log.
void spool_without_log(const fs::path& root, std::vector<std::string> sql) {
  library_spool(root, std::move(sql));
  {
    Raw peer(db_path(root));
    ASSERT_MSG(peer.exec("SELECT COUNT(*) FROM messages"), "the peer reads");
  }
  fs::path log = db_path(root);
  log += "-wal";
  ASSERT_MSG(!vesh::platform::exists(log), "the peer's close removes the log");
}

// A database of SQLite's defaults (rollback journal) holding `sql`.
void plain_database(const fs::path& root, std::vector<std::string> sql) {
  REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
  Raw raw(db_path(root), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  for (const std::string& s : sql) ASSERT_MSG(raw.exec(s), "setting up: ", s);
}

struct Shape {
  const char* name;
  void (*setup)(const fs::path& root);
  bool listed;
  // The refusal of counts, pending_messages and check alike, if any
  // (ErrorKind, and SQLite's code for kDatabase).
  std::optional<std::pair<ErrorKind, int>> refused;
  inspect::Counts counts;
  std::vector<std::string> pending;  // "ID" or "ID deferred"
  int schema_version;
  std::vector<std::string> missing_indexes;
  std::string journal_mode;
  bool has_log;
};

const Shape kShapes[] = {
    {"no spool", [](const fs::path&) {}, false, std::pair{ErrorKind::kNotFound, 0}, {}, {}, 0, {}, "", false},
    {"a spool directory without its database",
     [](const fs::path& root) {
       REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
     },
     false, std::pair{ErrorKind::kNotFound, 0}, {}, {}, 0, {}, "", false},
    {"the library's spool, rows in every state",
     [](const fs::path& root) { library_spool(root, {kRowsOfEveryState}); }, true, std::nullopt,
     {3, 1, 2, 1}, {"1", "2 deferred", "6"}, 3, {}, "wal", true},
    {"the library's spool, empty",
     [](const fs::path& root) { library_spool(root, {}); }, true, std::nullopt, {0, 0, 0, 0}, {}, 3,
     {}, "wal", true},
    {"the earliest table (no delivered, no deferred)",
     [](const fs::path& root) {
       plain_database(root, {kEarlierTable,
                             "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old', "
                             "strftime('%s','now'))",
                             "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
                             "('b', 'expired', 1000, 10)"});
     },
     true, std::nullopt, {1, 0, 0, 1}, {"1"}, 1, {"messages_pending", "messages_expiring"},
     "delete", false},
    {"the table with delivered but no deferred",
     [](const fs::path& root) {
       plain_database(root, {kEarlierTable,
                             "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
                             "INSERT INTO messages (from_id, body, created_at, delivered) VALUES "
                             "('a', 'pending', strftime('%s','now'), 0), ('b', 'done', 1, 1)"});
     },
     true, std::nullopt, {1, 0, 1, 0}, {"1"}, 2, {"messages_pending", "messages_expiring"},
     "delete", false},
    {"the library's spool with an index dropped",
     [](const fs::path& root) {
       library_spool(root, {"DROP INDEX messages_expiring", kRowsOfEveryState});
     },
     true, std::nullopt, {3, 1, 2, 1}, {"1", "2 deferred", "6"}, 3, {"messages_expiring"},
     "wal", true},
    {"the library's spool switched out of WAL by a peer",
     [](const fs::path& root) {
       library_spool(root, {kRowsOfEveryState, "PRAGMA journal_mode = DELETE"});
     },
     true, std::nullopt, {3, 1, 2, 1}, {"1", "2 deferred", "6"}, 3, {}, "delete", false},
    {"the library's spool whose log a peer's last close removed",
     [](const fs::path& root) { spool_without_log(root, {kRowsOfEveryState}); }, true,
     std::nullopt, {3, 1, 2, 1}, {"1", "2 deferred", "6"}, 3, {}, "wal", false},
    {"an empty database file (a spool being made)",
     [](const fs::path& root) {
       REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
       REQUIRE_OK(vesh::platform::write_file(db_path(root), ""));
     },
     true, std::nullopt, {0, 0, 0, 0}, {}, 0, {"messages_pending", "messages_expiring"}, "delete",
     false},
    {"a damaged database file",
     [](const fs::path& root) {
       REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
       REQUIRE_OK(vesh::platform::write_file(db_path(root), std::string(4096, 'x') + "no database"));
     },
     true, std::pair{ErrorKind::kDatabase, SQLITE_NOTADB}, {}, {}, 0, {}, "", false},
};

TALLY_CHECK(each_spool_shape_reads_as_it_stands_and_nothing_changes) {
  for (const Shape& shape : kShapes) {
    vesh::platform::TempDir scratch = SCRATCH_DIR();
    const fs::path root = scratch.path();
    shape.setup(root);
    const std::map<std::string, std::string> before = test_support::files_below(root);

    std::vector<inspect::AgentId> listed = REQUIRE_OK(inspect::list_spools(root));
    ASSERT_EQ_MSG(listed.size(), shape.listed ? 1u : 0u, shape.name, ": listed");
    if (shape.listed) ASSERT_EQ_MSG(listed[0].text(), std::string(kAgent), shape.name);

    Result<inspect::Counts> counts = inspect::counts(kAgent, root);
    Result<std::vector<inspect::Message>> pending = inspect::pending_messages(kAgent, root);
    Result<inspect::Health> health = inspect::check(kAgent, root);
    if (shape.refused) {
      for (const vesh::common::Error* e : {counts ? nullptr : &counts.error(),
                                           pending ? nullptr : &pending.error(),
                                           health ? nullptr : &health.error()}) {
        ASSERT_MSG(e != nullptr, shape.name, ": every call must refuse it");
        ASSERT_EQ_MSG(e->kind, shape.refused->first, shape.name, ": ", e->message);
        if (e->kind == ErrorKind::kDatabase) ASSERT_EQ_MSG(e->code, shape.refused->second, shape.name);
      }
    } else {
      const inspect::Counts c = REQUIRE_OK_MSG(std::move(counts), shape.name);
      ASSERT_EQ_MSG(c.pending, shape.counts.pending, shape.name, ": pending");
      ASSERT_EQ_MSG(c.deferred, shape.counts.deferred, shape.name, ": deferred");
      ASSERT_EQ_MSG(c.delivered, shape.counts.delivered, shape.name, ": delivered");
      ASSERT_EQ_MSG(c.expired, shape.counts.expired, shape.name, ": expired");
      std::vector<std::string> got;
      for (const inspect::Message& m : REQUIRE_OK_MSG(std::move(pending), shape.name))
        got.push_back(std::to_string(m.id) + (m.deferred ? " deferred" : ""));
      ASSERT_EQ_MSG(got, shape.pending, shape.name, ": the pending messages");
      const inspect::Health h = REQUIRE_OK_MSG(std::move(health), shape.name);
      ASSERT_MSG(h.intact(), shape.name, ": intact");
      ASSERT_EQ_MSG(h.schema_version, shape.schema_version, shape.name, ": schema");
      ASSERT_EQ_MSG(h.missing_indexes, shape.missing_indexes, shape.name, ": missing indexes");
      ASSERT_EQ_MSG(h.journal_mode, shape.journal_mode, shape.name, ": journal mode");
      ASSERT_EQ_MSG(h.log_bytes.has_value(), shape.has_log, shape.name, ": the log");
      ASSERT_EQ_MSG(h.database_bytes, REQUIRE_OK(vesh::platform::file_size(db_path(root))),
                    shape.name, ": the database's size");
    }
    ASSERT_MSG(test_support::files_below(root) == before, shape.name, ": looking must change no file");
  }
}

// The entries of the spool directory with their sizes ("-shm" included),
// sorted: what a reader must leave as it found.
std::vector<std::string> listing(const fs::path& root) {
  const fs::path dir = db_path(root).parent_path();
  std::vector<std::string> out;
  for (const std::string& name : REQUIRE_OK(vesh::platform::list_directory(dir))) {
    vesh::platform::IoResult<std::uint64_t> size = vesh::platform::file_size(dir / name);
    out.push_back(name + " " + (size ? std::to_string(*size) : "?"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The library's spool holding rows of every state, its log and index there.
void full_spool(const fs::path& root) { library_spool(root, {kRowsOfEveryState}); }

void remove_beside_database(const fs::path& root, const char* suffix) {
  fs::path p = db_path(root);
  p += suffix;
  REQUIRE_OK(vesh::platform::remove_file(p));
}

// The database file cut to `bytes`, its log and index removed: what is left
// of a spool copied in part, or a disk that lost its end.
void truncated_spool(const fs::path& root, std::size_t bytes) {
  spool_without_log(root, {kRowsOfEveryState});
  std::string text = REQUIRE_OK(vesh::platform::read_file(db_path(root)));
  text.resize(bytes);
  REQUIRE_OK(vesh::platform::write_file(db_path(root), text));
}

// Every reader of a spool, read-only by its contract: SQLite's read-only
// connection, the inspection's calls, the wait's look (one-shot and kept).
// Each over a damaged or half-removed database must leave every file as it
// found it: no log, no index, no journal made, none removed, none written.
// (SQLite's own readers make a missing log and index, and delete the log of
// an empty database.)
TALLY_CHECK(reads_create_or_remove_no_file_whatever_the_database) {
  struct Damage {
    const char* name;
    void (*setup)(const fs::path& root);
  };
  const Damage damages[] = {
      {"a database truncated to 0 bytes", [](const fs::path& root) { truncated_spool(root, 0); }},
      {"a database truncated to 100 bytes", [](const fs::path& root) { truncated_spool(root, 100); }},
      {"a database truncated to its first page",
       [](const fs::path& root) { truncated_spool(root, 4096); }},
      {"a garbage header",
       [](const fs::path& root) {
         REQUIRE_OK(vesh::platform::create_directories(root / std::string(kAgent)));
         REQUIRE_OK(vesh::platform::write_file(db_path(root), std::string(4096, 'x')));
       }},
      {"a WAL-mode header with no log",
       [](const fs::path& root) { spool_without_log(root, {kRowsOfEveryState}); }},
      {"a log without its index",
       [](const fs::path& root) {
         full_spool(root);
         remove_beside_database(root, "-shm");
       }},
      {"an index without its log",
       [](const fs::path& root) {
         full_spool(root);
         remove_beside_database(root, "-wal");
       }},
      {"an empty database beside a log and index",
       [](const fs::path& root) {
         full_spool(root);
         REQUIRE_OK(vesh::platform::write_file(db_path(root), ""));
       }},
  };
  using Reader = std::function<void(const fs::path& root)>;
  const std::pair<const char*, Reader> readers[] = {
      {"sqlite::Connection::open_read_only",
       [](const fs::path& root) {
         Result<vesh::common::sqlite::Connection> conn =
             vesh::common::sqlite::Connection::open_read_only(db_path(root), 0);
         if (conn) (void)conn->exec("SELECT COUNT(*) FROM sqlite_master");
       }},
      {"spool_inspect::counts", [](const fs::path& root) { (void)inspect::counts(kAgent, root); }},
      {"spool_inspect::pending_messages",
       [](const fs::path& root) { (void)inspect::pending_messages(kAgent, root); }},
      {"spool_inspect::check", [](const fs::path& root) { (void)inspect::check(kAgent, root); }},
      {"spool::wait_for_pending",
       [](const fs::path& root) {
         (void)spool::wait_for_pending(kAgent, std::chrono::milliseconds(0), root);
       }},
      {"spool::PendingWait",
       [](const fs::path& root) {
         spool::PendingWait kept = REQUIRE_OK(spool::PendingWait::open(kAgent, root));
         (void)kept.wait(std::chrono::milliseconds(0));
         (void)kept.wait(std::chrono::milliseconds(0));
       }},
  };
  for (const Damage& damage : damages) {
    for (const auto& [reader, read] : readers) {
      vesh::platform::TempDir scratch = SCRATCH_DIR();
      damage.setup(scratch.path());
      const std::vector<std::string> before = listing(scratch.path());
      const std::map<std::string, std::string> contents = test_support::files_below(scratch.path());
      read(scratch.path());
      ASSERT_EQ_MSG(listing(scratch.path()), before, reader, " on ", damage.name,
                    ": a read must leave the files as it found them");
      ASSERT_MSG(test_support::files_below(scratch.path()) == contents, reader, " on ", damage.name,
                 ": a read must write nothing");
    }
  }
}

// The log's index removed under a read, just before each of the read's calls
// into the file layer in turn (the fault layer's cut-in, swept over every
// call of the read): whatever the read gives, it makes no index again, so
// that a removal of the directory under way finds it empty. (Windows
// refuses to remove the index once the read holds it open: those points
// test nothing there.)
TALLY_CHECK(an_index_removed_under_a_read_is_not_made_again) {
  namespace fv = test_support::fault_vfs;
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  auto fresh = [&](std::uint64_t n) {
    const fs::path root = scratch.path() / std::to_string(n);
    full_spool(root);
    return root;
  };
  auto read = [](const fs::path& root) { return inspect::counts(kAgent, root); };
  std::uint64_t calls = 0;
  {
    const fs::path root = fresh(0);
    fv::Session session(root);
    session.reset_counts();
    ASSERT_EQ(REQUIRE_OK(read(root)).pending, 3u);
    calls = session.calls();
  }
  fs::path index;
  std::uint64_t removed_before_the_index_opened = 0;
  for (std::uint64_t n = 1; n <= calls; ++n) {
    const fs::path root = fresh(n + 1);
    index = db_path(root);
    index += "-shm";
    fv::Session session(root);
    session.reset_counts();
    bool fired = false, removed = false;
    session.cut_in_before(n, [&] {
      fired = true;
      removed = !vesh::platform::remove_file(index);
    });
    Result<inspect::Counts> counted = read(root);
    ASSERT_MSG(fired, "the read made ", calls, " calls, but not ", n, " this time");
    if (!removed) continue;
    if (!counted || counted->pending != 3) ++removed_before_the_index_opened;
    ASSERT_MSG(!vesh::platform::exists(index), "the index removed before call ", n, " of ", calls,
               " was made again by the read");
  }
  ASSERT_MSG(removed_before_the_index_opened > 0,
             "no cut-in fell before the read opened the index: the sweep tests nothing");
}

// Only entries named by an agent identifier that are directories holding a
// database are spools; they come in byte order. A missing root has none.
TALLY_CHECK(list_spools_names_the_agents_with_a_database_in_byte_order) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  const fs::path root = scratch.path() / "root";
  ASSERT_MSG(REQUIRE_OK(inspect::list_spools(root)).empty(), "a missing root has no spools");
  // No two names that differ in case alone: Windows takes them for one.
  for (std::string_view agent : {"beta", "Zed", "alpha", "no.agent"}) {
    REQUIRE_OK(vesh::platform::create_directories(root / std::string(agent)));
    REQUIRE_OK(vesh::platform::write_file(root / std::string(agent) / "spool.db", ""));
  }
  REQUIRE_OK(vesh::platform::create_directories(root / "empty"));
  REQUIRE_OK(vesh::platform::write_file(root / "file", ""));
  std::vector<std::string> names;
  for (const inspect::AgentId& id : REQUIRE_OK(inspect::list_spools(root))) names.push_back(id.text());
  ASSERT_EQ(names, (std::vector<std::string>{"Zed", "alpha", "beta"}));
}

// A text that is no agent identifier is refused by every call as the
// library refuses it everywhere, and no path is formed from it.
TALLY_CHECK(an_invalid_identifier_is_refused_by_every_call) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  for (std::string_view id : {"", "../escape", "a/b", "a.b"}) {
    const vesh::common::Error expected = vesh::common::Error::invalid_id(id);
    for (const vesh::common::Error& e :
         {inspect::counts(id, scratch.path()).error(), inspect::pending_messages(id, scratch.path()).error(),
          inspect::check(id, scratch.path()).error()}) {
      ASSERT_EQ_MSG(e.kind, expected.kind, tally::quote(id));
      ASSERT_EQ_MSG(e.cause, expected.cause, tally::quote(id));
      ASSERT_EQ_MSG(e.message, expected.message, tally::quote(id));
    }
  }
}

}  // namespace

int main() {
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(an_index_removed_under_a_read_is_not_made_again),
      TALLY_ENTRY(an_invalid_identifier_is_refused_by_every_call),
      TALLY_ENTRY(each_spool_shape_reads_as_it_stands_and_nothing_changes),
      TALLY_ENTRY(list_spools_names_the_agents_with_a_database_in_byte_order),
      TALLY_ENTRY(reads_create_or_remove_no_file_whatever_the_database),
  };
  test_support::fault_vfs::install();
  return tally::main_with(kEntries);
}
