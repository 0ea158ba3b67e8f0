// Cost of the spool's operations beside two floors, all interleaved in one
// run (each round times one of each, in rotating order, so that the disk's
// and the machine's drift falls on all sides alike):
//   (a) append:  the same bytes appended to a file plus one data sync, the
//                physical limit of a durable enqueue;
//   (b) open:    the operation's own statements on a connection that is
//                already open (the library's settings otherwise), which is
//                what opening a connection per operation adds to.
// Then 15 threads of this process against 15 processes, each running
// enqueues (open, insert, close) into a spool of its own.
//
//   spool_bench [ROUNDS [ENQUEUES]]   (default 300 rounds; ENQUEUES per worker
//                                      in the last part, ROUNDS / 3 by default;
//                                      ROUNDS 0 runs only the last part)
//   spool_bench --steps CALLS          each step of an enqueue and a drain_one
//                                      timed apart, the set-up as before beside
//                                      the library's; the first statement of a
//                                      connection against the log's length
//   spool_bench --pages INSERTS        pages per commit of the durable INSERT,
//                                      with and without AUTOINCREMENT and the
//                                      pending index
//   spool_bench --batch ROUNDS         send_batch of 100 against 100 sends
//   spool_bench --threads N [REPEATS]  sends per second of 1 and 8 threads,
//                                      each with a handle: on spools of their
//                                      own, and 8 on one (N sends a thread)
//   spool_bench --growth ROUNDS [N]    N sends and the drains per round, with
//                                      and without pruning: sizes, drains'
//                                      time; VACUUM against incremental vacuum
//
// The table's rows named Spool:: run on a handle that stays open.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesh/common/spool.h"
#include "vesh/common/spool_handle.h"
#include "common/spool_schema.h"
#include "vesh/platform/platform.h"
#include "vesh/platform/thread.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

// A name and a number (built without literal + temporary, which GCC 12
// misreads as an overlapping copy).
std::string numbered(const char* name, int i) {
  std::string out(name);
  out += std::to_string(i);
  return out;
}
namespace spool = vesh::common::spool;
namespace schema = vesh::common::spool::schema;

constexpr const char* kSender = "alice";
constexpr const char* kBody = "a message body of some forty bytes, or so";

void fail(const char* what) {
  std::fprintf(stderr, "spool_bench: %s failed\n", what);
  std::exit(1);
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// ---- Floor (a): append and sync, through SQLite's own file layer ----------

class AppendFile {
 public:
  explicit AppendFile(const fs::path& file) {
    vfs_ = sqlite3_vfs_find(nullptr);
    f_ = static_cast<sqlite3_file*>(std::calloc(1, static_cast<std::size_t>(vfs_->szOsFile)));
    name_ = vesh::platform::path_to_utf8(file);
    int out = 0;
    check(vfs_->xOpen(vfs_, name_.c_str(), f_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB, &out) == SQLITE_OK,
          "opening the append file");
  }
  ~AppendFile() {
    f_->pMethods->xClose(f_);
    std::free(f_);
  }
  void append_and_sync(const std::string& bytes) {
    check(f_->pMethods->xWrite(f_, bytes.data(), static_cast<int>(bytes.size()), end_) == SQLITE_OK, "append");
    end_ += static_cast<sqlite3_int64>(bytes.size());
    check(f_->pMethods->xSync(f_, SQLITE_SYNC_NORMAL) == SQLITE_OK, "sync");
  }

 private:
  sqlite3_vfs* vfs_ = nullptr;
  sqlite3_file* f_ = nullptr;
  std::string name_;
  sqlite3_int64 end_ = 0;
};

// ---- Floor (b): the statements on a connection that stays open ------------

class OpenSpool {
 public:
  explicit OpenSpool(const fs::path& dir) {
    (void)vesh::platform::create_directories(dir);
    std::string name = vesh::platform::path_to_utf8(dir / "spool.db");
    check(sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK,
          "opening the floor's spool");
    sqlite3_busy_timeout(db_, spool::BUSY_TIMEOUT_MS);
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = FULL");
    exec(std::string(schema::kCreateTable));
    for (std::string_view sql : schema::kIndexes) exec(std::string(sql));
  }
  ~OpenSpool() { sqlite3_close_v2(db_); }

  void exec(const std::string& sql) { sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

  sqlite3_stmt* prepare(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) == SQLITE_OK,
          "prepare");
    return st;
  }

  void insert() {
    sqlite3_stmt* st = prepare(schema::kInsertNormal);
    sqlite3_bind_text(st, 1, kSender, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, kBody, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, vesh::platform::wall_now().secs);
    sqlite3_bind_int64(st, 4, 0);
    check(sqlite3_step(st) == SQLITE_DONE, "the floor's insert");
    sqlite3_finalize(st);
  }

  void purge() {
    sqlite3_stmt* st = prepare(schema::kPurge);
    sqlite3_bind_int64(st, 1, vesh::platform::wall_now().secs);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }

  // The drain's statements; `limit` rows at most (-1: all).
  std::size_t drain(std::string_view select, std::int64_t limit = -1) {
    purge();
    exec("BEGIN IMMEDIATE");
    std::vector<std::int64_t> ids;
    sqlite3_stmt* st = prepare(select);
    sqlite3_bind_int64(st, 1, limit);
    while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    st = prepare(schema::kMark);
    for (std::int64_t id : ids) {
      sqlite3_bind_int64(st, 1, id);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec("COMMIT");
    return ids.size();
  }

  std::size_t peek() {
    purge();
    sqlite3_stmt* st = prepare(schema::kPeek);
    std::size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++n;
    sqlite3_finalize(st);
    return n;
  }

  std::int64_t count() {
    sqlite3_stmt* st = prepare(schema::kCount);
    sqlite3_bind_int64(st, 1, vesh::platform::wall_now().secs);
    sqlite3_step(st);
    std::int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
};

// ---- Interleaved measurement -------------------------------------------------

struct Samples {
  std::vector<double> us;
  double at(double q) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1) + 0.5)];
  }
  double median() { return at(0.5); }
};

