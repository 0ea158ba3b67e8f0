// Several producer processes enqueue into one spool while several consumer
// processes drain it, and consumers are killed at random mid-drain. Then:
// no message was handed out twice, and every acknowledged message is either
// handed out or still in the spool. Bounded in messages and in time. And
// processes that use a spool for the first time all at once, whether it does
// not exist yet or is an old rollback-journal spool, all succeed.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vesh/common/spool.h"
#include "vesh/common/sqlite.h"
#include "vesh/platform/platform.h"
#include "support/memory_scratch.h"
#include "platform/process.h"
#include "tally/tally.h"
#include "support/lines.h"

#define TALLY_PREFIX "common_spool_stress_test::"
#define TALLY_SOURCE "tests\\common\\spool_stress_test"

#ifndef SPOOL_STRESS_WORKER
#error "SPOOL_STRESS_WORKER must name the worker executable"
#endif

namespace {

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;

constexpr std::string_view kAgent = "stress";
constexpr int kProducers = 4;
constexpr int kDefaultMessagesEach = 1000;
constexpr int kConsumers = 3;
constexpr int kMaxKills = 12;
constexpr std::int64_t kBudgetMs = 90'000;

struct Worker {
  std::uint32_t pid = 0;
  fs::path log;
  bool killed = false;
};

// The complete lines of a worker's log; none when it cannot be read.
std::vector<std::string> lines_of(const fs::path& file) {
  vesh::platform::IoResult<std::string> text = vesh::platform::read_file(file);
  if (!text) return {};
  return test_support::complete_lines_of(*text);
}

std::int64_t elapsed_ms(std::int64_t since_ns) {
  return (vesh::platform::monotonic_now_ns() - since_ns) / 1'000'000;
}

// Messages per producer: SPOOL_STRESS_MESSAGES when it holds a positive
// number, else the default.
int messages_each() {
  std::optional<std::string> text = vesh::platform::env_text("SPOOL_STRESS_MESSAGES");
  if (!text) return kDefaultMessagesEach;
  const char* end = text->data() + text->size();
  int n = 0;
  auto [stop, ec] = std::from_chars(text->data(), end, n);
  return ec == std::errc{} && stop == end && n > 0 ? n : kDefaultMessagesEach;
}

// Where a run keeps its spools, its workers' logs and the file that stops
// the consumers.
struct Layout {
  fs::path root, logs, stop;
};

// A run's processes: its producers, and every consumer it started, killed
// ones too.
struct Crew {
  const Layout& at;
  int per_producer;
  std::vector<Worker> producers, consumers;
  int next_consumer = 0;
  int kills = 0;
  // The workers' modes (spool_stress_worker.cpp).
  const char* producer_mode = "producer";
  const char* consumer_mode = "consumer";
};

fs::path done_file(const Layout& at, int producer) {
  return at.logs / ("done-" + std::to_string(producer));
}

void spawn_producers(Crew& crew) {
  for (int i = 0; i < kProducers; ++i) {
    Worker w{0, crew.at.logs / ("producer-" + std::to_string(i)), false};
    w.pid = REQUIRE_OK(vesh::platform::spawn_process(
        SPOOL_STRESS_WORKER,
        {crew.producer_mode, crew.at.root.string(), std::to_string(i), std::to_string(crew.per_producer),
         done_file(crew.at, i).string()},
        w.log));
    crew.producers.push_back(w);
  }
}

void spawn_consumer(Crew& crew) {
  Worker w{0, crew.at.logs / ("consumer-" + std::to_string(crew.next_consumer)), false};
  w.pid = REQUIRE_OK(vesh::platform::spawn_process(
      SPOOL_STRESS_WORKER,
      {crew.consumer_mode, crew.at.root.string(), std::to_string(crew.next_consumer), crew.at.stop.string(),
       std::to_string(kBudgetMs)},
      w.log));
  ++crew.next_consumer;
  crew.consumers.push_back(w);
}

bool producers_done(const Layout& at) {
  for (int i = 0; i < kProducers; ++i) {
    if (!vesh::platform::exists(done_file(at, i))) return false;
  }
  return true;
}

// Kills a random live consumer and starts a fresh one in its place.
void kill_one(Crew& crew, std::mt19937& rng) {
  std::vector<std::size_t> live;
  for (std::size_t i = 0; i < crew.consumers.size(); ++i) {
    if (!crew.consumers[i].killed) live.push_back(i);
  }
  Worker& victim = crew.consumers[live[rng() % live.size()]];
  REQUIRE_OK(vesh::platform::kill_process(victim.pid));
  victim.killed = true;
  ++crew.kills;
  spawn_consumer(crew);
}

// While the producers run, kills a consumer now and then (every 50 to 300
// ms, or with `quick` producers every 5 to 30); one at least, after the
// producers when they were done before the first.
void kill_consumers_while_producing(Crew& crew, std::int64_t start, bool quick) {
  std::mt19937 rng(std::random_device{}());
  while (!producers_done(crew.at) && elapsed_ms(start) < kBudgetMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(quick ? 5 + rng() % 25 : 50 + rng() % 250));
    if (crew.kills >= kMaxKills || producers_done(crew.at)) continue;
    kill_one(crew, rng);
  }
  if (crew.kills == 0) kill_one(crew, rng);
}

