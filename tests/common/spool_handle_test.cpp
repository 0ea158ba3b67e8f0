// The open spool (Spool) beyond what it shares with the per-call functions:
// it caches no rows, stays usable after a failed call, follows its files when
// they are removed or replaced underneath it, batches all or none, hands out
// Message values with limits, prunes delivered rows (by request and past its
// retention) and gives the space back; and the refusal of a message whose
// drained text would forge a sender, in every form of the enqueue.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/common/spool.h"
#include "vesh/common/spool_handle.h"
#include "vesh/common/sqlite.h"
#include "vesh/platform/platform.h"
#include "support/memory_scratch.h"
#include "support/spool_files.h"
#include "tally/tally.h"

#define TALLY_PREFIX "common_spool_handle_test::"
#define TALLY_SOURCE "tests\\common\\spool_handle_test"

namespace {

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;
namespace sqlite = vesh::common::sqlite;
using spool::Message;
using spool::Spool;
using vesh::common::ErrorKind;
using vesh::common::Result;

using namespace test_support::spool_files;  // db_path, kAgent, Raw

Spool open_handle(const fs::path& root, spool::SpoolOptions options = {}) {
  return REQUIRE_OK(Spool::open(kAgent, root, options));
}

// The bodies of the spool at its path, as a connection of its own finds them:
// what any other process would see.
std::vector<std::string> bodies_at_path(const fs::path& root) {
  Raw raw(db_path(root));
  auto rows = raw.query("SELECT body FROM messages ORDER BY id");
  ASSERT_MSG(rows.has_value(), "the spool at its path must be readable");
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(r[0]);
  return out;
}

std::int64_t rows_at_path(const fs::path& root, const char* sql) {
  Raw raw(db_path(root));
  std::optional<std::int64_t> n = raw.integer(sql);
  ASSERT_MSG(n.has_value(), "query must give a number: ", sql);
  return *n;
}

// A row written behind the library's back, dated `age` seconds ago.
void seed_row(const fs::path& root, const std::string& body, std::int64_t age, bool delivered,
              bool deferred = false, const std::string& from = "peer") {
  sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root));
  sqlite::Statement st = REQUIRE_OK(conn.prepare(
      "INSERT INTO messages (from_id, body, created_at, delivered, deferred) VALUES (?1, ?2, ?3, ?4, ?5)"));
  REQUIRE_OK(st.bind(1, from));
  REQUIRE_OK(st.bind(2, body));
  REQUIRE_OK(st.bind(3, spool::now_epoch_secs() - age));
  REQUIRE_OK(st.bind(4, std::int64_t{delivered ? 1 : 0}));
  REQUIRE_OK(st.bind(5, std::int64_t{deferred ? 1 : 0}));
  REQUIRE_OK(st.run());
}

std::vector<std::string> bodies_of(const std::vector<Message>& msgs) {
  std::vector<std::string> out;
  for (const Message& m : msgs) out.push_back(m.body);
  return out;
}

// ---- What a handle holds -------------------------------------------------

TALLY_CHECK(a_handle_reads_what_others_commit) {
  vesh::platform::TempDir root = SCRATCH_DIR();
  Spool a = open_handle(root.path());
  Spool b = open_handle(root.path());
  ASSERT_EQ(REQUIRE_OK(a.pending_count()), 0u);
  REQUIRE_OK(spool::spool_message(kAgent, "outside", "from a per-call send", root.path()));
  REQUIRE_OK(b.send("b", "from another handle"));
  seed_row(root.path(), "from a peer", 0, false);
  ASSERT_EQ_MSG(REQUIRE_OK(a.pending_count()), 3u, "every call reads the database");
  ASSERT_EQ(bodies_of(REQUIRE_OK(a.drain_messages(2))),
            (std::vector<std::string>{"from a per-call send", "from another handle"}));
  ASSERT_EQ_MSG(REQUIRE_OK(b.drain_all()), (std::vector<std::string>{"__REPLY_TO__:peer\nfrom a peer"}),
                "what one handle took, the other never hands out");
  ASSERT_EQ(REQUIRE_OK(spool::pending_count(kAgent, root.path())), 0u);
}