double time_us(const std::function<void()>& op) {
  std::int64_t t0 = vesh::platform::monotonic_now_ns();
  op();
  return static_cast<double>(vesh::platform::monotonic_now_ns() - t0) / 1000.0;
}

enum Side { kLibrary, kAppend, kOpen };

struct Row {
  const char* name;
  std::function<void()> before;     // untimed, once before the row's rounds
  std::function<void(Side)> setup;  // untimed, before each of the three sides
  std::function<void()> lib, append, open;
};

// Each round times every side of a row once, in rotating order. Printed per
// row: each side's median and its 10th to 90th percentile, and the ratios of
// the library's median to each floor's.
void run_interleaved(int rounds, std::vector<Row>& rows) {
  std::printf("%-20s %22s %22s %22s %8s %8s\n", "operation", "library (p10-p90)", "(a) append+sync",
              "(b) open connection", "/ (a)", "/ (b)");
  auto cell = [](Samples& s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%7.0f (%5.0f-%5.0f)", s.median(), s.at(0.1), s.at(0.9));
    return std::string(buf);
  };
  for (Row& row : rows) {
    Samples lib, append, open;
    if (row.before) row.before();
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 3; ++k) {
        Side side = static_cast<Side>((r + k) % 3);
        if (row.setup) row.setup(side);
        if (side == kLibrary) lib.us.push_back(time_us(row.lib));
        if (side == kAppend) append.us.push_back(time_us(row.append));
        if (side == kOpen) open.us.push_back(time_us(row.open));
      }
    }
    double l = lib.median(), a = append.median(), o = open.median();
    std::printf("%-20s %22s %22s %22s %8.2f %8.2f\n", row.name, cell(lib).c_str(), cell(append).c_str(),
                cell(open).c_str(), l / a, l / o);
    std::fflush(stdout);
  }
  std::printf("(microseconds: median, and 10th-90th percentile)\n");
}

// ---- Where one call's time goes ----------------------------------------------

// The steps of one call, each timed on its own, over many calls. A step's
// median comes from every call that ran it.
class StepTimes {
 public:
  void start() {
    step_ = 0;
    t_ = vesh::platform::monotonic_now_ns();
  }
  void lap(const char* name) {
    std::int64_t now = vesh::platform::monotonic_now_ns();
    if (step_ == names_.size()) {
      names_.emplace_back(name);
      samples_.emplace_back();
    }
    samples_[step_++].us.push_back(static_cast<double>(now - t_) / 1000.0);
    t_ = vesh::platform::monotonic_now_ns();
  }
  void print(const char* title) {
    std::printf("\n%s\n  %-58s %9s %9s %9s\n", title, "step", "median", "p10", "p90");
    double total = 0;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      Samples& s = samples_[i];
      std::sort(s.us.begin(), s.us.end());
      auto at = [&s](double q) { return s.us[static_cast<std::size_t>(q * static_cast<double>(s.us.size() - 1))]; };
      total += s.median();
      std::printf("  %-58s %7.1f us %7.1f us %7.1f us\n", names_[i].c_str(), s.median(), at(0.1), at(0.9));
    }
    std::printf("  %-58s %7.1f us\n", "sum of the medians", total);
  }

 private:
  std::vector<std::string> names_;
  std::vector<Samples> samples_;
  std::size_t step_ = 0;
  std::int64_t t_ = 0;
};

// Frames in the write-ahead log beside `db` (pages of `page` bytes).
std::int64_t log_frames(const fs::path& db, std::int64_t page) {
  fs::path wal = db;
  wal += "-wal";
  vesh::platform::IoResult<std::uint64_t> size = vesh::platform::file_size(wal);
  if (!size || *size < 32) return 0;
  return (static_cast<std::int64_t>(*size) - 32) / (page + 24);
}

void ok(const vesh::common::Result<void>& r, const char* what) { check(r.has_value(), what); }

// COMMIT on `c` as a step of `t`, with the frames it added to the log.
void timed_commit(vesh::common::sqlite::Connection& c, const fs::path& db, StepTimes& t,
                  std::vector<double>& frames) {
  std::int64_t before = log_frames(db, 4096);
  ok(c.exec("COMMIT"), "commit");
  t.lap("COMMIT (log frames written, one sync)");
  std::int64_t after = log_frames(db, 4096);
  if (after > before) frames.push_back(static_cast<double>(after - before));
}

