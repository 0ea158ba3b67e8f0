// The syncs the platform layer and the library promise, seen at the C
// library: support/sync_calls takes the place of fsync and fdatasync for this
// whole process, counts each call against the file's path and can fail one
// chosen call. So the real file functions (not a model of them) are held to
// what their headers say: which file or directory each one syncs, that a
// failed sync is reported, and what a failed sync leaves on the disk.
// Linux only.
#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/sync_calls.h"
#include "tally/tally.h"
#include "test_support/home_fixture.h"
#include "vesh/common/spool.h"
#include "vesh/common/spool_handle.h"
#include "vesh/common/wrapper_state.h"
#include "vesh/live/start.h"
#include "vesh/platform/platform.h"

#define TALLY_PREFIX "real_syncs::"
#define TALLY_SOURCE "tests\\real_syncs"

namespace {

namespace fs = std::filesystem;
namespace ws = vesh::common::wrapper_state;

const ws::WrapperHandoffState kOld{"old", 1, 1};
const ws::WrapperHandoffState kNew{"new", 2, 2};

// A scratch directory by the name the system gives its open files.
struct Scratch {
  vesh::platform::TempDir dir;
  fs::path path;
};
Scratch scratch(tally::SourceLoc where) {
  vesh::platform::TempDir dir = tally::detail::require_ok(
      vesh::platform::TempDir::create("vesh-syncs-"), "a scratch directory", where);
  fs::path path =
      tally::detail::require_ok(vesh::platform::canonical(dir.path()), "its canonical path", where);
  return {std::move(dir), std::move(path)};
}

// The counts and the armed failure are the process's: one check at a time.
std::mutex g_one_check;

unsigned count(const fs::path& p) { return sync_calls_count(p.string().c_str()); }
// Syncs of the directory itself, not of the files in it.
unsigned count_dir(const fs::path& d) {
  unsigned all = count(d);
  unsigned below = sync_calls_count((d.string() + "/").c_str());
  return all - below;
}

std::optional<std::string> contents(const fs::path& p) {
  vesh::platform::IoResult<std::string> r = vesh::platform::read_file(p);
  if (!r) return std::nullopt;
  return *r;
}

// What each function syncs: at least one call on each path named (a prefix
// ends in "*": any file whose name begins so).
TALLY_CHECK(each_function_syncs_what_it_promises) {
  std::lock_guard<std::mutex> one(g_one_check);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> setup;
    std::function<void(const fs::path&)> run;
    std::vector<std::string> synced;  // relative to the scratch directory; "." itself
  };
  const Case cases[] = {
      {"write_file_durable",
       [](const fs::path&) {},
       [](const fs::path& d) { REQUIRE_OK(vesh::platform::write_file_durable(d / "f", "data")); },
       {"f"}},
      {"sync_file",
       [](const fs::path& d) { REQUIRE_OK(vesh::platform::write_file(d / "f", "data")); },
       [](const fs::path& d) { REQUIRE_OK(vesh::platform::sync_file(d / "f")); },
       {"f"}},
      {"sync_directory",
       [](const fs::path& d) { REQUIRE_OK(vesh::platform::create_directories(d / "sub")); },
       [](const fs::path& d) { REQUIRE_OK(vesh::platform::sync_directory(d / "sub")); },
       {"sub/."}},
      {"write_atomic",
       [](const fs::path&) {},
       [](const fs::path& d) { REQUIRE_OK(ws::write_atomic(d / "wrapper-state.json", kNew)); },
       {"wrapper-state.json.tmp.*", "."}},
      {"load_and_delete",
       [](const fs::path& d) {
         REQUIRE_OK(
             vesh::platform::write_file(d / "wrapper-state.json", ws::to_json(kNew).value()));
       },
       [](const fs::path& d) {
         ASSERT_EQ(ws::load_and_delete(d / "wrapper-state.json"), std::optional(kNew));
       },
       {"."}},
      {"relocate_log_file",
       [](const fs::path& d) { REQUIRE_OK(vesh::platform::write_file(d / "run.log", "log\n")); },
       [](const fs::path& d) {
         vesh::live::start::relocate_log_file(d / "run.log", d / "logs" / "a", "agent.log");
       },
       {"logs/a/agent.log.tmp.*", "logs/a/.", "logs/.", "."}},
      {"spool_message into a missing tree",
       [](const fs::path&) {},
       [](const fs::path& d) {
         REQUIRE_OK(vesh::common::spool::spool_message("perch", "peer", "m", d / "spools"));
       },
       {"spools/perch/spool.db-wal", "spools/perch/.", "spools/.", "."}},
  };
  for (const Case& c : cases) {
    Scratch s = scratch(TALLY_HERE);
    test_support::ScratchHome home(s.path / "home");
    c.setup(s.path);
    sync_calls_reset();
    c.run(s.path);
    for (const std::string& rel : c.synced) {
      unsigned n = 0;
      if (rel == ".") {
        n = count_dir(s.path);
      } else if (rel.size() > 2 && rel.compare(rel.size() - 2, 2, "/.") == 0) {
        n = count_dir(s.path / rel.substr(0, rel.size() - 2));
      } else if (rel.back() == '*') {
        n = count(s.path / rel.substr(0, rel.size() - 1));
      } else {
        n = count(s.path / rel);
      }
      ASSERT_MSG(n >= 1, c.what, ": no sync of ", rel);
    }
  }
}

