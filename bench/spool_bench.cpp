// Cost of the spool's operations at 10, 100, 1000 and 10000 pending messages,
// each beside a floor: the same statements run straight through SQLite's C
// API with nothing around them. A second sweep puts a growing history of
// delivered rows behind 10 pending ones, to show what a drain's cost follows,
// with the spool's partial indexes and without them. Prints the ratios last.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/spool.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;

constexpr const char* kAgent = "bench";

// ---- The floor: the spool's statements, nothing else ----------------------

const char* const kOpenStatements[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA busy_timeout = 5000",
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )",
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};
const char* const kIndexStatements[] = {
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at + ttl_seconds) "
    "WHERE ttl_seconds > 0",
};

void exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

sqlite3* floor_open(const fs::path& root, bool indexes) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((root / kAgent / "spool.db").c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql : kOpenStatements) exec(db, sql);
  if (indexes) {
    for (const char* sql : kIndexStatements) exec(db, sql);
  }
  return db;
}

std::int64_t now() { return platform::wall_now().secs; }

void floor_purge(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1",
                     -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, now());
  sqlite3_step(st);
  sqlite3_finalize(st);
}

void floor_insert(const fs::path& root, bool indexes) {
  sqlite3* db = floor_open(root, indexes);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                     "VALUES (?1, ?2, ?3, ?4, 0)",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, "alice", -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, "a message body", -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, now());
  sqlite3_bind_int64(st, 4, 0);
  sqlite3_step(st);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

std::size_t floor_peek(const fs::path& root) {
  sqlite3* db = floor_open(root, true);
  floor_purge(db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 "
                     "ORDER BY id ASC",
                     -1, &st, nullptr);
  std::size_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 3));
    ++n;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

std::int64_t floor_count(const fs::path& root) {
  sqlite3* db = floor_open(root, true);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                     "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
                     -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, now());
  sqlite3_step(st);
  std::int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// A drain: purge, then read and mark inside one write transaction.
std::size_t floor_drain(const fs::path& root, const char* select, bool indexes) {
  sqlite3* db = floor_open(root, indexes);
  floor_purge(db);
  exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, select, -1, &st, nullptr);
  std::vector<std::int64_t> ids;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ids.push_back(sqlite3_column_int64(st, 0));
    benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
  }
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE id = ?1", -1, &st, nullptr);
  for (std::int64_t id : ids) {
    sqlite3_bind_int64(st, 1, id);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "COMMIT");
  sqlite3_close(db);
  return ids.size();
}

constexpr const char* kSelectAll =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* kSelectOne =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr const char* kSelectNonDeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";

// ---- Spools to measure on --------------------------------------------------

// A spool holding `history` delivered rows and then `pending` pending ones,
// with or without the spool's indexes.
struct Spool {
  platform::TempDir dir;
  std::int64_t first_pending = 0;

  Spool(std::int64_t pending, std::int64_t history, bool indexes)
      : dir(std::move(platform::TempDir::create("vesh-bench-").value())) {
    (void)platform::create_directories(dir.path() / kAgent);
    sqlite3* db = floor_open(dir.path(), indexes);
    exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                       "VALUES ('alice', ?1, ?2, 0, ?3)",
                       -1, &st, nullptr);
    for (std::int64_t i = 0; i < history + pending; ++i) {
      std::string body = "message body number " + std::to_string(i);
      sqlite3_bind_text(st, 1, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, now());
      sqlite3_bind_int64(st, 3, i < history ? 1 : 0);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec(db, "COMMIT");
    first_pending = history + 1;
    sqlite3_close(db);
  }
  const fs::path& root() const { return dir.path(); }