// The connection set-up that the library ran before this change, statement
// by statement, through the library's own connection class (and so its VFS).
vesh::common::sqlite::Connection full_setup(const fs::path& db, StepTimes& t) {
  vesh::common::sqlite::Connection c =
      std::move(vesh::common::sqlite::Connection::open(db, spool::BUSY_TIMEOUT_MS).value());
  t.lap("open (sqlite3_open_v2)");
  ok(c.keep_log_on_close(), "no checkpoint on close");
  ok(c.checkpoint_log_at(100, spool::BUSY_TIMEOUT_MS), "commit hook");
  t.lap("log settings (C API)");
  ok(c.exec("PRAGMA journal_mode = WAL"), "journal mode");
  t.lap("PRAGMA journal_mode = WAL (first: schema, log, index)");
  // The schema's texts end in a NUL: they serve as the lap's name too.
  constexpr std::string_view kBusyTimeout = schema::BusyTimeout<spool::BUSY_TIMEOUT_MS>::value;
  ok(c.exec(kBusyTimeout), "busy timeout");
  t.lap(kBusyTimeout.data());
  ok(c.exec("PRAGMA synchronous = FULL"), "synchronous");
  t.lap("PRAGMA synchronous = FULL");
  ok(c.exec(schema::kCreateTable), "create table");
  t.lap("CREATE TABLE IF NOT EXISTS");
  (void)c.exec(schema::kMigrations[0]);
  t.lap("ALTER TABLE ADD COLUMN delivered (refused)");
  (void)c.exec(schema::kMigrations[1]);
  t.lap("ALTER TABLE ADD COLUMN deferred (refused)");
  (void)c.exec(schema::kIndexes[0]);
  t.lap("CREATE INDEX IF NOT EXISTS messages_pending");
  (void)c.exec(schema::kIndexes[1]);
  t.lap("CREATE INDEX IF NOT EXISTS messages_expiring");
  return c;
}

// The library's set-up on a spool set up already, statement by statement:
// the reads that tell nothing is left to do, then the one setting.
vesh::common::sqlite::Connection lean_setup(const fs::path& db, StepTimes& t) {
  vesh::common::sqlite::Connection c =
      std::move(vesh::common::sqlite::Connection::open(db, spool::BUSY_TIMEOUT_MS).value());
  t.lap("open (sqlite3_open_v2)");
  ok(c.keep_log_on_close(), "no checkpoint on close");
  ok(c.checkpoint_log_at(100, spool::BUSY_TIMEOUT_MS), "commit hook");
  t.lap("log settings (C API)");
  {
    vesh::common::sqlite::Statement st = std::move(c.prepare(schema::kJournalMode).value());
    check(st.step().value() && st.column_text(0) == "wal", "journal mode wal");
  }
  t.lap("PRAGMA journal_mode (first: schema, log, index)");
  for (std::string_view pragma : {schema::kColumns, schema::kIndexList}) {
    vesh::common::sqlite::Statement st = std::move(c.prepare(pragma).value());
    while (st.step().value()) (void)st.column_text(1);
    t.lap(pragma == schema::kColumns ? "PRAGMA main.table_info('messages')" : "PRAGMA main.index_list('messages')");
  }
  ok(c.exec("PRAGMA synchronous = FULL"), "synchronous");
  t.lap("PRAGMA synchronous = FULL");
  return c;
}

// The library's open_spool as one step.
vesh::common::sqlite::Connection library_setup(const std::string& agent, const fs::path& root,
                                               StepTimes& t) {
  vesh::common::sqlite::Connection c = std::move(spool::open_spool(agent, root).value());
  t.lap("open_spool (the library's, whole)");
  return c;
}

using Setup = std::function<vesh::common::sqlite::Connection(StepTimes&)>;

// One enqueue after `setup`, its insert and commit apart; the pages its
// commit wrote land in `frames`.
void timed_enqueue(const Setup& setup, const fs::path& db, StepTimes& t, std::vector<double>& frames) {
  t.start();
  {
    vesh::common::sqlite::Connection c = setup(t);
    ok(c.exec("BEGIN"), "begin");
    vesh::common::sqlite::Statement st = std::move(c.prepare(schema::kInsertNormal).value());
    ok(st.bind(1, kSender), "bind");
    ok(st.bind(2, kBody), "bind");
    ok(st.bind(3, vesh::platform::wall_now().secs), "bind");
    ok(st.bind(4, std::int64_t{0}), "bind");
    ok(st.run(), "insert");
    t.lap("BEGIN; INSERT (prepare, bind, step)");
    timed_commit(c, db, t, frames);
  }
  t.lap("close");
}

// One drain_one after `setup`: purge, then read and mark one row in one
// write transaction.
void timed_drain_one(const Setup& setup, const fs::path& db, StepTimes& t, std::vector<double>& frames) {
  t.start();
  {
    vesh::common::sqlite::Connection c = setup(t);
    {
      vesh::common::sqlite::Statement purge = std::move(c.prepare(schema::kPurge).value());
      ok(purge.bind(1, vesh::platform::wall_now().secs), "bind");
      ok(purge.run(), "purge");
    }
    t.lap("purge (DELETE of expired rows, none)");
    ok(c.exec("BEGIN IMMEDIATE"), "begin");
    t.lap("BEGIN IMMEDIATE");
    std::int64_t id = 0;
    {
      vesh::common::sqlite::Statement st = std::move(c.prepare(schema::kDrainAll).value());
      ok(st.bind(1, std::int64_t{1}), "bind");
      check(st.step().value(), "a pending row");
      id = st.column_int64(0);
      (void)st.column_text(1);
      (void)st.column_text(2);
    }
    t.lap("SELECT ... LIMIT 1");
    {
      vesh::common::sqlite::Statement mark = std::move(c.prepare(schema::kMark).value());
      ok(mark.bind(1, id), "bind");
      ok(mark.run(), "mark");
    }
    t.lap("UPDATE ... SET delivered = 1");
    timed_commit(c, db, t, frames);
  }
  t.lap("close");
}

