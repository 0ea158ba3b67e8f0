// The library's own files under I/O failures and power loss, through the
// fault-injecting layer under the platform functions (tests/support/fault_fs):
// the handoff state (write_atomic, load_and_delete), the idle sentinel and
// the relocation of a log. Each operation has every file-system call fail in
// turn (once, and from then on), then a power loss cut it before each call
// that changes the disk, with seeds deciding what of the unsynced work the
// disk kept. After each: the handoff target is absent, the old or a new
// complete document, a success is never undone, a handoff is never taken
// twice; a relocated log is whole at the source or at the destination; and
// nothing is created outside the directories involved.
//
// VESH_FAULTS_FULL=1 (the "faults" preset) takes more seeds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/common/spool.h"
#include "vesh/common/types.h"
#include "vesh/common/veshery.h"
#include "vesh/common/wrapper_state.h"
#include "test_support/home_fixture.h"
#include "vesh/live/start.h"
#include "vesh/platform/platform.h"
#include "support/fault_fs.h"
#include "tally/tally.h"
#include "vesh/hook_idle.h"

#define TALLY_PREFIX "state_faults::"
#define TALLY_SOURCE "tests\\state_faults"

namespace {

namespace fs = std::filesystem;
namespace ff = test_support::fault_fs;
namespace ws = vesh::common::wrapper_state;

std::uint64_t seed_count() {
  std::optional<std::string> v = vesh::platform::env_text("VESH_FAULTS_FULL");
  return v && !v->empty() && *v != "0" ? 32 : 4;
}

// What a file holds, or nothing when it is absent.
std::optional<std::string> contents(const fs::path& p) {
  if (!fs::is_regular_file(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry below `root` that is neither a file in one of `dirs` nor one of
// `dirs` or a directory above one.
std::vector<std::string> files_outside(const fs::path& root, const std::vector<fs::path>& dirs) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    bool inside = false;
    for (const fs::path& d : dirs) {
      if (it->is_directory()) {
        std::string ds = d.string(), ps = p.string();
        inside = inside || ds == ps ||
                 (ds.size() > ps.size() && ds.compare(0, ps.size(), ps) == 0 &&
                  (ds[ps.size()] == '/' || ds[ps.size()] == '\\'));
      } else {
        inside = inside || p.parent_path() == d;
      }
    }
    if (!inside) out.push_back(p.string());
  }
  return out;
}

// One operation under test. `setup` prepares the root; `run` performs the
// operation and says whether it reported success; `verify` judges the files
// afterwards: `completed` is false only when a power loss cut the operation
// short, so that what it reported was never seen.
struct Subject {
  std::function<void(const fs::path&)> setup;
  std::function<bool(const fs::path&)> run;
  std::function<void(const fs::path&, bool ok, bool completed, std::vector<std::string>&)> verify;
};

struct Figures {
  std::uint64_t calls = 0, injected = 0, reported = 0, points = 0, images = 0;
};

// Outcomes that no code can settle, each listed with the violation it gives;
// the sweep fails when one of them stops occurring, so that the list is kept
// true.
struct KnownOpen {
  const char* what;
  const char* violation;
};
constexpr KnownOpen kKnownOpen[] = {
    // The file has been claimed (renamed to the reader's own name) and every
    // call fails from then on: neither the sync that makes the claim durable
    // nor the read can run, nor the rename that would put the file back, so
    // the state stays under the claimed name, where no load looks. A load
    // that took such names back could not tell them from the claim of a load
    // still at work, and would hand that state out twice.
    {"load_and_delete",
     "call 3 (sync_directory) failing from then on: the handoff was lost without being taken"},
    {"load_and_delete",
     "call 4 (read_regular_file) failing from then on: the handoff was lost without being taken"},
#ifdef _WIN32
    // The same state under the claimed name after a power loss right after the
    // claim: on Windows the claim's move is durable when it returns (a
    // write-through move; names are durable at once), so the machine stopping
    // before the directory sync that follows it leaves the claimed name on the
    // disk, which the load, its sync failing, could not move back.
    {"load_and_delete", "crash point 2 of 3: the handoff was lost without being taken"},
#endif
};

// The violation without its seed: a known fault occurs for every seed.
std::string unseeded(const std::string& violation) {
  return std::regex_replace(violation, std::regex(" seed [0-9]+"), "");
}

bool known_open(const std::string& violation) {
  for (const KnownOpen& k : kKnownOpen) {
    if (unseeded(violation) == std::string(k.what) + ": " + k.violation) return true;
  }
  return false;
}

// Whether the files being verified went through a power loss (in
// once_then_power_loss, they did unless the disk is healthy again at once).
thread_local bool t_power_lost = false;

// The trials of one sweep over `subject`, each on a fresh root of its own,
// and what they found: every violation the subject's verify reports, named
// "what: where: violation".
class Trials {
 public:
  Trials(const char* what, const Subject& subject) : what_(what), subject_(subject) {}

  // Call n failing (once, or from then on), then the disk healthy: where,
  // or nothing when the operation made fewer calls (then fig.calls is set).
  std::optional<std::string> fail(std::uint64_t n, bool from_then_on) {
    fs::path root = fresh();
    ff::Session session(root);
    subject_.setup(root);
    session.arm({n, from_then_on});
    bool ok = subject_.run(root);
    session.disarm();
    if (!session.fault_fired()) {
      fig.calls = session.calls();
      return std::nullopt;
    }
    ++fig.injected;
    if (!ok) ++fig.reported;
    std::string where = "call " + std::to_string(n) + " (" +
                        std::string(ff::call_name(session.fired_call())) + ") failing " +
                        (from_then_on ? "from then on" : "once");
    std::vector<std::string> bad;
    t_power_lost = false;
    subject_.verify(root, ok, true, bad);
    note(where, bad);
    return where;
  }

  // The calls that change the disk in a run with `fault` armed, if any, and
  // the first of them a power loss can cut after the fault.
  struct Changes {
    std::uint64_t total = 0, first_after_fault = 0;
  };
  Changes record(std::optional<ff::Fault> fault) {
    fs::path root = fresh();
    ff::Session session(root);
    subject_.setup(root);
    session.start_recording();
    if (fault) session.arm(*fault);
    (void)subject_.run(root);
    Changes out{session.state_changes(), fault ? session.state_changes_at_fault() + 1 : 1};
    (void)session.stop();
    return out;
  }

  // A power loss before the k-th change of `total` (after the last for
  // k > total), with `fault` armed, if any; every seed's disk is verified,
  // a violation named "`where` seed N".
  void power_loss(std::optional<ff::Fault> fault, std::uint64_t k, std::uint64_t total,
                  const std::string& where) {
    fs::path root = fresh();
    ff::Session session(root);
    subject_.setup(root);
    session.start_recording();
    if (fault) session.arm(*fault);
    session.crash_before(k <= total ? k : 0);
    bool ok = subject_.run(root);
    session.disarm();
    bool completed = !session.crashed();
    ff::CrashImage image = session.stop();
    ++fig.points;
    for (std::uint64_t seed = 0; seed < seed_count(); ++seed) {
      ++fig.images;
      image.restore(seed);
      std::vector<std::string> bad;
      t_power_lost = true;
      subject_.verify(root, ok, completed, bad);
      note(where + " seed " + std::to_string(seed), bad);
    }
  }

  Figures fig;
  std::vector<std::string> violations;

 private:
  fs::path fresh() {
    fs::path root = scratch_.path() / std::to_string(trial_++);
    REQUIRE_OK(vesh::platform::create_directories(root));
    return root;
  }
  void note(const std::string& where, const std::vector<std::string>& bad) {
    for (const std::string& b : bad) violations.push_back(std::string(what_) + ": " + where + ": " + b);
  }

  const char* what_;
  const Subject& subject_;
  vesh::platform::TempDir scratch_ = SCRATCH_DIR();
  std::uint64_t trial_ = 0;
};

// The first violations printed, and none allowed.
void expect_no_violations(const std::vector<std::string>& violations) {
  for (std::size_t i = 0; i < violations.size() && i < 20; ++i)
    std::printf("  %s\n", violations[i].c_str());
  ASSERT_MSG(violations.empty(), violations.size(), " violations, the first: ", violations.front());
}

void sweep(const char* what, const Subject& subject) {
  Trials trials(what, subject);
  for (bool from_then_on : {false, true}) {
    for (std::uint64_t n = 1; trials.fail(n, from_then_on); ++n) {
    }
  }
  std::uint64_t total = trials.record(std::nullopt).total;
  for (std::uint64_t k = 1; k <= total + 1; ++k) {
    trials.power_loss(std::nullopt, k, total,
                      "crash point " +
                          (k <= total ? std::to_string(k) + " of " + std::to_string(total)
                                      : std::to_string(k) + " (after all " +
                                            std::to_string(total) + ")"));
  }
  const Figures& fig = trials.fig;
  std::vector<std::string>& violations = trials.violations;
  std::vector<std::string> known;
  std::erase_if(violations, [&](const std::string& v) {
    if (!known_open(v)) return false;
    known.push_back(v);
    return true;
  });
  std::printf(
      "%s: %llu calls, %llu injected failures (%llu reported), %llu crash points, "
      "%llu images, %zu violations (%zu of known open faults)\n",
      what, static_cast<unsigned long long>(fig.calls),
      static_cast<unsigned long long>(fig.injected), static_cast<unsigned long long>(fig.reported),
      static_cast<unsigned long long>(fig.points), static_cast<unsigned long long>(fig.images),
      violations.size() + known.size(), known.size());
  ASSERT_MSG(fig.calls > 0, what, ": the layer saw no call (is the library linked through it?)");
  for (const std::string& k : known) std::printf("  known open: %s\n", k.c_str());
  expect_no_violations(violations);
  for (const KnownOpen& k : kKnownOpen) {
    if (std::string(k.what) != what) continue;
    bool seen = false;
    for (const std::string& v : known)
      seen = seen || unseeded(v) == std::string(k.what) + ": " + k.violation;
    ASSERT_MSG(seen, "the known open fault is gone, remove it from kKnownOpen: ", k.violation);
  }
}

// ---- The handoff state ----------------------------------------------------------

const ws::WrapperHandoffState kOld{"old-session-0123456789", 3, 1714000000};
const ws::WrapperHandoffState kNew{std::string(700, 'n'), 4, 1714000100};  // over a sector

std::string doc(const ws::WrapperHandoffState& s) { return ws::to_json(s).value(); }

fs::path state_dir(const fs::path& root) { return root / "live"; }
fs::path target(const fs::path& root) { return state_dir(root) / "wrapper-state.json"; }

Subject write_atomic_subject(bool over_old) {
  Subject s;
  s.setup = [over_old](const fs::path& root) {
    REQUIRE_OK(vesh::platform::create_directories(state_dir(root)));
    if (over_old) REQUIRE_OK(vesh::platform::write_file_durable(target(root), doc(kOld)));
  };
  s.run = [](const fs::path& root) { return ws::write_atomic(target(root), kNew).has_value(); };
  s.verify = [over_old](const fs::path& root, bool ok, bool completed,
                        std::vector<std::string>& bad) {
    std::optional<std::string> got = contents(target(root));
    bool is_new = got == doc(kNew), is_old = over_old && got == doc(kOld),
         absent = !over_old && !got;
    if (!is_new && !is_old && !absent)
      bad.push_back("the target holds neither document: " + got.value_or("(absent)"));
    if (ok && completed && !is_new)
      bad.push_back("write_atomic reported success, the new document is not there");
    for (const std::string& f : files_outside(root, {state_dir(root)}))
      bad.push_back("created outside: " + f);
  };
  return s;
}

TALLY_CHECK(write_atomic_over_nothing) {
  sweep("write_atomic, no target", write_atomic_subject(false));
}
TALLY_CHECK(write_atomic_over_an_old_document) {
  sweep("write_atomic, over the old", write_atomic_subject(true));
}

// A load of the new document, `taken` set when it returned it.
Subject load_and_delete_subject(const std::shared_ptr<bool>& taken) {
  Subject s;
  s.setup = [](const fs::path& root) {
    REQUIRE_OK(vesh::platform::create_directories(state_dir(root)));
    REQUIRE_OK(vesh::platform::write_file_durable(target(root), doc(kNew)));
  };
  s.run = [taken](const fs::path& root) {
    *taken = ws::load_and_delete(target(root)) == kNew;
    return *taken;
  };
  return s;
}

// A handoff is taken at most once: after the load, a second load (with the
// fault lifted) finds it only when the first did not return it.
TALLY_CHECK(load_and_delete_takes_a_handoff_at_most_once) {
  auto taken = std::make_shared<bool>(false);
  Subject s = load_and_delete_subject(taken);
  s.verify = [taken](const fs::path& root, bool, bool completed, std::vector<std::string>& bad) {
    std::optional<std::string> got = contents(target(root));
    if (got && got != doc(kNew)) bad.push_back("the state file holds a part: " + *got);
    std::optional<ws::WrapperHandoffState> again = ws::load_and_delete(target(root));
    if (*taken && completed && again) bad.push_back("the handoff was taken twice");
    if (!*taken && !again) bad.push_back("the handoff was lost without being taken");
    for (const std::string& f : files_outside(root, {state_dir(root)}))
      bad.push_back("created outside: " + f);
  };
  sweep("load_and_delete", s);
}

// ---- The idle sentinel -------------------------------------------------------------

TALLY_CHECK(idle_sentinel) {
  test_support::HomeFixture home;
  constexpr std::string_view kId = "faulty-perch";
  const std::string psyche = std::string(kId) + "-psyche";
  Subject s;
  std::string info_text;
  s.setup = [&](const fs::path& root) {
    vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(root / "home"));
    home.write_info(kId, vesh::common::types::PerchState::live, "session-1");
    home.write_ready(psyche);
    info_text = *contents(vesh::common::veshery::info_path(kId));
  };
  s.run = [&](const fs::path&) {
    try {
      vesh::hook_idle::write_idle_sentinel(kId);
      return true;
    } catch (const vesh::common::FatalError&) {
      return false;  // the home tree could not be resolved
    }
  };
  s.verify = [&](const fs::path& root, bool, bool, std::vector<std::string>& bad) {
    fs::path sentinel = vesh::common::veshery::vesh_dir(psyche) / ".more-done";
    std::optional<std::string> got = contents(sentinel);
    if (got && !got->empty()) bad.push_back("the sentinel is not empty");
    if (contents(vesh::common::veshery::info_path(kId)) != info_text)
      bad.push_back("the record changed");
    if (!contents(vesh::common::veshery::ready_path(psyche)))
      bad.push_back("the ready marker went");
    std::vector<fs::path> dirs = {vesh::common::veshery::vesh_dir(kId),
                                  vesh::common::veshery::vesh_dir(psyche),
                                  vesh::common::veshery::ready_path(psyche).parent_path()};
    for (const std::string& f : files_outside(root, dirs)) bad.push_back("created outside: " + f);
  };
  sweep("idle sentinel", s);
}

// ---- The relocated log ---------------------------------------------------------------

std::string log_text() {
  std::string out;
  for (int i = 0; out.size() < 3000; ++i) out += "log line " + std::to_string(i) + "\n";
  return out;
}

Subject relocate_subject(bool into_missing_tree) {
  Subject s;
  auto source = [](const fs::path& root) { return root / "run" / "agent.log"; };
  auto dest_dir = [into_missing_tree](const fs::path& root) {
    return into_missing_tree ? root / "logs" / "a" / "b" : root / "logs";
  };
  s.setup = [=](const fs::path& root) {
    REQUIRE_OK(vesh::platform::create_directories(source(root).parent_path()));
    REQUIRE_OK(vesh::platform::write_file_durable(source(root), log_text()));
    if (!into_missing_tree) {
      REQUIRE_OK(vesh::platform::create_directories(dest_dir(root)));
      REQUIRE_OK(
          vesh::platform::write_file_durable(dest_dir(root) / "agent.log", "an older log\n"));
    }
  };
  s.run = [=](const fs::path& root) {
    vesh::live::start::relocate_log_file(source(root), dest_dir(root), "agent.log");
    return true;
  };
  s.verify = [=](const fs::path& root, bool, bool, std::vector<std::string>& bad) {
    std::optional<std::string> src = contents(source(root));
    std::optional<std::string> dst = contents(dest_dir(root) / "agent.log");
    if (src != log_text() && dst != log_text()) {
      bad.push_back("the log is whole neither at the source (" +
                    std::to_string(src ? src->size() : 0) + " bytes) nor at the destination (" +
                    std::to_string(dst ? dst->size() : 0) + " bytes)");
    }
    for (const std::string& f : files_outside(root, {source(root).parent_path(), dest_dir(root)})) {
      bad.push_back("created outside: " + f);
    }
  };
  return s;
}

TALLY_CHECK(relocate_log_file_into_a_missing_tree) {
  sweep("relocate_log_file, missing tree", relocate_subject(true));
}
TALLY_CHECK(relocate_log_file_over_an_older_log) {
  sweep("relocate_log_file, over an older log", relocate_subject(false));
}

// ---- One failure, then the disk healthy again or the power gone -------------------

// The entries of `dir` other than those named in `allowed`.
std::vector<std::string> strays(const fs::path& dir, const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) out.push_back(name);
  }
  return out;
}