// A sync that fails is reported, and what depends on it does not happen.
TALLY_CHECK(a_failed_sync_is_reported_and_nothing_rests_on_it) {
  std::lock_guard<std::mutex> one(g_one_check);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> setup;
    std::string fails;  // prefix, relative; "." the directory itself
    unsigned nth;
    std::function<void(const fs::path&)> run_and_check;
  };
  const Case cases[] = {
      {"write_file_durable", [](const fs::path&) {}, "f", 1,
       [](const fs::path& d) {
         ASSERT_EQ(vesh::platform::write_file_durable(d / "f", "data"),
                   std::error_code(EIO, std::generic_category()));
       }},
      {"sync_file",
       [](const fs::path& d) { REQUIRE_OK(vesh::platform::write_file(d / "f", "data")); }, "f", 1,
       [](const fs::path& d) {
         ASSERT_EQ(vesh::platform::sync_file(d / "f"),
                   std::error_code(EIO, std::generic_category()));
       }},
      {"sync_directory", [](const fs::path&) {}, ".", 1,
       [](const fs::path& d) {
         ASSERT_EQ(vesh::platform::sync_directory(d),
                   std::error_code(EIO, std::generic_category()));
       }},
      {"write_atomic, the temporary's sync",
       [](const fs::path& d) { REQUIRE_OK(ws::write_atomic(d / "wrapper-state.json", kOld)); },
       "wrapper-state.json.tmp.", 1,
       [](const fs::path& d) {
         ASSERT_MSG(!ws::write_atomic(d / "wrapper-state.json", kNew), "the failure is reported");
         ASSERT_EQ(contents(d / "wrapper-state.json"), ws::to_json(kOld).value());
       }},
      {"write_atomic, the directory's sync once",
       [](const fs::path& d) { REQUIRE_OK(ws::write_atomic(d / "wrapper-state.json", kOld)); }, ".",
       1,
       [](const fs::path& d) {
         REQUIRE_OK(ws::write_atomic(d / "wrapper-state.json", kNew));
         ASSERT_MSG(count_dir(d) >= 2, "the directory is synced once more");
       }},
      {"load_and_delete, the claim's sync",
       [](const fs::path& d) {
         REQUIRE_OK(
             vesh::platform::write_file(d / "wrapper-state.json", ws::to_json(kNew).value()));
       },
       ".", 1,
       [](const fs::path& d) {
         ASSERT_EQ(ws::load_and_delete(d / "wrapper-state.json"), std::nullopt);
         ASSERT_EQ(contents(d / "wrapper-state.json"), ws::to_json(kNew).value());
       }},
      {"relocate_log_file, the copy's sync",
       [](const fs::path& d) {
         REQUIRE_OK(vesh::platform::write_file(d / "run.log", "new log\n"));
         REQUIRE_OK(vesh::platform::create_directories(d / "logs"));
         REQUIRE_OK(vesh::platform::write_file(d / "logs" / "agent.log", "older\n"));
       },
       "logs/agent.log.tmp.", 1,
       [](const fs::path& d) {
         vesh::live::start::relocate_log_file(d / "run.log", d / "logs", "agent.log");
         ASSERT_EQ(contents(d / "run.log"), std::string("new log\n"));
         ASSERT_EQ(contents(d / "logs" / "agent.log"), std::string("older\n"));
       }},
      {"relocate_log_file, the destination directory's sync",
       [](const fs::path& d) {
         REQUIRE_OK(vesh::platform::write_file(d / "run.log", "new log\n"));
       },
       "logs/.", 1,
       [](const fs::path& d) {
         vesh::live::start::relocate_log_file(d / "run.log", d / "logs", "agent.log");
         ASSERT_EQ(contents(d / "run.log"), std::string("new log\n"));
       }},
  };
  for (const Case& c : cases) {
    Scratch s = scratch(TALLY_HERE);
    c.setup(s.path);
    sync_calls_reset();
    bool dir = c.fails == "." ||
               (c.fails.size() > 2 && c.fails.compare(c.fails.size() - 2, 2, "/.") == 0);
    std::string prefix = c.fails == "." ? s.path.string()
                         : dir          ? (s.path / c.fails.substr(0, c.fails.size() - 2)).string()
                                        : (s.path / c.fails).string();
    sync_calls_fail(prefix.c_str(), dir ? 1 : 0, c.nth, EIO);
    c.run_and_check(s.path);
    sync_calls_reset();
    (void)c.what;
  }
}