// Each set-up (the full one, statement by statement, as every open ran it
// before; the lean one, statement by statement; and the library's
// open_spool whole) times `rounds` enqueues and as many drain_one calls on a spool
// of its own, in alternation; then the first statement's cost against the
// log's length, with and without another connection holding the log's index.
// The first statement of a connection (it reads the schema, opens the log
// and its index, and rebuilds the index when no other connection has it
// open) against the log's length, alone and beside a connection that holds
// the index open.
void first_statement(const fs::path& scratch, int rounds) {
  std::printf("\nthe first statement of a connection (median of %d), against the frames in the log\n", rounds);
  std::printf("  %8s %16s %22s\n", "frames", "alone", "beside an open one");
  const int lengths[] = {0, 10, 25, 50, 75, 100};
  int n = 0;
  for (int want : lengths) {
    const fs::path dir = scratch / numbered("first-", n++);
    const fs::path db = dir / "spool.db";
    check(spool::open_spool("x", dir).has_value(), "creating");
    const fs::path spool_db = dir / "x" / "spool.db";
    {
      vesh::common::sqlite::Connection c =
          std::move(vesh::common::sqlite::Connection::open(spool_db, 5000).value());
      ok(c.keep_log_on_close(), "keep");
      ok(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "truncate");
      while (log_frames(spool_db, 4096) < want) {
        ok(c.exec(std::string("INSERT INTO messages (from_id, body, created_at) VALUES ('a', '") + kBody + "', 1)"),
           "fill");
      }
    }
    Samples alone, beside;
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 2; ++k) {
        std::optional<vesh::common::sqlite::Connection> holder;
        if ((r + k) % 2 == 1) {
          holder.emplace(std::move(vesh::common::sqlite::Connection::open(spool_db, 5000).value()));
          ok(holder->keep_log_on_close(), "keep");
          ok(holder->exec("SELECT COUNT(*) FROM sqlite_master"), "holder's read");
        }
        vesh::common::sqlite::Connection c =
            std::move(vesh::common::sqlite::Connection::open(spool_db, 5000).value());
        ok(c.keep_log_on_close(), "keep");
        double us = time_us([&] { ok(c.exec("PRAGMA journal_mode = WAL"), "first"); });
        (holder ? beside : alone).us.push_back(us);
      }
    }
    std::printf("  %8lld %13.1f us %19.1f us\n", static_cast<long long>(log_frames(spool_db, 4096)), alone.median(),
                beside.median());
  }
}

void steps(const fs::path& scratch, int rounds) {
  const fs::path root = scratch / "steps";
  struct Side {
    const char* name;
    std::string agent;
    StepTimes enqueue, drain;
    std::vector<double> enqueue_frames, drain_frames;
  };
  Side sides[] = {{"the full set-up, every statement (as before)", "full", {}, {}, {}, {}},
                  {"the lean set-up, statement by statement", "lean", {}, {}, {}, {}},
                  {"the library's open_spool", "library", {}, {}, {}, {}}};
  for (Side& s : sides) {
    check(spool::open_spool(s.agent, root).has_value(), "creating the spool");
    for (int i = 0; i < 5; ++i) check(spool::spool_message(s.agent, kSender, kBody, root).has_value(), "seeding");
  }
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      const int which = (r + k) % 3;
      Side& s = sides[which];
      const fs::path db = root / s.agent / "spool.db";
      Setup setup = which == 0   ? Setup([&db](StepTimes& t) { return full_setup(db, t); })
                    : which == 1 ? Setup([&db](StepTimes& t) { return lean_setup(db, t); })
                                 : Setup([&](StepTimes& t) { return library_setup(s.agent, root, t); });
      timed_enqueue(setup, db, s.enqueue, s.enqueue_frames);
      timed_drain_one(setup, db, s.drain, s.drain_frames);
    }
  }
  for (Side& s : sides) {
    std::printf("\n== %s, %d calls each", s.name, rounds);
    s.enqueue.print("enqueue");
    s.drain.print("drain_one");
    Samples ef{s.enqueue_frames}, df{s.drain_frames};
    std::printf("  log frames (pages) per commit: enqueue %.0f (of %zu commits), drain_one %.0f\n", ef.median(),
                ef.us.size(), df.median());
  }
}

// ---- Pages per commit ------------------------------------------------------------