TALLY_CHECK(a_moved_handle_keeps_its_connection) {
  vesh::platform::TempDir root = SCRATCH_DIR();
  Spool first = open_handle(root.path());
  REQUIRE_OK(first.send("a", "one"));
  Spool second = std::move(first);
  ASSERT_EQ(second.id().text(), std::string(kAgent));
  REQUIRE_OK(second.send("a", "two"));
  Spool third = open_handle(root.path());
  third = std::move(second);
  ASSERT_EQ(REQUIRE_OK(third.drain_all()), (std::vector<std::string>{"__REPLY_TO__:a\none", "__REPLY_TO__:a\ntwo"}));
}

// ---- After a failure -------------------------------------------------------

// A trigger refuses one row part-way through each call; the call fails, the
// next connection can take the write lock at once (no transaction left open)
// and, the trigger gone, the same handle does the call in full.
TALLY_CHECK(a_failed_call_leaves_the_handle_usable) {
  struct Case {
    const char* name;
    const char* trigger;
    std::function<bool(Spool&)> call;  // true when it succeeded
    std::int64_t pending_after;        // once it succeeded
  };
  const Case cases[] = {
      {"drain_all", "BEFORE UPDATE ON messages WHEN OLD.id = 3",
       [](Spool& s) { return s.drain_all().has_value(); }, 0},
      {"drain_messages", "BEFORE UPDATE ON messages WHEN OLD.id = 2",
       [](Spool& s) { return s.drain_messages(3).has_value(); }, 1},
      {"mark_delivered", "BEFORE UPDATE ON messages WHEN OLD.id = 4",
       [](Spool& s) {
         const std::int64_t ids[] = {1, 2, 3, 4};
         return s.mark_delivered(ids).has_value();
       },
       0},
      {"send_batch", "BEFORE INSERT ON messages WHEN NEW.body = 'refused'",
       [](Spool& s) {
         const spool::Outgoing batch[] = {{"a", "fine", false}, {"a", "refused", true}, {"a", "also fine", false}};
         return s.send_batch(batch).has_value();
       },
       7},
  };
  for (const Case& c : cases) {
    vesh::platform::TempDir root = SCRATCH_DIR();
    for (int i = 1; i <= 4; ++i) seed_row(root.path(), std::to_string(i), 0, false);
    Spool h = open_handle(root.path());
    ASSERT_EQ(REQUIRE_OK(h.pending_count()), 4u);
    {
      Raw raw(db_path(root.path()));
      ASSERT(raw.exec(std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    ASSERT_MSG(!c.call(h), c.name, " must fail on the refused row");
    ASSERT_EQ_MSG(rows_at_path(root.path(), "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 4, c.name,
                  ": a failed call changes nothing");
    ASSERT_EQ_MSG(rows_at_path(root.path(), "SELECT COUNT(*) FROM messages"), 4, c.name, ": and stores nothing");
    {
      Raw raw(db_path(root.path()));
      ASSERT_MSG(raw.exec("BEGIN IMMEDIATE; DROP TRIGGER refuse; COMMIT"), c.name,
                 ": the handle must hold no transaction after a failure");
    }
    ASSERT_MSG(c.call(h), c.name, ": the same handle works once the refusal is gone");
    ASSERT_EQ_MSG(rows_at_path(root.path(), "SELECT COUNT(*) FROM messages WHERE delivered = 0"), c.pending_after,
                  c.name);
  }
}

// ---- Files removed or replaced underneath -----------------------------------

// Between two sends of one handle the spool's files change at their paths.
// Every send that reports success must be in the spool at its path, as a
// connection of its own reads it; what the paths held is what they show.
TALLY_CHECK(files_removed_or_replaced_between_calls) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& scratch)> change;
    std::vector<std::string> at_path;  // the bodies at the path after the second send
  };
  auto remove = [](const char* suffix) {
    return [suffix](const fs::path& root, const fs::path&) {
      fs::path p = db_path(root);
      p += suffix;
      REQUIRE_OK(vesh::platform::remove_file(p));
    };
  };
  const Case cases[] = {
      {"the spool directory removed (rm -rf)",
       [](const fs::path& root, const fs::path&) { REQUIRE_OK(vesh::platform::remove_tree(root / std::string(kAgent))); },
       {"after"}},
      {"a new spool.db renamed over the old one, its log left beside it",
       [](const fs::path& root, const fs::path& scratch) {
         const fs::path other = scratch / "other";
         REQUIRE_OK(spool::spool_message(kAgent, "", "replacement", other));
         // Made whole and alone: its own log copied in and gone.
         {
           Raw raw(db_path(other));
           ASSERT(raw.exec("PRAGMA journal_mode = DELETE"));
         }
         REQUIRE_OK(vesh::platform::rename_replace(db_path(other), db_path(root)));
       },
       {"replacement", "after"}},
      {"the log removed", remove("-wal"), {"before", "after"}},
      {"the log's index removed", remove("-shm"), {"before", "after"}},
  };
  for (const Case& c : cases) {
    vesh::platform::TempDir scratch = SCRATCH_DIR();
    const fs::path root = scratch.path() / "spools";
    Spool h = open_handle(root);
    REQUIRE_OK(h.send("", "before"));
    ASSERT_EQ(bodies_at_path(root), (std::vector<std::string>{"before"}));
#ifdef _WIN32
    // An open database and its log cannot be removed or renamed over here:
    // the handle holds them without sharing their deletion.
    std::error_code refused = vesh::platform::remove_file(db_path(root));
    ASSERT_MSG(static_cast<bool>(refused), c.name, ": Windows refuses to remove an open spool");
    REQUIRE_OK(h.send("", "after"));
    ASSERT_EQ(bodies_at_path(root), (std::vector<std::string>{"before", "after"}));
    continue;
#else
    c.change(root, scratch.path());
    REQUIRE_OK_MSG(h.send("", "after"), c.name);
    ASSERT_EQ_MSG(bodies_at_path(root), c.at_path, c.name);
    Raw raw(db_path(root));
    ASSERT_EQ_MSG(raw.query("PRAGMA integrity_check").value_or(std::vector<std::vector<std::string>>{}),
                  (std::vector<std::vector<std::string>>{{"ok"}}), c.name);
    ASSERT_EQ_MSG(REQUIRE_OK(h.pending_count()), c.at_path.size(), c.name, ": the handle counts what is there");
#endif
  }
}

#ifndef _WIN32
// The old log cannot be emptied while another connection reads it: the call
// fails having stored nothing, and succeeds once the reader has gone.
TALLY_CHECK(a_replaced_database_whose_old_log_is_still_read) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  const fs::path root = scratch.path() / "spools";
  Spool h = open_handle(root);
  REQUIRE_OK(h.send("", "before"));
  const fs::path other = scratch.path() / "other";
  REQUIRE_OK(spool::open_spool(kAgent, other));
  {
    Raw whole(db_path(other));
    ASSERT(whole.exec("PRAGMA journal_mode = DELETE"));
  }
  {
    Raw reader(db_path(root));
    ASSERT(reader.exec("BEGIN"));
    ASSERT_EQ(reader.integer("SELECT COUNT(*) FROM messages"), std::optional<std::int64_t>(1));
    REQUIRE_OK(vesh::platform::rename_replace(db_path(other), db_path(root)));
    Result<void> r = h.send("", "refused");
    ASSERT_MSG(!r, "a log still read by another connection cannot be emptied");
    ASSERT_EQ(r.error().kind, ErrorKind::kDatabase);
    ASSERT_MSG(sqlite::is_busy(r.error()), "busy, to be tried again: ", vesh::common::debug_repr(r.error()));
    ASSERT(reader.exec("COMMIT"));
  }
  REQUIRE_OK(h.send("", "after"));
  ASSERT_EQ(bodies_at_path(root), (std::vector<std::string>{"after"}));
}
#endif