// One lock call on the "-shm" index failing (each of a count's in turn):
// the count still succeeds. SQLite's Unix VFS reports a failed lock call as
// busy; a failed unlock left SQLite taking the slot for held, and the next
// lock of it waited out SQLite's retries (about 10 s) and failed with
// "locking protocol".
TALLY_CHECK(one_failed_lock_call_on_the_index_costs_nothing) {
  std::lock_guard<std::mutex> one(g_one_check);
  Scratch s = scratch(TALLY_HERE);
  test_support::ScratchHome home(s.path / "home");
  REQUIRE_OK(vesh::common::spool::spool_message("perch", "peer", "m", s.path / "spools"));
  sync_calls_reset();
  sync_calls_fail_index_lock(0);
  REQUIRE_OK(vesh::common::spool::pending_count("perch", s.path / "spools"));
  const unsigned locks = sync_calls_index_locks();
  ASSERT_MSG(locks > 0, "a count takes locks on the index");
  for (unsigned n = 1; n <= locks; ++n) {
    sync_calls_fail_index_lock(n);
    vesh::common::Result<std::size_t> r =
        vesh::common::spool::pending_count("perch", s.path / "spools");
    sync_calls_fail_index_lock(0);
    ASSERT_MSG(r.has_value(), "lock call ", n, " of ", locks,
               " failing: ", vesh::common::debug_repr(r.error()));
    ASSERT_EQ(*r, 1u);
  }
  sync_calls_reset();
}

// A batch of 100 messages through a handle: one commit, so one sync of the
// log; the commit that starts the log again syncs its new header too, and
// the one that fills the log to its checkpoint pays the checkpoint's two
// (the log once more, then the database). Batch after batch, so that some
// cross the checkpoint: at most 2 on average, as the spool's other counts
// are averages, and never more than those 3.
TALLY_CHECK(a_batch_of_100_costs_at_most_two_syncs) {
  std::lock_guard<std::mutex> one(g_one_check);
  Scratch s = scratch(TALLY_HERE);
  test_support::ScratchHome home(s.path / "home");
  const fs::path spools = s.path / "spools";
  vesh::common::spool::Spool h = REQUIRE_OK(vesh::common::spool::Spool::open("perch", spools));
  REQUIRE_OK(h.send("peer", "the log made and its entry synced"));
  const std::string body(60, 'b');
  const std::vector<vesh::common::spool::Outgoing> batch(100, {"peer", body, false});
  unsigned most = 0, total = 0;
  constexpr unsigned kBatches = 40;
  for (unsigned i = 0; i < kBatches; ++i) {
    sync_calls_reset();
    REQUIRE_OK(h.send_batch(batch));
    const unsigned n = count(spools / "perch");
    ASSERT_MSG(n >= 1, "batch ", i, ": the commit must be synced");
    most = std::max(most, n);
    total += n;
  }
  sync_calls_reset();
  (void)vesh::platform::write_stdout(tally::cat("syncs: ", kBatches, " batches of 100, ", total, " (at most ", most,
                                                " in one)\n"));
  ASSERT_MSG(total <= 2 * kBatches, "a batch of 100 takes at most 2 syncs on average: ", total, " for ",
             kBatches);
  ASSERT_MSG(most <= 3, "a batch of 100 takes at most its commit's and a checkpoint's syncs, one took ", most);
  ASSERT_MSG(total > kBatches, "some batch must have crossed a checkpoint: ", total);
}

}  // namespace

int main() {
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(a_batch_of_100_costs_at_most_two_syncs),
      TALLY_ENTRY(a_failed_sync_is_reported_and_nothing_rests_on_it),
      TALLY_ENTRY(each_function_syncs_what_it_promises),
      TALLY_ENTRY(one_failed_lock_call_on_the_index_costs_nothing),
  };
  return tally::main_with(kEntries);
}