// The spool's durable INSERT on a connection that stays open, beside the
// same table without what makes each commit write more pages: the
// AUTOINCREMENT counter (a row in sqlite_sequence, on a page of its own) and
// the partial index of pending rows. Interleaved, one commit per insert.
void pages_per_commit(const fs::path& scratch, int rounds) {
  struct Variant {
    const char* name;
    std::string create;
    bool pending_index;
    sqlite3* db = nullptr;
    fs::path file;
    Samples us, frames;
  };
  const std::string table(schema::kCreateTable);
  std::string plain_key = table;
  plain_key.replace(plain_key.find(" AUTOINCREMENT"), 14, "");
  Variant variants[] = {
      {"the spool's (AUTOINCREMENT, pending index)", table, true, nullptr, {}, {}, {}},
      {"without the pending index", table, false, nullptr, {}, {}, {}},
      {"without AUTOINCREMENT", plain_key, true, nullptr, {}, {}, {}},
      {"without either", plain_key, false, nullptr, {}, {}, {}},
  };
  int n = 0;
  for (Variant& v : variants) {
    v.file = scratch / numbered("pages-", n++) / "spool.db";
    (void)vesh::platform::create_directories(v.file.parent_path());
    check(sqlite3_open_v2(vesh::platform::path_to_utf8(v.file).c_str(), &v.db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK,
          "opening");
    for (std::string sql : {std::string("PRAGMA journal_mode = WAL"), std::string("PRAGMA synchronous = FULL"),
                            v.create, std::string(v.pending_index ? schema::kIndexes[0] : "SELECT 1"),
                            std::string(schema::kIndexes[1]), std::string("PRAGMA wal_autocheckpoint = 0")}) {
      check(sqlite3_exec(v.db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "setting up");
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < std::size(variants); ++k) {
      Variant& v = variants[(static_cast<std::size_t>(r) + k) % std::size(variants)];
      if (r % 100 == 0) sqlite3_exec(v.db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
      std::int64_t before = log_frames(v.file, 4096);
      v.us.us.push_back(time_us([&] {
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(v.db, schema::kInsertNormal.data(), static_cast<int>(schema::kInsertNormal.size()),
                                 &st, nullptr) == SQLITE_OK,
              "prepare");
        sqlite3_bind_text(st, 1, kSender, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, kBody, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, vesh::platform::wall_now().secs);
        sqlite3_bind_int64(st, 4, 0);
        check(sqlite3_step(st) == SQLITE_DONE, "insert");
        sqlite3_finalize(st);
      }));
      v.frames.us.push_back(static_cast<double>(log_frames(v.file, 4096) - before));
    }
  }
  std::printf("\ndurable INSERT on an open connection, one commit each (median of %d)\n", rounds);
  std::printf("  %-46s %12s %14s\n", "table", "time", "pages/commit");
  for (Variant& v : variants) {
    std::printf("  %-46s %9.0f us %8.0f (%.2f mean)\n", v.name, v.us.median(), v.frames.median(),
                [&v] {
                  double sum = 0;
                  for (double f : v.frames.us) sum += f;
                  return sum / static_cast<double>(v.frames.us.size());
                }());
    sqlite3_close_v2(v.db);
  }
}

// ---- Threads against processes -------------------------------------------------

constexpr int kWorkers = 15;

// Enqueues `n` messages into the spool of agent `agent`; microseconds per enqueue.
double enqueue_run(const fs::path& root, const std::string& agent, int n) {
  std::int64_t t0 = vesh::platform::monotonic_now_ns();
  for (int i = 0; i < n; ++i) check(spool::spool_message(agent, kSender, kBody, root).has_value(), "enqueue");
  return static_cast<double>(vesh::platform::monotonic_now_ns() - t0) / 1000.0 / n;
}

void threads_against_processes(const fs::path& scratch, int n) {
  // Threads: one spool each, all at once.
  std::vector<double> per_thread(kWorkers);
  {
    std::atomic<bool> go{false};
    std::vector<std::unique_ptr<vesh::platform::Thread>> threads;
    for (int i = 0; i < kWorkers; ++i) {
      threads.push_back(std::make_unique<vesh::platform::Thread>(
          [&, i] {
            while (!go.load()) {
            }
            per_thread[static_cast<std::size_t>(i)] =
                enqueue_run(scratch / "threads", numbered("t", i), n);
          },
          0));
    }
    go = true;
    for (auto& t : threads) t->join();
  }
  // Processes: this program again, one spool each, started by one signal.
  std::vector<double> per_process;
  {
    fs::path gate = scratch / "go";
    fs::path self = vesh::platform::process_arguments().front();
    std::vector<std::pair<std::uint32_t, fs::path>> kids;
    for (int i = 0; i < kWorkers; ++i) {
      fs::path out = scratch / numbered("child-", i);
      kids.emplace_back(
          vesh::platform::spawn_process(
              self,
              {"--child", vesh::platform::path_to_utf8(scratch / "processes"), numbered("p", i),
               std::to_string(n), vesh::platform::path_to_utf8(gate)},
              out)
              .value(),
          out);
    }
    (void)vesh::platform::write_file(gate, "");
    for (auto& [pid, out] : kids) {
      (void)vesh::platform::wait_process(pid);
      vesh::platform::IoResult<std::string> text = vesh::platform::read_file(out);
      per_process.push_back(text ? std::atof(text->c_str()) : 0.0);
    }
  }
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
  };
  double t = mean(per_thread), p = mean(per_process);
  std::printf("\n%d workers, %d enqueues each into a spool of its own (open, insert, close):\n", kWorkers, n);
  std::printf("  threads of one process %8.0f us per enqueue\n", t);
  std::printf("  processes              %8.0f us per enqueue   threads/processes %.2f\n", p, t / p);
}

// ---- The handle: batches, threads, growth -------------------------------------

// send_batch of 100 against 100 single sends on one handle, interleaved.
void batch_vs_single(const fs::path& scratch, int rounds) {
  spool::Spool h = std::move(spool::Spool::open("batch", scratch / "batch").value());
  std::vector<spool::Outgoing> batch(100, spool::Outgoing{kSender, kBody, false});
  Samples one_batch, singles;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      if ((r + k) % 2 == 0) {
        one_batch.us.push_back(time_us([&] { check(h.send_batch(batch).has_value(), "send_batch"); }));
      } else {
        singles.us.push_back(time_us([&] {
          for (int i = 0; i < 100; ++i) check(h.send(kSender, kBody).has_value(), "send");
        }));
      }
      check(h.drain_all().has_value(), "emptying");
    }
  }
  double b = one_batch.median(), s = singles.median();
  std::printf("\n100 messages, %d rounds interleaved (microseconds: median, p10-p90)\n", rounds);
  std::printf("  send_batch of 100  %9.0f (%.0f-%.0f)\n", b, one_batch.at(0.1), one_batch.at(0.9));
  std::printf("  100 x send         %9.0f (%.0f-%.0f)\n", s, singles.at(0.1), singles.at(0.9));
  std::printf("  batch / singles    %9.3f\n", b / s);
}