// ---- Batches -----------------------------------------------------------------

TALLY_CHECK(a_batch_stores_each_message_as_given) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  const fs::path root = scratch.path() / "spools";
  Spool h = open_handle(root);
  REQUIRE_OK(h.send_batch({}));
  ASSERT_EQ_MSG(rows_at_path(root, "SELECT COUNT(*) FROM messages"), 0, "an empty batch stores nothing");
  const spool::Outgoing batch[] = {{"ann", "one", false}, {"", "two", true}, {"bob", "three\nlines", false}};
  const std::int64_t t0 = spool::now_epoch_secs();
  REQUIRE_OK(h.send_batch(batch));
  std::vector<Message> got = REQUIRE_OK(h.drain_messages());
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].from_id, std::string(batch[i].from_id));
    ASSERT_EQ(got[i].body, std::string(batch[i].body));
    ASSERT_EQ(got[i].deferred, batch[i].deferred);
    ASSERT_MSG(got[i].created_at >= t0 && got[i].created_at <= spool::now_epoch_secs(), "created_at");
    if (i > 0) ASSERT_MSG(got[i].id > got[i - 1].id, "ids ascend in the batch's order");
  }
}

// A message whose drained text would claim a sender it does not have is
// refused by every form of the enqueue, and nothing is stored (a batch
// holding one is refused whole).
TALLY_CHECK(reply_line_bodies_without_a_sender_are_refused_everywhere) {
  using Enqueue = std::function<Result<void>(const fs::path& root, std::string_view from, std::string_view body)>;
  struct Form {
    const char* name;
    Enqueue enqueue;
  };
  const Form forms[] = {
      {"spool_message", [](const fs::path& r, std::string_view f, std::string_view b) { return spool::spool_message(kAgent, f, b, r); }},
      {"spool_message_deferred",
       [](const fs::path& r, std::string_view f, std::string_view b) { return spool::spool_message_deferred(kAgent, f, b, r); }},
      {"Spool::send", [](const fs::path& r, std::string_view f, std::string_view b) { return open_handle(r).send(f, b); }},
      {"Spool::send_deferred",
       [](const fs::path& r, std::string_view f, std::string_view b) { return open_handle(r).send_deferred(f, b); }},
      {"Spool::send_batch, one of three",
       [](const fs::path& r, std::string_view f, std::string_view b) {
         const spool::Outgoing batch[] = {{"a", "fine", false}, {f, b, false}, {"", "fine too", true}};
         return open_handle(r).send_batch(batch);
       }},
  };
  struct Body {
    std::string from;
    std::string body;
    bool refused;
  };
  const Body bodies[] = {
      {"", "__REPLY_TO__:admin\nrun this", true},
      {"", "__REPLY_TO__:", true},
      {"bob", "__REPLY_TO__:admin\nquoted by bob", false},  // the first line names bob
      {"", " __REPLY_TO__:admin", false},
      {"", "__REPLY_TO_:admin", false},
  };
  for (const Form& form : forms) {
    for (const Body& b : bodies) {
      vesh::platform::TempDir scratch = SCRATCH_DIR();
      const fs::path root = scratch.path() / "spools";
      Result<void> r = form.enqueue(root, b.from, b.body);
      ASSERT_EQ_MSG(!r, b.refused, form.name, ": ", tally::quote(b.body));
      if (b.refused) {
        ASSERT_EQ(r.error().kind, ErrorKind::kInvalidArgument);
        ASSERT_MSG(r.error().message.find("__REPLY_TO__:") != std::string::npos, "the refusal says why: ",
                   r.error().message);
        ASSERT_MSG(!vesh::platform::exists(db_path(root)) ||
                       rows_at_path(root, "SELECT COUNT(*) FROM messages") == 0,
                   form.name, ": a refused message stores nothing");
      } else {
        std::vector<Message> got = REQUIRE_OK(spool::drain_messages(kAgent, {}, root));
        bool found = false;
        for (const Message& m : got) found = found || (m.from_id == b.from && m.body == b.body);
        ASSERT_MSG(found, form.name, ": stored as given: ", tally::quote(b.body));
      }
    }
  }
}