// Stops the consumers and reaps every process; each that was not killed must
// have ended well.
void collect(const Crew& crew) {
  REQUIRE_OK(vesh::platform::write_file(crew.at.stop, ""));
  for (const Worker& w : crew.producers) {
    vesh::platform::ProcessExit e = REQUIRE_OK(vesh::platform::wait_process(w.pid));
    ASSERT_MSG(e.exited && e.code == 0, "a producer ended badly: ", e.code);
  }
  for (const Worker& w : crew.consumers) {
    vesh::platform::ProcessExit e = REQUIRE_OK(vesh::platform::wait_process(w.pid));
    if (!w.killed) ASSERT_MSG(e.exited && e.code == 0, "a consumer ended badly: ", e.code);
  }
}

// What the processes said they did.
struct Reports {
  std::set<std::string> acknowledged, refused;
  std::map<std::string, int> handed;
  int killed_in_flight = 0;
  std::map<int, int> refusals;       // by SQLite result code; 0 for an I/O error of our own
  std::map<int, std::string> texts;  // the first text seen for each code

  void error_line(const std::string& line) { ++refusals[std::stoi(line.substr(4))]; }
  void why_line(const std::string& line) {
    std::size_t space = line.find(' ', 4);
    if (space != std::string::npos) texts.try_emplace(std::stoi(line.substr(4)), line.substr(space + 1));
  }
};

Reports read_reports(const Crew& crew) {
  Reports r;
  for (const Worker& w : crew.producers) {
    for (const std::string& line : lines_of(w.log)) {
      if (line.starts_with("ok ")) r.acknowledged.insert(line.substr(3));
      if (line.starts_with("err ")) {
        r.error_line(line);
        r.refused.insert(line.substr(line.find(' ', 4) + 1));
      }
      if (line.starts_with("why ")) r.why_line(line);
    }
  }
  for (const Worker& w : crew.consumers) {
    std::vector<std::string> lines = lines_of(w.log);
    for (const std::string& line : lines) {
      if (line.starts_with("got ")) ++r.handed[line.substr(4)];
      if (line.starts_with("err ")) r.error_line(line);
      if (line.starts_with("why ")) r.why_line(line);
    }
    if (w.killed && !lines.empty() && lines.back() != "end") ++r.killed_in_flight;
  }
  return r;
}

// Drains what the consumers left, as handed out.
void drain_the_rest(Reports& r, const fs::path& root) {
  for (const std::string& text : REQUIRE_OK(spool::drain_all(kAgent, root))) {
    ++r.handed[text.substr(text.find('\n') + 1)];
  }
}

// What the spool holds.
struct Stored {
  std::set<std::string> bodies;
  int pending_rows = 0;
};

Stored read_spool(const fs::path& root) {
  Stored out;
  vesh::common::sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root));
  vesh::common::sqlite::Statement stmt =
      REQUIRE_OK(conn.prepare("SELECT body, delivered FROM messages"));
  while (REQUIRE_OK(stmt.step())) {
    out.bodies.insert(stmt.column_text(0));
    if (stmt.column_int64(1) == 0) ++out.pending_rows;
  }
  return out;
}

// The reports held against the spool.
struct Verdict {
  int duplicates = 0, unknown = 0, losses = 0, unrecorded = 0, phantoms = 0;
};