  // Puts the spool back as it was built: the seeded rows pending again and
  // rows added since removed.
  void restore(std::int64_t pending) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((root() / kAgent / "spool.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    std::string last = std::to_string(first_pending + pending - 1);
    exec(db, ("UPDATE messages SET delivered = 0 WHERE id >= " + std::to_string(first_pending) +
              " AND id <= " + last + " AND delivered = 1").c_str());
    exec(db, ("DELETE FROM messages WHERE id > " + last).c_str());
    sqlite3_close(db);
  }
};

using Body = std::function<void(const fs::path&)>;

// Measures `body` on a spool of `pending` rows behind `history` delivered
// ones, restoring it between iterations when `restores`.
void measure(benchmark::State& state, std::int64_t history, bool indexes, bool restores,
             const Body& body) {
  std::int64_t pending = state.range(0);
  Spool s(pending, history, indexes);
  for (auto _ : state) {
    body(s.root());
    if (restores) {
      state.PauseTiming();
      s.restore(pending);
      state.ResumeTiming();
    }
  }
}

void check(bool ok) {
  if (!ok) {
    std::fprintf(stderr, "a spool operation failed during the benchmark\n");
    std::abort();
  }
}

// ---- The ratios --------------------------------------------------------------

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Every "<op>/lib/<n>" beside its "<op>/floor/<n>", and every
  // "<op>/history/lib/<n>" beside its "<op>/history/noindex/<n>".
  void print_ratios() const {
    std::printf("\n%-44s %12s %12s %8s\n", "operation", "library ms", "floor ms", "ratio");
    for (const auto& [name, ms] : ms_) {
      std::size_t at = name.find("/lib/");
      if (at == std::string::npos) continue;
      std::string floor = name;
      bool history = name.find("/history/") != std::string::npos;
      floor.replace(at, 5, history ? "/noindex/" : "/floor/");
      auto it = ms_.find(floor);
      if (it == ms_.end()) continue;
      std::printf("%-44s %12.3f %12.3f %8.2f%s\n", name.c_str(), ms, it->second, ms / it->second,
                  history ? "  (floor: no partial indexes)" : "");
    }
  }

 private:
  std::map<std::string, double> ms_;
};

void register_all() {
  const std::vector<std::int64_t> sizes = {10, 100, 1000, 10000};
  auto add = [&](const std::string& name, std::int64_t history, bool indexes, bool restores,
                 Body body) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& st) {
      measure(st, history, indexes, restores, body);
    });
    b->Unit(benchmark::kMillisecond)->UseRealTime();
    for (std::int64_t n : sizes) b->Arg(n);
  };
  add("spool_message/lib", 0, true, true, [](const fs::path& r) {
    check(spool::spool_message(kAgent, "alice", "a message body", r).has_value());
  });
  add("spool_message/floor", 0, true, true, [](const fs::path& r) { floor_insert(r, true); });
  add("peek_all/lib", 0, true, false,
      [](const fs::path& r) { check(spool::peek_all(kAgent, r).has_value()); });
  add("peek_all/floor", 0, true, false, [](const fs::path& r) { floor_peek(r); });
  add("pending_count/lib", 0, true, false,
      [](const fs::path& r) { check(spool::pending_count(kAgent, r).has_value()); });
  add("pending_count/floor", 0, true, false, [](const fs::path& r) { floor_count(r); });
  add("drain_all/lib", 0, true, true,
      [](const fs::path& r) { check(spool::drain_all(kAgent, r).has_value()); });
  add("drain_all/floor", 0, true, true, [](const fs::path& r) { floor_drain(r, kSelectAll, true); });
  add("drain_one/lib", 0, true, true,
      [](const fs::path& r) { check(spool::drain_one(kAgent, r).has_value()); });
  add("drain_one/floor", 0, true, true, [](const fs::path& r) { floor_drain(r, kSelectOne, true); });
  add("drain_non_deferred/lib", 0, true, true,
      [](const fs::path& r) { check(spool::drain_non_deferred(kAgent, r).has_value()); });
  add("drain_non_deferred/floor", 0, true, true,
      [](const fs::path& r) { floor_drain(r, kSelectNonDeferred, true); });

  // 10 pending rows behind a growing history of delivered ones; the argument
  // is the history's size.
  for (bool lib : {true, false}) {
    auto* b = benchmark::RegisterBenchmark(
        lib ? "drain_all/history/lib" : "drain_all/history/noindex",
        [lib](benchmark::State& st) {
          std::int64_t history = st.range(0);
          Spool s(10, history, lib);
          for (auto _ : st) {
            if (lib) {
              check(spool::drain_all(kAgent, s.root()).has_value());
            } else {
              floor_drain(s.root(), kSelectAll, false);
            }
            st.PauseTiming();
            s.restore(10);
            st.ResumeTiming();
          }
        });
    b->Unit(benchmark::kMillisecond)->UseRealTime();
    for (std::int64_t h : {0, 1000, 10000, 100000}) b->Arg(h);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