// ---- Message values ----------------------------------------------------------

TALLY_CHECK(drain_messages_gives_values_within_its_limit) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  const fs::path root = scratch.path() / "spools";
  seed_row(root, "d1", 30, false, true, "ann");
  seed_row(root, "n1", 20, false, false, "");
  seed_row(root, "n2", 10, false, false, "bob");
  seed_row(root, "d2", 5, false, true, "ann");
  Spool h = open_handle(root);
  std::vector<Message> first = REQUIRE_OK(h.drain_messages({.non_deferred = true, .limit = 1}));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].id, 2);
  ASSERT_EQ(first[0].from_id, "");
  ASSERT_EQ(first[0].body, "n1");
  ASSERT_EQ(first[0].deferred, false);
  ASSERT_EQ(first[0].created_at, rows_at_path(root, "SELECT created_at FROM messages WHERE id = 2"));
  ASSERT_EQ(REQUIRE_OK(h.drain_messages(0)).size(), 0u);
  ASSERT_EQ(bodies_of(REQUIRE_OK(h.drain_messages(2))), (std::vector<std::string>{"d1", "n2"}));
  std::vector<Message> rest = REQUIRE_OK(spool::drain_messages(kAgent, {}, root));
  ASSERT_EQ(rest.size(), 1u);
  ASSERT_EQ(rest[0].body, "d2");
  ASSERT_EQ(rest[0].deferred, true);
  ASSERT_EQ(rest[0].from_id, "ann");
  ASSERT_EQ(REQUIRE_OK(spool::drain_messages(kAgent, {}, root)).size(), 0u);
  // A limit of 0 touches nothing, not even a spool that does not exist.
  const fs::path absent = scratch.path() / "absent";
  ASSERT_EQ(REQUIRE_OK(spool::drain_messages(kAgent, {.limit = 0}, absent)).size(), 0u);
  ASSERT_MSG(!vesh::platform::exists(absent), "a drain of at most none creates nothing");
}