Verdict judge(const Reports& r, const Stored& stored) {
  Verdict v;
  for (const auto& [body, times] : r.handed) {
    if (times > 1) v.duplicates += times - 1;
    if (!r.acknowledged.contains(body)) ++v.unknown;
  }
  for (const std::string& body : r.acknowledged) {
    if (!stored.bodies.contains(body)) ++v.losses;           // the row itself is gone
    else if (!r.handed.contains(body)) ++v.unrecorded;       // delivered, but to whom?
  }
  for (const std::string& body : r.refused) v.phantoms += stored.bodies.contains(body) ? 1 : 0;
  return v;
}

// Refusals for any reason but SQLite's busy error.
int refusals_not_busy(const Reports& r) {
  int n = 0;
  for (const auto& [code, times] : r.refusals) {
    if (code != SQLITE_BUSY) n += times;
  }
  return n;
}

// The run's figures, one line.
std::string figures(const Crew& crew, const Reports& r, const Verdict& v, std::int64_t start) {
  std::string out = tally::cat(
      "messages ", kProducers * crew.per_producer, " (acknowledged ", r.acknowledged.size(),
      "), processes ", crew.producers.size() + crew.consumers.size(), " (", kProducers,
      " producers, ", crew.consumers.size(), " consumers), kills ", crew.kills, " (",
      r.killed_in_flight, " mid-drain), duplicates ", v.duplicates, ", losses ", v.losses,
      ", taken by killed consumers unrecorded ", v.unrecorded, ", refusals");
  for (const auto& [code, times] : r.refusals) {
    auto text = r.texts.find(code);
    out += tally::cat(" [code ", code, " x", times, ": ",
                      text == r.texts.end() ? std::string() : text->second, "]");
  }
  if (r.refusals.empty()) out += " none";
  out += tally::cat(", ", elapsed_ms(start), " ms\n");
  return out;
}

// One run: producers and `consumers` consumers of the given modes, a killed
// consumer replaced by a new one; then the verdicts.
void share_one_spool(const char* producer_mode, const char* consumer_mode, int consumers) {
  const int per_producer = messages_each();
  // Kills, not power loss: the disk's speed only slows the run, in memory
  // the producers wait on no other test's syncs.
  test_support::MemoryScratch scratch;
  // The producers inherit QEL_HOME and write their marker under the scratch.
  tally::EnvLock::Held held = tally::shared_env_lock().lock();
  tally::EnvGuard guard{"QEL_HOME"};
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch.path() / "home"));
  const Layout at{scratch.path() / "spools", scratch.path() / "logs", scratch.path() / "stop"};
  REQUIRE_OK(vesh::platform::create_directories(at.logs));
  // No open beforehand: the producers and consumers race to create the spool.
  const std::int64_t start = vesh::platform::monotonic_now_ns();
  Crew crew{at, per_producer, {}, {}};
  crew.producer_mode = producer_mode;
  crew.consumer_mode = consumer_mode;
  spawn_producers(crew);
  for (int i = 0; i < consumers; ++i) spawn_consumer(crew);
  kill_consumers_while_producing(crew, start, std::string_view(producer_mode) != "producer");
  collect(crew);
  ASSERT_MSG(elapsed_ms(start) < kBudgetMs, "the run overran its time budget");

  Reports reports = read_reports(crew);
  drain_the_rest(reports, at.root);
  const Stored stored = read_spool(at.root);
  const Verdict v = judge(reports, stored);
  (void)vesh::platform::write_stdout(figures(crew, reports, v, start));

  ASSERT_EQ_MSG(v.duplicates, 0, "no message may be handed out twice");
  ASSERT_EQ_MSG(v.losses, 0, "no acknowledged message may vanish from the spool");
  ASSERT_EQ_MSG(stored.pending_rows, 0, "the final drain takes every pending row");
  ASSERT_EQ_MSG(v.unknown, 0, "only acknowledged messages may be handed out");
  ASSERT_EQ_MSG(v.phantoms, 0, "a refused enqueue must store nothing");
  ASSERT_EQ_MSG(refusals_not_busy(reports), 0,
                "the only refusal allowed under load is SQLite's busy error");
  // A message delivered but on no consumer's record was taken by a consumer
  // that was killed between its commit and its report; only a kill mid-drain
  // can explain one.
  if (reports.killed_in_flight == 0) {
    ASSERT_EQ_MSG(v.unrecorded, 0, "delivered messages must reach a consumer");
  }
}

TALLY_CHECK(producers_and_killed_consumers_share_one_spool) {
  share_one_spool("producer", "consumer", kConsumers);
}

