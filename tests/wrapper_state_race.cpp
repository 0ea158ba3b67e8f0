// Two writer processes and one reader process on one handoff state file, for
// a few rounds of under a second each. Then: every document the reader saw,
// loaded or read raw, is a complete state that a writer reported written; no
// state is loaded twice, nor after a later one of its writer; every state
// reported written is loaded or replaced by a later one; nothing but the
// target is ever left beside it.
//
// "Replaced" is decided from the monotonic clock, which all processes share:
// a state S that nobody loaded counts as replaced when some other write could
// have renamed its file in after S's rename and before the first load that
// began once S's write had returned (that load would otherwise have found S).
// Anything else is lost.
//
// Beside the race, one interleaving made by construction (through the file
// seam of vesh_platform_testing): a newer state written while a reader holds
// a claim it gives back.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vesh/common/wrapper_state.h"
#include "vesh/platform/platform.h"
#include "vesh/platform/thread.h"
#include "platform/file_seam.h"
#include "platform/process.h"
#include "tally/tally.h"
#include "support/lines.h"
#include "wrapper_state_race.h"

#define TALLY_PREFIX "wrapper_state_race::"
#define TALLY_SOURCE "tests\\wrapper_state_race"

#ifndef WRAPPER_STATE_RACE_WORKER
#error "WRAPPER_STATE_RACE_WORKER must name the worker executable"
#endif