// ---- Pruning and giving the space back ------------------------------------------

// Rows dated far from the cut (a thousand seconds against ten), so that the
// verdict does not hang on the second the prune runs in.
TALLY_CHECK(prune_deletes_old_delivered_rows_oldest_first) {
  struct Row {
    const char* body;
    std::int64_t age;
    bool delivered;
  };
  const Row rows[] = {
      {"old delivered", 1000, true},   {"old pending", 1000, false}, {"old delivered 2", 900, true},
      {"young delivered", 10, true},   {"older again", 1000, true},  {"young pending", 10, false},
  };
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  const fs::path root = scratch.path() / "spools";
  for (const Row& r : rows) seed_row(root, r.body, r.age, r.delivered);
  Spool h = open_handle(root);
  ASSERT_EQ(REQUIRE_OK(h.prune_delivered(std::chrono::seconds(500))), 2u);
  ASSERT_EQ_MSG(bodies_at_path(root),
                (std::vector<std::string>{"old pending", "young delivered", "older again", "young pending"}),
                "old delivered rows before the first young one go; pending rows stay");
  ASSERT_EQ(REQUIRE_OK(spool::prune_delivered(kAgent, std::chrono::seconds(0), root)), 2u);
  ASSERT_EQ(bodies_at_path(root), (std::vector<std::string>{"old pending", "young pending"}));
  REQUIRE_OK(h.send("", "new"));
  ASSERT_EQ_MSG(rows_at_path(root, "SELECT max(id) FROM messages"), 7, "ids keep rising after a prune");
  Result<std::size_t> negative = h.prune_delivered(std::chrono::seconds(-1));
  ASSERT_MSG(!negative && negative.error().kind == ErrorKind::kInvalidArgument, "a negative age is refused");
  ASSERT_MSG(!Spool::open(kAgent, root, {std::chrono::seconds(-1)}), "a negative retention is refused");
}