// Two consumer processes at a time, each draining through one handle kept
// for its life (killed ones replaced by new processes with new handles),
// beside producers that send through handles, alone and in batches.
TALLY_CHECK(handles_of_two_processes_drain_one_spool) {
  share_one_spool("handle-producer", "handle-consumer", 2);
}

// One round: `racers` processes wait for one signal, then each sends,
// drains or counts once. The lines they wrote.
std::vector<std::vector<std::string>> race_round(const fs::path& root, const fs::path& dir, int racers) {
  const char* kinds[] = {"send", "drain", "count", "send"};
  const fs::path go = dir / "go";
  std::vector<std::pair<std::uint32_t, fs::path>> started;
  for (int i = 0; i < racers; ++i) {
    fs::path log = dir / ("racer-" + std::to_string(i));
    std::uint32_t pid = REQUIRE_OK(vesh::platform::spawn_process(
        SPOOL_STRESS_WORKER, {"racer", root.string(), kinds[i % 4], go.string()}, log));
    started.emplace_back(pid, log);
  }
  REQUIRE_OK(vesh::platform::write_file(go, ""));
  std::vector<std::vector<std::string>> out;
  for (const auto& [pid, log] : started) {
    vesh::platform::ProcessExit e = REQUIRE_OK(vesh::platform::wait_process(pid));
    ASSERT_MSG(e.exited && e.code == 0, "a racer ended badly: ", e.code);
    out.push_back(lines_of(log));
  }
  return out;
}

TALLY_CHECK(first_use_races_of_many_processes_all_succeed) {
  // An old spool: the earlier schema, in SQLite's default rollback journal.
  auto old_spool = [](const fs::path& root) {
    REQUIRE_OK(vesh::platform::create_directories(root / kAgent));
    sqlite3* db = nullptr;
    std::string name = vesh::platform::path_to_utf8(root / kAgent / "spool.db");
    ASSERT_EQ(sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    int rc = sqlite3_exec(db,
                          "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                          "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                          "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'raced', 1);",
                          nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ_MSG(rc, SQLITE_OK, "the old spool must be made");
  };
  struct Case {
    const char* name;
    void (*prepare)(const fs::path&);
  };
  const Case cases[] = {{"a spool that does not exist yet", nullptr}, {"an old rollback-journal spool", old_spool}};
  constexpr int kRounds = 3;
  constexpr int kRacers = 8;
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  tally::EnvLock::Held held = tally::shared_env_lock().lock();
  tally::EnvGuard guard{"QEL_HOME"};
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch.path() / "home"));
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      fs::path dir = scratch.path() / (std::string(c.prepare ? "old-" : "new-") + std::to_string(round));
      fs::path root = dir / "spools";
      REQUIRE_OK(vesh::platform::create_directories(dir));
      if (c.prepare) c.prepare(root);
      int refused = 0, sends = 0;
      std::string why;
      for (const std::vector<std::string>& lines : race_round(root, dir, kRacers)) {
        for (const std::string& line : lines) {
          if (line.starts_with("err ")) ++refused;
          if (line.starts_with("why ") && why.empty()) why = line;
        }
      }
      for (int i = 0; i < kRacers; ++i) sends += i % 4 == 0 || i % 4 == 3 ? 1 : 0;
      ASSERT_EQ_MSG(refused, 0, c.name, ", round ", round, ": every racer must succeed; ", why);
      // Every message is there once: each send and the old row, drained or pending.
      vesh::common::sqlite::Connection conn = REQUIRE_OK(spool::open_spool(kAgent, root));
      vesh::common::sqlite::Statement stmt = REQUIRE_OK(
          conn.prepare("SELECT COUNT(*), SUM(deferred) FROM messages WHERE body = 'raced'"));
      ASSERT_MSG(REQUIRE_OK(stmt.step()), "the count gives a row");
      ASSERT_EQ_MSG(stmt.column_int64(0), sends + (c.prepare ? 1 : 0), c.name, ", round ", round);
      ASSERT_EQ_MSG(stmt.column_int64(1), 0, c.name, ": the migrated column reads 0");
    }
  }
}

}  // namespace

int main() {
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(first_use_races_of_many_processes_all_succeed),
      TALLY_ENTRY(handles_of_two_processes_drain_one_spool),
      TALLY_ENTRY(producers_and_killed_consumers_share_one_spool),
  };
  return tally::main_with(kEntries);
}