namespace {

namespace fs = std::filesystem;
namespace ws = vesh::common::wrapper_state;

constexpr int kRounds = 4;
constexpr int kWriters = 2;
constexpr auto kRoundTime = std::chrono::milliseconds(750);
// Only a machine that has stopped takes this long to start three processes.
constexpr std::int64_t kStartDeadlineMs = 120'000;

using StateId = std::pair<int, std::uint32_t>;  // writer, sequence number

struct Write {
  StateId id;
  std::int64_t before = 0, after = 0;
};

struct Load {
  std::int64_t before = 0, after = 0;
  std::optional<StateId> state;
};

struct Figures {
  long writes = 0, refused = 0, loads = 0, read = 0, read_last = 0, replaced = 0, lost = 0;
  long twice = 0, out_of_order = 0, unknown = 0, torn = 0, raw_reads = 0, raw_absent = 0;
  long seen_raw = 0, leftovers = 0;
  std::map<std::string, long> refusals;  // by the error's text
};

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t at = text.find(by);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

template <class N>
N number(std::string_view text) {
  N n{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  ASSERT_MSG(ec == std::errc{} && end == text.data() + text.size(), "not a number: ", text);
  return n;
}

std::string log_text(const fs::path& file) {
  return REQUIRE_OK_MSG(vesh::platform::read_file(file), "reading a worker's log must succeed");
}

using test_support::names;

void wait_for_files(const std::vector<fs::path>& files) {
  const std::int64_t start = vesh::platform::monotonic_now_ns();
  while (!std::all_of(files.begin(), files.end(),
                      [](const fs::path& f) { return vesh::platform::exists(f); })) {
    ASSERT_MSG((vesh::platform::monotonic_now_ns() - start) / 1'000'000 < kStartDeadlineMs,
               "the workers did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Counts into `f` each state of `writes` (sorted by `before`) that no load
// gave: replaced when another write may have landed after it and before the
// first load that began once it was written, else lost.
void count_unloaded(const std::vector<Write>& writes, const std::set<StateId>& loaded,
                    const std::vector<Load>& loads, Figures& f) {
  // The two latest ends among the first i writes, so that a write can be
  // left out of its own excuse.
  std::vector<std::pair<std::int64_t, std::size_t>> best(writes.size()), second(writes.size());
  std::pair<std::int64_t, std::size_t> none{INT64_MIN, SIZE_MAX};
  for (std::size_t i = 0; i < writes.size(); ++i) {
    auto b = i ? best[i - 1] : none, s = i ? second[i - 1] : none;
    std::pair<std::int64_t, std::size_t> here{writes[i].after, i};
    if (here.first > b.first) {
      s = b;
      b = here;
    } else if (here.first > s.first) {
      s = here;
    }
    best[i] = b;
    second[i] = s;
  }
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const Write& w = writes[i];
    if (loaded.contains(w.id)) continue;
    // The first load that began after this write returned; the final load
    // always qualifies.
    auto next = std::upper_bound(loads.begin(), loads.end(), w.after,
                                 [](std::int64_t t, const Load& l) { return t < l.before; });
    ASSERT_MSG(next != loads.end(), "the final load begins after every write");
    auto end = std::lower_bound(writes.begin(), writes.end(), next->after,
                                [](const Write& x, std::int64_t t) { return x.before < t; });
    std::size_t k = static_cast<std::size_t>(end - writes.begin());
    bool replaced = false;
    if (k > 0) {
      auto candidate = best[k - 1].second == i ? second[k - 1] : best[k - 1];
      replaced = candidate.second != SIZE_MAX && candidate.first > w.before;
    }
    ++(replaced ? f.replaced : f.lost);
  }
}

// A scratch directory in a memory file system, where one is at hand: there a
// write takes microseconds rather than the milliseconds of a disk sync, so
// the clock pins each rename closely and a lost state cannot pass for a
// replaced one.
class MemoryDir {
 public:
  MemoryDir() {
#ifndef _WIN32
    if (!vesh::platform::is_directory("/dev/shm")) return;
    fs::path p =
        fs::path("/dev/shm") / (std::string("vesh-race-") += vesh::platform::unique_name_part());
    if (!vesh::platform::create_directories(p)) path_ = p;
#endif
  }
  ~MemoryDir() {
    if (!path_.empty()) (void)vesh::platform::remove_tree(path_);
  }
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;
  // Empty where there is no memory file system to be had.
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The worker processes of a round; those not yet reaped are ended and reaped
// when it goes, so that a failed round leaves no process behind.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    for (std::uint32_t pid : running_) {
      (void)vesh::platform::kill_process(pid);
      (void)vesh::platform::wait_process(pid);
    }
  }
  void add(std::uint32_t pid) { running_.push_back(pid); }
  // Waits for the worker `pid` to end by itself; fails unless it ends well.
  void reap(std::uint32_t pid) {
    std::erase(running_, pid);
    vesh::platform::ProcessExit e = REQUIRE_OK(vesh::platform::wait_process(pid));
    ASSERT_MSG(e.exited && e.code == 0, "a worker ended badly: ", e.code);
  }

 private:
  std::vector<std::uint32_t> running_;
};

void run_round(const fs::path& scratch, Figures& f) {
  const fs::path share = scratch / "share", ctl = scratch / "ctl";
  REQUIRE_OK(vesh::platform::create_directories(share));
  REQUIRE_OK(vesh::platform::create_directories(ctl));
  const fs::path target = share / "wrapper-state.json";
  const fs::path worker = WRAPPER_STATE_RACE_WORKER;
  auto text = [](const fs::path& p) { return vesh::platform::path_to_utf8(p); };

  Workers workers;
  std::vector<std::uint32_t> writers;
  std::vector<fs::path> ready;
  for (int i = 0; i < kWriters; ++i) {
    ready.push_back(ctl / ("ready-" + std::to_string(i)));
    writers.push_back(REQUIRE_OK(vesh::platform::spawn_process(
        worker,
        {"writer", text(target), std::to_string(i), text(ready.back()), text(ctl / "stop-writers")},
        ctl / ("writer-" + std::to_string(i)))));
    workers.add(writers.back());
  }
  ready.push_back(ctl / "ready-reader");
  std::uint32_t reader = REQUIRE_OK(vesh::platform::spawn_process(
      worker, {"reader", text(target), text(ready.back()), text(ctl / "stop-reader")},
      ctl / "reader"));
  workers.add(reader);
  wait_for_files(ready);
  std::this_thread::sleep_for(kRoundTime);
  REQUIRE_OK(vesh::platform::write_file(ctl / "stop-writers", ""));
  for (std::uint32_t pid : writers) workers.reap(pid);
  REQUIRE_OK(vesh::platform::write_file(ctl / "stop-reader", ""));
  workers.reap(reader);

  Load last;
  last.before = vesh::platform::monotonic_now_ns();
  std::optional<ws::WrapperHandoffState> pending = ws::load_and_delete(target);
  last.after = vesh::platform::monotonic_now_ns();
  if (pending) {
    std::optional<StateId> id = race::parse_uuid(pending->session_uuid);
    if (id && race::expected_state(id->first, id->second) == *pending) {
      last.state = id;
      ++f.read_last;
    } else {
      ++f.unknown;
    }
  }
  std::set<std::string> left = names(share);
  f.leftovers += static_cast<long>(left.size());
  ASSERT_MSG(left.empty(), "left beside the target: ", tally::debug(left));

  // What the writers did.
  std::vector<Write> writes;
  std::set<StateId> written;
  for (int i = 0; i < kWriters; ++i) {
    const std::string log = log_text(ctl / ("writer-" + std::to_string(i)));
    for (std::string_view line : split(log, '\n')) {
      std::vector<std::string_view> t = split(line, ' ');
      ASSERT_MSG(t.size() >= 4 && (t[0] == "W" || t[0] == "F"), "a writer's line: ", line);
      Write w{{i, number<std::uint32_t>(t[1])}, number<std::int64_t>(t[2]), number<std::int64_t>(t[3])};
      if (t[0] == "F") {
        ++f.refused;
        ++f.refusals[std::string(line.substr(t[0].size() + t[1].size() + t[2].size() + t[3].size() + 4))];
        continue;
      }
      writes.push_back(w);
      written.insert(w.id);
    }
  }
  f.writes += static_cast<long>(writes.size());
  std::sort(writes.begin(), writes.end(),
            [](const Write& a, const Write& b) { return a.before < b.before; });

  // What the reader did.
  std::vector<Load> loads;
  std::map<StateId, int> times_loaded;
  std::map<int, std::uint32_t> latest;  // the last sequence number loaded, by writer
  const std::string reader_log = log_text(ctl / "reader");
  for (std::string_view line : split(reader_log, '\n')) {
    std::vector<std::string_view> t = split(line, ' ');
    ASSERT_MSG(!t.empty(), "an empty line from the reader");
    if (t[0] == "L") {
      ASSERT_MSG(t.size() == 4 || t.size() == 5, "a load line: ", line);
      Load l{number<std::int64_t>(t[1]), number<std::int64_t>(t[2]), std::nullopt};
      ++f.loads;
      if (t[3] == "?") ++f.unknown;
      if (t.size() == 5) l.state = StateId{number<int>(t[3]), number<std::uint32_t>(t[4])};
      loads.push_back(l);
    } else if (t[0] == "T") {
      ++f.torn;
    } else if (t[0] == "R") {
      f.raw_reads += number<long>(t[1]);
      f.raw_absent += number<long>(t[2]);
    } else if (t[0] == "S") {
      ++f.seen_raw;
      if (!written.contains(StateId{number<int>(t[1]), number<std::uint32_t>(t[2])})) ++f.unknown;
    } else {
      FAIL("a line from the reader: ", line);
    }
  }
  loads.push_back(last);
  std::set<StateId> loaded;
  for (const Load& l : loads) {
    if (!l.state) continue;
    ++f.read;
    if (++times_loaded[*l.state] > 1) ++f.twice;
    if (!written.contains(*l.state)) ++f.unknown;
    auto [it, fresh] = latest.try_emplace(l.state->first, l.state->second);
    if (!fresh) {
      if (l.state->second <= it->second) ++f.out_of_order;
      it->second = std::max(it->second, l.state->second);
    }
    loaded.insert(*l.state);
  }
  count_unloaded(writes, loaded, loads, f);
}

std::string describe(std::string_view where, int rounds, const Figures& f) {
  std::string out = tally::cat(
      where, ": rounds ", rounds, ", states written ", f.writes, " (refused ", f.refused,
      "), loads ", f.loads + rounds, ", states read ", f.read, " (", f.read_last,
      " by the final loads), replaced ", f.replaced, ", lost ", f.lost, ", read twice ", f.twice,
      ", out of order ", f.out_of_order, ", not written ", f.unknown, ", torn ", f.torn,
      ", raw reads ", f.raw_reads, " (absent ", f.raw_absent, ", distinct states ", f.seen_raw,
      "), left behind ", f.leftovers);
  for (const auto& [why, times] : f.refusals) out += tally::cat(" [refused x", times, ": ", why, "]");
  return out;
}

void check(const Figures& f) {
  ASSERT_EQ_MSG(f.torn, 0L, "every raw read is absent or a complete state");
  ASSERT_EQ_MSG(f.unknown, 0L, "every state read is one that a writer reported written");
  ASSERT_EQ_MSG(f.twice, 0L, "no state is loaded twice");
  ASSERT_EQ_MSG(f.out_of_order, 0L, "no state is loaded after a later one of its writer");
  ASSERT_EQ_MSG(f.lost, 0L, "every state written is loaded or replaced by a later one");
  ASSERT_EQ_MSG(f.refused, 0L, "no write is refused");
}

// Every other round in a memory file system when there is one, the rest (or
// all) in the system's temporary directory.
TALLY_CHECK(two_writers_and_a_reader_share_one_state_file) {
  const std::int64_t start = vesh::platform::monotonic_now_ns();
  Figures disk, memory;
  int memory_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    MemoryDir in_memory;
    if (round % 2 == 1 && !in_memory.path().empty()) {
      run_round(in_memory.path(), memory);
      ++memory_rounds;
    } else {
      vesh::platform::TempDir scratch = SCRATCH_DIR();
      run_round(scratch.path(), disk);
    }
  }
  std::string figures = describe("temporary directory", kRounds - memory_rounds, disk) + "\n";
  if (memory_rounds > 0) figures += describe("memory file system", memory_rounds, memory) + "\n";
  figures += tally::cat((vesh::platform::monotonic_now_ns() - start) / 1'000'000, " ms\n");
  (void)vesh::platform::write_stdout(figures);
  check(disk);
  check(memory);
  ASSERT_MSG(disk.writes + memory.writes >= kRounds * kWriters, "each writer writes in each round");
}

// ---- A newer state written while a claim goes back -------------------------

// A reader gives back a claim it cannot use (its sync failed, or the file is
// no record) by moving it back only while nothing is at the target: a newer
// state written meanwhile stays, and the claimed one stays under its claimed
// name. A plain replace would put the older or unreadable file over it.
namespace cut_in {

namespace seam = vesh::platform::file_seam;

const ws::WrapperHandoffState kNewer{"newer", 2, 2};
enum class At { kClaimSync, kClaimRead };
At g_at = At::kClaimSync;
fs::path g_target;
std::atomic<bool> g_armed{false};

// The other process: a thread of its own, so that the leftovers its first
// write in the directory removes are not taken for the reader's.
void write_newer() {
  bool written = false;
  vesh::platform::Thread([&] { written = ws::write_atomic(g_target, kNewer).has_value(); }, 0)
      .join();
  if (!written) (void)vesh::platform::write_stderr("the newer state could not be written\n");
}

bool claimed(const fs::path& p) {
  return vesh::platform::path_to_utf8(p.filename()).find(".claim.") != std::string::npos;
}

std::error_code sync_directory(const fs::path& dir) {
  if (g_at == At::kClaimSync && g_armed.exchange(false)) {
    write_newer();
    return std::make_error_code(std::errc::io_error);
  }
  return seam::system_functions().sync_directory(dir);
}

vesh::platform::IoResult<std::string> read_regular_file(const fs::path& p, std::uint64_t max) {
  if (g_at == At::kClaimRead && claimed(p) && g_armed.exchange(false)) write_newer();
  return seam::system_functions().read_regular_file(p, max);
}

const seam::Functions& table() {
  static const seam::Functions t = [] {
    seam::Functions f = seam::system_functions();
    f.sync_directory = &sync_directory;
    f.read_regular_file = &read_regular_file;
    return f;
  }();
  return t;
}

}  // namespace cut_in

TALLY_CHECK(a_claim_given_back_never_replaces_a_newer_state) {
  struct Case {
    const char* what;
    cut_in::At at;
    std::string old_text;
  };
  const Case cases[] = {
      {"the claim's sync failing", cut_in::At::kClaimSync, ws::to_json({"older", 1, 1}).value()},
      {"a claimed file that is not UTF-8", cut_in::At::kClaimRead,
       R"({"session_uuid":")" "\xff" R"(","gen":1,"last_fresh_launch_epoch":1})"},
  };
  for (const Case& c : cases) {
    vesh::platform::TempDir dir = SCRATCH_DIR();
    cut_in::g_target = dir.path() / "wrapper-state.json";
    REQUIRE_OK(vesh::platform::write_file(cut_in::g_target, c.old_text));
    cut_in::g_at = c.at;
    cut_in::g_armed = true;
    vesh::platform::file_seam::divert(&cut_in::table());
    std::optional<ws::WrapperHandoffState> got = ws::load_and_delete(cut_in::g_target);
    vesh::platform::file_seam::divert(nullptr);
    ASSERT_MSG(!cut_in::g_armed, c.what, ": the newer state was written meanwhile");
    ASSERT_EQ_MSG(got, std::nullopt, c.what);
    ASSERT_EQ_MSG(ws::load_and_delete(cut_in::g_target), std::optional(cut_in::kNewer), c.what,
                  ": the newer state is pending");
    std::vector<std::string> left;
    for (const std::string& name : names(dir.path())) left.push_back(name);
    ASSERT_EQ_MSG(left.size(), std::size_t{1}, c.what, ": the claim stays under its own name");
    ASSERT_EQ_MSG(REQUIRE_OK(vesh::platform::read_file(dir.path() / left.front())), c.old_text,
                  c.what);
  }
}

}  // namespace

int main() {
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(a_claim_given_back_never_replaces_a_newer_state),
      TALLY_ENTRY(two_writers_and_a_reader_share_one_state_file),
  };
  return tally::main_with(kEntries);
}