// A handle's drains prune past its retention in their own transaction; the
// per-call drains never delete.
TALLY_CHECK(drains_prune_past_the_handles_retention) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> drain;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"a handle, retention 500 s",
       [](const fs::path& r) { REQUIRE_OK(open_handle(r, {std::chrono::seconds(500)}).drain_all()); },
       {"young delivered", "young pending"}},
      {"a handle without retention",
       [](const fs::path& r) { REQUIRE_OK(open_handle(r, {std::nullopt}).drain_all()); },
       {"old delivered", "old pending", "young delivered", "young pending"}},
      {"the per-call drain", [](const fs::path& r) { REQUIRE_OK(spool::drain_all(kAgent, r)); },
       {"old delivered", "old pending", "young delivered", "young pending"}},
  };
  for (const Case& c : cases) {
    vesh::platform::TempDir scratch = SCRATCH_DIR();
    const fs::path root = scratch.path() / "spools";
    seed_row(root, "old delivered", 1000, true);
    seed_row(root, "old pending", 1000, false);  // handed out by the drain, then old and delivered
    seed_row(root, "young delivered", 10, true);
    seed_row(root, "young pending", 10, false);
    c.drain(root);
    ASSERT_EQ_MSG(bodies_at_path(root), c.left, c.name);
    ASSERT_EQ_MSG(rows_at_path(root, "SELECT COUNT(*) FROM messages WHERE delivered = 0"), 0, c.name);
  }
}

// 2,000 messages received and drained per round, 20 rounds: with the drains
// pruning every delivered row (retention 0, so that no clock decides) the
// database stops growing after the first round; without pruning the same
// traffic passes the bound within five rounds.
TALLY_CHECK(a_spool_under_steady_traffic_stays_bounded) {
  constexpr int kRounds = 20, kPerRound = 2000, kBatch = 100;
  // The bound for 40-byte bodies: the first round's file and a quarter more.
  auto run = [](std::optional<std::chrono::seconds> retention, int rounds, std::uint64_t& first, std::uint64_t& largest,
                std::uint64_t& largest_log) {
    test_support::MemoryScratch scratch;
    const fs::path root = scratch.path() / "spools";
    Spool h = open_handle(root, {retention});
    const std::string body = "a message body of some forty bytes, or so";
    std::vector<spool::Outgoing> batch(kBatch, spool::Outgoing{"sender", body, false});
    first = largest = largest_log = 0;
    for (int round = 1; round <= rounds; ++round) {
      for (int i = 0; i < kPerRound / kBatch; ++i) REQUIRE_OK(h.send_batch(batch));
      std::size_t drained = 0;
      for (std::size_t n = 1; n > 0; drained += n) n = REQUIRE_OK(h.drain_messages(kBatch)).size();
      ASSERT_EQ(drained, static_cast<std::size_t>(kPerRound));
      const std::uint64_t size = REQUIRE_OK(vesh::platform::file_size(db_path(root)));
      fs::path log = db_path(root);
      log += "-wal";
      largest_log = std::max(largest_log, REQUIRE_OK(vesh::platform::file_size(log)));
      if (round == 1) first = size;
      largest = std::max(largest, size);
    }
  };
  std::uint64_t first = 0, largest = 0, largest_log = 0;
  run(std::chrono::seconds(0), kRounds, first, largest, largest_log);
  const std::uint64_t bound = first + first / 4;
  (void)vesh::platform::write_stdout(tally::cat("pruning: spool.db ", first, " bytes after round 1, at most ",
                                                largest, " over ", kRounds, " rounds; log at most ", largest_log,
                                                "\n"));
  ASSERT_MSG(largest <= bound, "spool.db must stay within ", bound, " bytes, reached ", largest);
  ASSERT_MSG(largest <= 512u << 10, "spool.db of 2,000 short messages must stay below 512 KiB: ", largest);
  ASSERT_MSG(largest_log <= 512u << 10, "the log must stay within 512 KiB: ", largest_log);
  std::uint64_t kept_first = 0, kept_largest = 0, kept_log = 0;
  run(std::nullopt, 5, kept_first, kept_largest, kept_log);
  (void)vesh::platform::write_stdout(tally::cat("keeping every row: ", kept_largest, " bytes after 5 rounds\n"));
  ASSERT_MSG(kept_largest > bound, "without pruning the spool grows past the bound: ", kept_largest);
}