// Each call of the operation fails once in turn. First with the disk healthy
// again at once: `verify` is called with `completed` true and must find the
// outcome the operation reported, and nothing of a failed attempt left.
// Then, with the same call failing, a power loss at every later point that
// changes the disk (and after the last), for every seed: what the operation
// did after the failure must not rest on what the failure left undone.
void once_then_power_loss(const char* what, const Subject& subject) {
  Trials trials(what, subject);
  for (std::uint64_t n = 1;; ++n) {
    std::optional<std::string> failing = trials.fail(n, false);
    if (!failing) break;
    Trials::Changes changes = trials.record(ff::Fault{n, false});
    for (std::uint64_t k = changes.first_after_fault; k <= changes.total + 1; ++k) {
      trials.power_loss(ff::Fault{n, false}, k, changes.total,
                        *failing + ", then power loss at " +
                            (k <= changes.total
                                 ? std::to_string(k) + " of " + std::to_string(changes.total)
                                 : "the end (" + std::to_string(changes.total) + ")"));
    }
  }
  const Figures& fig = trials.fig;
  std::printf("%s: %llu calls, %llu failed once with the disk healthy after, %llu power-loss "
              "points after the failure, %llu images, %zu violations\n",
              what, static_cast<unsigned long long>(fig.calls),
              static_cast<unsigned long long>(fig.injected),
              static_cast<unsigned long long>(fig.points),
              static_cast<unsigned long long>(fig.images), trials.violations.size());
  ASSERT_MSG(fig.calls > 0, what, ": the layer saw no call");
  expect_no_violations(trials.violations);
}