// Sends per second of `threads` threads, each sending `each` messages
// through a handle of its own: on a spool of its own, or all on one.
struct Throughput {
  double per_second = 0;
  double cpu_us_per_send = 0;  // the process's processor time, per send
};
Throughput sends_per_second(const fs::path& root, int threads, int each, bool shared) {
  std::vector<spool::Spool> handles;
  for (int i = 0; i < threads; ++i) {
    handles.push_back(std::move(spool::Spool::open(shared ? std::string("shared") : numbered("t", i), root).value()));
  }
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::unique_ptr<vesh::platform::Thread>> workers;
  for (int i = 0; i < threads; ++i) {
    workers.push_back(std::make_unique<vesh::platform::Thread>(
        [&, i] {
          ++ready;
          while (!go.load()) {
          }
          for (int n = 0; n < each; ++n) check(handles[static_cast<std::size_t>(i)].send(kSender, kBody).has_value(), "send");
        },
        0));
  }
  while (ready.load() < threads) {
  }
  const std::clock_t c0 = std::clock();
  const std::int64_t t0 = vesh::platform::monotonic_now_ns();
  go = true;
  for (auto& w : workers) w->join();
  const double secs = static_cast<double>(vesh::platform::monotonic_now_ns() - t0) / 1e9;
  const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  const double sends = static_cast<double>(threads) * each;
  return {sends / secs, cpu * 1e6 / sends};
}

// One thread against 8, each with a handle on a spool of its own, and 8 on
// one spool, in alternating repeats; the ratios of the medians.
void thread_scaling(const fs::path& scratch, int each, int repeats) {
  Samples one, eight, shared, cpu_one, cpu_eight;
  for (int r = 0; r < repeats; ++r) {
    for (int k = 0; k < 3; ++k) {
      const fs::path root = scratch / numbered("threads-", r * 3 + k);
      const int which = (r + k) % 3;
      if (which == 0) {
        Throughput t = sends_per_second(root, 1, each, false);
        one.us.push_back(t.per_second);
        cpu_one.us.push_back(t.cpu_us_per_send);
      } else if (which == 1) {
        Throughput t = sends_per_second(root, 8, each, false);
        eight.us.push_back(t.per_second);
        cpu_eight.us.push_back(t.cpu_us_per_send);
      } else {
        shared.us.push_back(sends_per_second(root, 8, each, true).per_second);
      }
      (void)vesh::platform::remove_tree(root);
    }
  }
  std::printf("\nsends per second, %d per thread, %d repeats interleaved (median, p10-p90), under %s\n", each,
              repeats, vesh::platform::path_to_utf8(scratch).c_str());
  std::printf("  1 thread, its own spool     %9.0f (%.0f-%.0f)   %.1f us processor time per send\n", one.median(),
              one.at(0.1), one.at(0.9), cpu_one.median());
  std::printf("  8 threads, a spool each     %9.0f (%.0f-%.0f)   %.1f us processor time per send\n", eight.median(),
              eight.at(0.1), eight.at(0.9), cpu_eight.median());
  std::printf("  8 threads, one spool        %9.0f (%.0f-%.0f)\n", shared.median(), shared.at(0.1), shared.at(0.9));
  std::printf("  8 threads / 1 thread        %9.2f   one spool / 1 thread %.2f\n", eight.median() / one.median(),
              shared.median() / one.median());
}

std::uint64_t bytes_of(const fs::path& p) {
  vesh::platform::IoResult<std::uint64_t> size = vesh::platform::file_size(p);
  return size ? *size : 0;
}