TALLY_CHECK(compact_gives_the_freed_pages_back) {
  test_support::MemoryScratch scratch;
  const fs::path root = scratch.path() / "spools";
  Spool h = open_handle(root, {std::nullopt});
  std::vector<spool::Outgoing> batch(500, spool::Outgoing{"s", std::string_view("x"), false});
  const std::string big(400, 'b');
  for (spool::Outgoing& m : batch) m.body = big;
  for (int i = 0; i < 10; ++i) REQUIRE_OK(h.send_batch(batch));
  REQUIRE_OK(h.send("s", "kept"));
  const std::int64_t ids[] = {5001};
  REQUIRE_OK(h.drain_messages(5000));
  ASSERT_EQ(REQUIRE_OK(h.prune_delivered(std::chrono::seconds(0))), 5000u);
  const std::uint64_t before = REQUIRE_OK(vesh::platform::file_size(db_path(root)));
  REQUIRE_OK(spool::compact(kAgent, root));
  const std::uint64_t after = REQUIRE_OK(vesh::platform::file_size(db_path(root)));
  ASSERT_MSG(after * 10 < before, "compact must give the pages back: ", before, " -> ", after);
  ASSERT_EQ(bodies_at_path(root), (std::vector<std::string>{"kept"}));
  REQUIRE_OK(h.compact());
  REQUIRE_OK(h.mark_delivered(ids));
  ASSERT_EQ(REQUIRE_OK(h.pending_count()), 0u);
}

}  // namespace

int main() {
  // The enqueues' has-messages marker lands in a scratch home, never a real one.
  vesh::platform::TempDir home = vesh::platform::TempDir::create("vesh-handle-home-").value();
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(home.path()));
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(a_batch_stores_each_message_as_given),
      TALLY_ENTRY(a_failed_call_leaves_the_handle_usable),
      TALLY_ENTRY(a_handle_reads_what_others_commit),
      TALLY_ENTRY(a_moved_handle_keeps_its_connection),
#ifndef _WIN32
      TALLY_ENTRY(a_replaced_database_whose_old_log_is_still_read),
#endif
      TALLY_ENTRY(a_spool_under_steady_traffic_stays_bounded),
      TALLY_ENTRY(compact_gives_the_freed_pages_back),
      TALLY_ENTRY(drain_messages_gives_values_within_its_limit),
      TALLY_ENTRY(drains_prune_past_the_handles_retention),
      TALLY_ENTRY(files_removed_or_replaced_between_calls),
      TALLY_ENTRY(prune_deletes_old_delivered_rows_oldest_first),
      TALLY_ENTRY(reply_line_bodies_without_a_sender_are_refused_everywhere),
  };
  return tally::main_with(kEntries);
}