// Nothing but the state file in its directory: with the disk healthy at
// once, nothing of the call is left; after a power loss, what it left (a
// temporary or a claim, under a name of a process that the restart ended:
// here this thread's) is what the first write of a later process removes.
void expect_no_leftovers(const fs::path& root, std::vector<std::string>& bad) {
  std::vector<std::string> left = strays(state_dir(root), {"wrapper-state.json"});
  if (t_power_lost && !left.empty()) {
    (void)vesh::platform::remove_leftovers(
        state_dir(root), {"wrapper-state.json.tmp.", "wrapper-state.json.claim."});
    left = strays(state_dir(root), {"wrapper-state.json"});
  }
  for (const std::string& f : left) bad.push_back("left behind: " + f);
}

// write_atomic after one failed call: a failure leaves the target as it was
// and no temporary file; a success leaves the new document alone.
Subject write_atomic_once_subject(bool over_old) {
  Subject s = write_atomic_subject(over_old);
  auto loose = s.verify;
  s.verify = [over_old, loose](const fs::path& root, bool ok, bool completed,
                               std::vector<std::string>& bad) {
    loose(root, ok, completed, bad);
    std::optional<std::string> got = contents(target(root));
    if (!ok && completed && got == doc(kNew))
      bad.push_back("write_atomic reported failure, the new document is there");
    expect_no_leftovers(root, bad);
    (void)over_old;
  };
  return s;
}

