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
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vesh/common/spool.h"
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
namespace spool = common::spool;
namespace schema = common::spool::schema;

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
    name_ = platform::path_to_utf8(file);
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
    (void)platform::create_directories(dir);
    std::string name = platform::path_to_utf8(dir / "spool.db");
    check(sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK,
          "opening the floor's spool");
    sqlite3_busy_timeout(db_, spool::BUSY_TIMEOUT_MS);
    exec("PRAGMA journal_mode = WAL");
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
    sqlite3_bind_int64(st, 3, platform::wall_now().secs);
    sqlite3_bind_int64(st, 4, 0);
    check(sqlite3_step(st) == SQLITE_DONE, "the floor's insert");
    sqlite3_finalize(st);
  }

  void purge() {
    sqlite3_stmt* st = prepare(schema::kPurge);
    sqlite3_bind_int64(st, 1, platform::wall_now().secs);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }

  std::size_t drain(std::string_view select) {
    purge();
    exec("BEGIN IMMEDIATE");
    std::vector<std::int64_t> ids;
    sqlite3_stmt* st = prepare(select);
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
    sqlite3_bind_int64(st, 1, platform::wall_now().secs);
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
  double median() {
    std::sort(us.begin(), us.end());
    return us.empty() ? 0 : us[us.size() / 2];
  }
};

double time_us(const std::function<void()>& op) {
  std::int64_t t0 = platform::monotonic_now_ns();
  op();
  return static_cast<double>(platform::monotonic_now_ns() - t0) / 1000.0;
}

struct Row {
  const char* name;
  std::function<void()> setup;  // untimed, before each of the three sides
  std::function<void()> lib, append, open;
};

void run_interleaved(int rounds, std::vector<Row>& rows) {
  std::printf("%-20s %10s %10s %10s %10s %10s\n", "operation (median)", "library", "append+sync",
              "open conn", "/append", "/open");
  for (Row& row : rows) {
    Samples lib, append, open;
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 3; ++k) {
        int side = (r + k) % 3;
        if (row.setup) row.setup();
        if (side == 0) lib.us.push_back(time_us(row.lib));
        if (side == 1) append.us.push_back(time_us(row.append));
        if (side == 2) open.us.push_back(time_us(row.open));
      }
    }
    double l = lib.median(), a = append.median(), o = open.median();
    std::printf("%-20s %8.0f us %8.0f us %8.0f us %10.2f %10.2f\n", row.name, l, a, o, l / a, l / o);
  }
}

// ---- Threads against processes -------------------------------------------------

constexpr int kWorkers = 15;

// Enqueues `n` messages into the spool of agent `agent`; microseconds per enqueue.
double enqueue_run(const fs::path& root, const std::string& agent, int n) {
  std::int64_t t0 = platform::monotonic_now_ns();
  for (int i = 0; i < n; ++i) check(spool::spool_message(agent, kSender, kBody, root).has_value(), "enqueue");
  return static_cast<double>(platform::monotonic_now_ns() - t0) / 1000.0 / n;
}

void threads_against_processes(const fs::path& scratch, int n) {
  // Threads: one spool each, all at once.
  std::vector<double> per_thread(kWorkers);
  {
    std::atomic<bool> go{false};
    std::vector<std::unique_ptr<platform::Thread>> threads;
    for (int i = 0; i < kWorkers; ++i) {
      threads.push_back(std::make_unique<platform::Thread>(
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
    fs::path self = platform::process_arguments().front();
    std::vector<std::pair<std::uint32_t, fs::path>> kids;
    for (int i = 0; i < kWorkers; ++i) {
      fs::path out = scratch / numbered("child-", i);
      kids.emplace_back(platform::spawn_process(self,
                                                {"--child", platform::path_to_utf8(scratch / "processes"),
                                                 numbered("p", i), std::to_string(n),
                                                 platform::path_to_utf8(gate)},
                                                out)
                            .value(),
                        out);
    }
    (void)platform::write_file(gate, "");
    for (auto& [pid, out] : kids) {
      (void)platform::wait_process(pid);
      platform::IoResult<std::string> text = platform::read_file(out);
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

int child(const fs::path& root, const std::string& agent, int n, const fs::path& gate) {
  while (!platform::exists(gate)) {
  }
  double us = enqueue_run(root, agent, n);
  (void)platform::write_stdout(std::to_string(us));
  return 0;
}

}  // namespace

int main() {
  std::vector<std::string> args = platform::process_arguments();
  if (args.size() == 6 && args[1] == "--child") {
    return child(platform::path_from_utf8(args[2]), args[3], std::atoi(args[4].c_str()),
                 platform::path_from_utf8(args[5]));
  }
  const int rounds = args.size() > 1 ? std::max(0, std::atoi(args[1].c_str())) : 300;
  const int enqueues = args.size() > 2 ? std::max(1, std::atoi(args[2].c_str())) : std::max(10, rounds / 3);
  platform::TempDir scratch = std::move(platform::TempDir::create("vesh-bench-").value());
  platform::env_set("QEL_HOME", platform::path_to_utf8(scratch.path() / "home"));
  const fs::path root = scratch.path() / "spools";
  const std::string agent = "bench";
  check(spool::open_spool(agent, root).has_value(), "creating the spool");
  OpenSpool floor(scratch.path() / "floor");
  AppendFile file(scratch.path() / "append.bin");
  const std::string bytes = std::string(kSender) + kBody;

  // Pending rows for the reading operations, the same on both spools.
  for (int i = 0; i < 100; ++i) {
    check(spool::spool_message(agent, kSender, kBody, root).has_value(), "seeding");
    floor.insert();
  }
  auto seed_one = [&] {
    check(spool::spool_message(agent, kSender, kBody, root).has_value(), "seeding");
    floor.insert();
  };
  std::vector<Row> rows = {
      {"spool_message", nullptr, [&] { check(spool::spool_message(agent, kSender, kBody, root).has_value(), "enqueue"); },
       [&] { file.append_and_sync(bytes); }, [&] { floor.insert(); }},
      {"pending_count(100)", nullptr, [&] { check(spool::pending_count(agent, root).has_value(), "count"); },
       [&] { file.append_and_sync(bytes); }, [&] { floor.count(); }},
      {"peek_all(100)", nullptr, [&] { check(spool::peek_all(agent, root).has_value(), "peek"); },
       [&] { file.append_and_sync(bytes); }, [&] { floor.peek(); }},
      {"drain_one", seed_one, [&] { check(spool::drain_one(agent, root).has_value(), "drain_one"); },
       [&] { file.append_and_sync(bytes); }, [&] { floor.drain(schema::kDrainOne); }},
      {"drain_all", seed_one, [&] { check(spool::drain_all(agent, root).has_value(), "drain_all"); },
       [&] { file.append_and_sync(bytes); }, [&] { floor.drain(schema::kDrainAll); }},
  };
  if (rounds > 0) {
    std::printf("%d rounds, each timing the library and both floors once, in rotating order\n\n", rounds);
    run_interleaved(rounds, rows);
  }
  threads_against_processes(scratch.path(), enqueues);
  return 0;
}