// Rounds of `per_round` sends then drains (100 at a time) on two spools side
// by side, one whose drains prune every delivered row (retention 0) and one
// that never prunes: the database's size after each round, the drains' time
// on each; then what giving the space back costs, by VACUUM and by
// incremental vacuum (on a spool made with auto_vacuum = INCREMENTAL before
// its table), and what auto_vacuum costs each commit.
void growth(const fs::path& scratch, int rounds, int per_round) {
  const fs::path root = scratch / "growth";
  spool::Spool pruning = std::move(spool::Spool::open("pruning", root, {std::chrono::seconds(0)}).value());
  spool::Spool keeping = std::move(spool::Spool::open("keeping", root, {std::nullopt}).value());
  Samples drain_pruning, drain_keeping;
  std::printf("\n%d rounds of %d sends, then drains of 100 (spool.db / spool.db-wal, KiB)\n", rounds, per_round);
  std::printf("  %5s %24s %24s\n", "round", "pruning (retention 0)", "keeping every row");
  for (int r = 1; r <= rounds; ++r) {
    for (spool::Spool* h : {&pruning, &keeping}) {
      for (int i = 0; i < per_round; ++i) check(h->send(kSender, kBody).has_value(), "send");
      Samples& times = h == &pruning ? drain_pruning : drain_keeping;
      for (bool more = true; more;) {
        times.us.push_back(time_us([&] { more = !h->drain_messages(100).value().empty(); }));
      }
    }
    auto kib = [&](const char* agent, const char* file) { return bytes_of(root / agent / file) / 1024; };
    std::printf("  %5d %12llu / %-9llu %12llu / %-9llu\n", r, static_cast<unsigned long long>(kib("pruning", "spool.db")),
                static_cast<unsigned long long>(kib("pruning", "spool.db-wal")),
                static_cast<unsigned long long>(kib("keeping", "spool.db")),
                static_cast<unsigned long long>(kib("keeping", "spool.db-wal")));
  }
  std::printf("  drain of 100: pruning %.0f us, keeping %.0f us (medians)\n", drain_pruning.median(),
              drain_keeping.median());

  // Giving the space back, on the spool that kept every row, pruned now.
  const fs::path kept = root / "keeping" / "spool.db";
  const std::uint64_t before = bytes_of(kept);
  double prune_us = time_us([&] { check(keeping.prune_delivered(std::chrono::seconds(0)).has_value(), "prune"); });
  double vacuum_us = time_us([&] { check(keeping.compact().has_value(), "compact"); });
  std::printf("  prune of every delivered row %.0f us; compact (VACUUM) %.0f us: %llu KiB -> %llu KiB\n", prune_us,
              vacuum_us, static_cast<unsigned long long>(before / 1024),
              static_cast<unsigned long long>(bytes_of(kept) / 1024));

  // Incremental vacuum: auto_vacuum = INCREMENTAL set before the first table.
  const fs::path inc_dir = root / "incremental";
  (void)vesh::platform::create_directories(inc_dir);
  {
    vesh::common::sqlite::Connection c =
        std::move(vesh::common::sqlite::Connection::open(inc_dir / "spool.db", 5000).value());
    ok(c.exec("PRAGMA auto_vacuum = INCREMENTAL"), "auto_vacuum");
    ok(c.exec(std::string(schema::kCreateTable)), "table");
  }
  spool::Spool inc = std::move(spool::Spool::open("incremental", root, {std::nullopt}).value());
  spool::Spool plain = std::move(spool::Spool::open("plain", root, {std::nullopt}).value());
  Samples send_inc, send_plain;
  for (int i = 0; i < rounds * per_round; ++i) {
    for (int k = 0; k < 2; ++k) {
      spool::Spool& h = (i + k) % 2 == 0 ? inc : plain;
      (&h == &inc ? send_inc : send_plain).us.push_back(time_us([&] { check(h.send(kSender, kBody).has_value(), "send"); }));
    }
  }
  check(inc.drain_all().has_value() && plain.drain_all().has_value(), "drain");
  check(inc.prune_delivered(std::chrono::seconds(0)).has_value(), "prune");
  const fs::path inc_db = inc_dir / "spool.db";
  const std::uint64_t inc_before = bytes_of(inc_db);
  vesh::common::sqlite::Connection c = std::move(spool::open_spool("incremental", root).value());
  double inc_us = time_us([&] {
    ok(c.exec("PRAGMA incremental_vacuum"), "incremental_vacuum");
    ok(c.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  });
  std::printf("  send, auto_vacuum INCREMENTAL %.0f us against NONE %.0f us (medians of %d, interleaved)\n",
              send_inc.median(), send_plain.median(), rounds * per_round);
  std::printf("  incremental_vacuum of every free page %.0f us: %llu KiB -> %llu KiB\n", inc_us,
              static_cast<unsigned long long>(inc_before / 1024),
              static_cast<unsigned long long>(bytes_of(inc_db) / 1024));
}

int child(const fs::path& root, const std::string& agent, int n, const fs::path& gate) {
  while (!vesh::platform::exists(gate)) {
  }
  double us = enqueue_run(root, agent, n);
  (void)vesh::platform::write_stdout(std::to_string(us));
  return 0;
}

}  // namespace