TALLY_CHECK(write_atomic_over_nothing_once_then_power_loss) {
  once_then_power_loss("write_atomic, no target", write_atomic_once_subject(false));
}
TALLY_CHECK(write_atomic_over_an_old_document_once_then_power_loss) {
  once_then_power_loss("write_atomic, over the old", write_atomic_once_subject(true));
}

// load_and_delete after one failed call: the handoff is taken at most once,
// also when a power loss follows, and a load that completed leaves no claim.
TALLY_CHECK(load_and_delete_once_then_power_loss) {
  auto taken = std::make_shared<bool>(false);
  Subject s = load_and_delete_subject(taken);
  s.verify = [taken](const fs::path& root, bool, bool completed, std::vector<std::string>& bad) {
    std::optional<ws::WrapperHandoffState> again = ws::load_and_delete(target(root));
    if (*taken && again) bad.push_back("the handoff was taken twice");
    if (!*taken && completed && !again) bad.push_back("the handoff was lost without being taken");
    expect_no_leftovers(root, bad);
  };
  once_then_power_loss("load_and_delete", s);
}

// relocate_log_file after one failed call: the destination holds the older
// log (or nothing) or the whole new one, never a part, and an attempt that
// completed leaves no temporary file; the log is whole somewhere.
Subject relocate_once_subject(bool into_missing_tree) {
  Subject s = relocate_subject(into_missing_tree);
  auto loose = s.verify;
  s.verify = [into_missing_tree, loose](const fs::path& root, bool ok, bool completed,
                                        std::vector<std::string>& bad) {
    loose(root, ok, completed, bad);
    fs::path dir = into_missing_tree ? root / "logs" / "a" / "b" : root / "logs";
    std::optional<std::string> dst = contents(dir / "agent.log");
    std::optional<std::string> before =
        into_missing_tree ? std::nullopt : std::optional<std::string>("an older log\n");
    if (dst != before && dst != log_text())
      bad.push_back("the destination holds a part: " + std::to_string(dst ? dst->size() : 0) +
                    " bytes");
    if (completed && vesh::platform::is_directory(dir)) {
      std::vector<std::string> left = strays(dir, {"agent.log"});
      if (t_power_lost && !left.empty()) {
        // What a relocation cut short left goes at the next one.
        fs::path again = root / "run" / "again.log";
        if (vesh::platform::write_file(again, "more\n")) bad.push_back("writing a new log failed");
        vesh::live::start::relocate_log_file(again, dir, "agent.log");
        left = strays(dir, {"agent.log"});
      }
      for (const std::string& f : left) bad.push_back("left behind: " + f);
    }
  };
  return s;
}

TALLY_CHECK(relocate_log_file_into_a_missing_tree_once_then_power_loss) {
  once_then_power_loss("relocate_log_file, missing tree", relocate_once_subject(true));
}
TALLY_CHECK(relocate_log_file_over_an_older_log_once_then_power_loss) {
  once_then_power_loss("relocate_log_file, over an older log", relocate_once_subject(false));
}

// ---- The spool directory ---------------------------------------------------------

// An enqueue into a spool whose directory it creates (with two missing
// parents) succeeds only once every new directory's entry is durable in its
// parent: otherwise a power loss takes the directory, and with it the
// message, away. The database files inside are SQLite's and covered by
// common_spool_faults_test; here the model holds the directories, made and synced by the
// platform calls, each of which fails once, from then on, or is cut off by
// a power loss.
TALLY_CHECK(spool_directory_is_durable_before_an_enqueue_succeeds) {
  vesh::platform::TempDir home_dir = SCRATCH_DIR();
  test_support::ScratchHome home(home_dir.path());
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  std::uint64_t trial = 0, calls = 0, trials = 0, succeeded = 0;
  std::vector<std::string> violations;
  auto spools = [](const fs::path& root) { return root / "spools" / "deep"; };
  auto durable = [](const ff::CrashImage& image, const fs::path& root) {
    for (const fs::path& d : {root / "spools", root / "spools" / "deep",
                              root / "spools" / "deep" / "test-perch"}) {
      auto it = image.files.find(d.lexically_normal().string());
      if (it == image.files.end() || !it->second.dir) return false;
    }
    return true;
  };
  // mode 0: call n fails once; 1: from then on; 2: the power goes before
  // the n-th call that changes the disk.
  for (int mode = 0; mode < 3; ++mode) {
    for (std::uint64_t n = 1;; ++n) {
      fs::path root = scratch.path() / std::to_string(trial++);
      REQUIRE_OK(vesh::platform::create_directories(root));
      ff::Session session(root);
      session.start_recording();
      if (mode < 2) session.arm({n, mode == 1});
      if (mode == 2) session.crash_before(n);
      bool ok =
          vesh::common::spool::spool_message("test-perch", "peer", "m", spools(root)).has_value();
      session.disarm();
      bool hit = mode < 2 ? session.fault_fired() : session.crashed();
      ff::CrashImage image = session.stop();
      if (!hit) {
        if (mode == 0) calls = session.calls();
        ASSERT_MSG(ok && durable(image, root), "without a fault the enqueue succeeds durably");
        break;
      }
      ++trials;
      succeeded += ok ? 1 : 0;
      if (ok && !durable(image, root)) {
        violations.push_back(std::string(mode == 0 ? "call " : mode == 1 ? "from call " : "power loss before change ") +
                             std::to_string(n) + ": the enqueue succeeded, a new directory's entry is not durable");
      }
    }
  }
  std::printf("spool directory: %llu platform calls, %llu trials (%llu enqueues succeeded), %zu violations\n",
              static_cast<unsigned long long>(calls), static_cast<unsigned long long>(trials),
              static_cast<unsigned long long>(succeeded), violations.size());
  ASSERT_MSG(calls > 0, "the layer saw no call");
  expect_no_violations(violations);
}

}  // namespace

int main() {
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(idle_sentinel),
      TALLY_ENTRY(load_and_delete_takes_a_handoff_at_most_once),
      TALLY_ENTRY(relocate_log_file_into_a_missing_tree),
      TALLY_ENTRY(relocate_log_file_over_an_older_log),
      TALLY_ENTRY(write_atomic_over_an_old_document),
      TALLY_ENTRY(write_atomic_over_nothing),
      TALLY_ENTRY(write_atomic_over_nothing_once_then_power_loss),
      TALLY_ENTRY(write_atomic_over_an_old_document_once_then_power_loss),
      TALLY_ENTRY(load_and_delete_once_then_power_loss),
      TALLY_ENTRY(relocate_log_file_into_a_missing_tree_once_then_power_loss),
      TALLY_ENTRY(relocate_log_file_over_an_older_log_once_then_power_loss),
      TALLY_ENTRY(spool_directory_is_durable_before_an_enqueue_succeeds),
  };
  return tally::main_with(kEntries);
}