int main() {
  std::vector<std::string> args = vesh::platform::process_arguments();
  if (args.size() == 6 && args[1] == "--child") {
    return child(vesh::platform::path_from_utf8(args[2]), args[3], std::atoi(args[4].c_str()),
                 vesh::platform::path_from_utf8(args[5]));
  }
  const int rounds = args.size() > 1 ? std::max(0, std::atoi(args[1].c_str())) : 300;
  const int enqueues = args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : std::max(10, rounds / 3);
  vesh::platform::TempDir scratch =
      std::move(vesh::platform::TempDir::create("vesh-bench-").value());
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch.path() / "home"));
  if (args.size() > 2 && args[1] == "--pages") {
    pages_per_commit(scratch.path(), std::max(1, std::atoi(args[2].c_str())));
    return 0;
  }
  if (args.size() > 2 && args[1] == "--batch") {
    batch_vs_single(scratch.path(), std::max(1, std::atoi(args[2].c_str())));
    return 0;
  }
  if (args.size() > 2 && args[1] == "--threads") {
    thread_scaling(scratch.path(), std::max(1, std::atoi(args[2].c_str())),
                   args.size() > 3 ? std::max(1, std::atoi(args[3].c_str())) : 5);
    return 0;
  }
  if (args.size() > 2 && args[1] == "--growth") {
    growth(scratch.path(), std::max(1, std::atoi(args[2].c_str())),
           args.size() > 3 ? std::max(1, std::atoi(args[3].c_str())) : 2000);
    return 0;
  }
  if (args.size() > 2 && args[1] == "--steps") {
    steps(scratch.path(), std::max(1, std::atoi(args[2].c_str())));
    first_statement(scratch.path(), std::max(1, std::atoi(args[2].c_str())));
    return 0;
  }
  const fs::path root = scratch.path() / "spools";
  const std::string agent = "bench";
  check(spool::open_spool(agent, root).has_value(), "creating the spool");
  OpenSpool floor(scratch.path() / "floor");
  AppendFile file(scratch.path() / "append.bin");
  const std::string bytes = std::string(kSender) + kBody;

  // `n` more pending rows on the spool of `side`, in one transaction each,
  // untimed; the library's are written through a connection of its own,
  // closed again before the timed call, as another process would leave them.
  auto seed_spool = [&](const std::string& spool_agent, Side side, int n) {
    if (side == kLibrary) {
      vesh::common::sqlite::Connection c = std::move(spool::open_spool(spool_agent, root).value());
      ok(c.exec("BEGIN IMMEDIATE"), "begin");
      for (int i = 0; i < n; ++i) {
        vesh::common::sqlite::Statement st = std::move(c.prepare(schema::kInsertNormal).value());
        ok(st.bind(1, kSender), "bind");
        ok(st.bind(2, kBody), "bind");
        ok(st.bind(3, vesh::platform::wall_now().secs), "bind");
        ok(st.bind(4, std::int64_t{0}), "bind");
        ok(st.run(), "seeding");
      }
      ok(c.exec("COMMIT"), "commit");
    } else if (side == kOpen) {
      floor.exec("BEGIN IMMEDIATE");
      for (int i = 0; i < n; ++i) floor.insert();
      floor.exec("COMMIT");
    }
  };
  auto seed = [&](Side side, int n) { seed_spool(agent, side, n); };
  // Both spools left with `n` pending rows.
  auto pending = [&](int n) {
    check(spool::drain_all(agent, root).has_value(), "emptying");
    floor.drain(schema::kDrainAll);
    seed(kLibrary, n);
    seed(kOpen, n);
  };
  // The handle's rows: a spool of its own, open all along (so that the
  // per-call rows above never find another connection open beside theirs).
  spool::Spool handle = std::move(spool::Spool::open("handle", root).value());
  // Seeded through the handle itself, as the floor seeds its own spool: a
  // connection of the per-call functions would truncate the handle's log.
  auto handle_seed = [&](Side side, int n) {
    if (side != kLibrary) return seed_spool("handle", side, n);
    std::vector<spool::Outgoing> batch(static_cast<std::size_t>(n), spool::Outgoing{kSender, kBody, false});
    check(handle.send_batch(batch).has_value(), "seeding");
  };
  auto handle_pending = [&](int n) {
    check(handle.drain_all().has_value(), "emptying");
    floor.drain(schema::kDrainAll);
    handle_seed(kLibrary, n);
    handle_seed(kOpen, n);
  };
  std::vector<Row> rows = {
      {"spool_message", [&] { pending(100); }, nullptr, [&] { check(spool::spool_message(agent, kSender, kBody, root).has_value(), "enqueue"); },
       [&] { file.append_and_sync(bytes); }, [&] { floor.insert(); }},
      {"drain_one", [&] { pending(100); }, [&](Side side) { seed(side, 1); },
       [&] { check(spool::drain_one(agent, root).value().has_value(), "drain_one"); },
       [&] { file.append_and_sync(bytes); }, [&] { check(floor.drain(schema::kDrainAll, 1) == 1, "the floor's drain_one"); }},
      {"drain_all(1000)", [&] { pending(0); }, [&](Side side) { seed(side, 1000); },
       [&] { check(spool::drain_all(agent, root).value().size() == 1000, "drain_all"); },
       [&] { file.append_and_sync(bytes); }, [&] { check(floor.drain(schema::kDrainAll) == 1000, "the floor's drain_all"); }},
      {"pending_count(100)", [&] { pending(100); }, nullptr,
       [&] { check(spool::pending_count(agent, root).has_value(), "count"); },
       [&] { file.append_and_sync(bytes); }, [&] { floor.count(); }},
      {"peek_all(100)", [&] { pending(100); }, nullptr, [&] { check(spool::peek_all(agent, root).value().size() == 100, "peek"); },
       [&] { file.append_and_sync(bytes); }, [&] { check(floor.peek() == 100, "the floor's peek"); }},
      {"Spool::send", [&] { handle_pending(100); }, nullptr, [&] { check(handle.send(kSender, kBody).has_value(), "send"); },
       [&] { file.append_and_sync(bytes); }, [&] { floor.insert(); }},
      {"Spool::drain_one", [&] { handle_pending(100); }, [&](Side side) { handle_seed(side, 1); },
       [&] { check(handle.drain_one().value().has_value(), "drain_one"); },
       [&] { file.append_and_sync(bytes); }, [&] { check(floor.drain(schema::kDrainAll, 1) == 1, "the floor's drain_one"); }},
      {"Spool::drain_all(1000)", [&] { handle_pending(0); }, [&](Side side) { handle_seed(side, 1000); },
       [&] { check(handle.drain_all().value().size() == 1000, "drain_all"); },
       [&] { file.append_and_sync(bytes); }, [&] { check(floor.drain(schema::kDrainAll) == 1000, "the floor's drain_all"); }},
      {"Spool::pending_count", [&] { handle_pending(100); }, nullptr, [&] { check(handle.pending_count().has_value(), "count"); },
       [&] { file.append_and_sync(bytes); }, [&] { floor.count(); }},
      {"Spool::peek_all(100)", [&] { handle_pending(100); }, nullptr, [&] { check(handle.peek_all().value().size() == 100, "peek"); },
       [&] { file.append_and_sync(bytes); }, [&] { check(floor.peek() == 100, "the floor's peek"); }},
  };
  if (rounds > 0) {
    std::printf("%d rounds, each timing the library and both floors once, in rotating order\n\n", rounds);
    run_interleaved(rounds, rows);
  }
  threads_against_processes(scratch.path(), enqueues);
  return 0;
}
