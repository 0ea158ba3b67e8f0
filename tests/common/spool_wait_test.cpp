// The spool's wait: a message sent at every step of a wait (before the watch
// is armed, before its first look, between a look and the sleep, between a
// wake and the next sleep, during the sleep), from the waiting thread,
// another thread and another process, wakes it; changes that bring no
// message never end it as pending; the time limit; a spool directory that
// does not exist yet, one deleted and created again, one replaced under the
// watch, and one removed during waits; the polling where change notification
// fails; what a kept wait drops; the descriptors waits leave; many waiters in
// threads and processes.
//
// The steps are reached through the wait's step observer (test builds
// only), which runs the test's code on the waiting thread at each step, and
// change notification fails through the platform's watch seam (test builds
// only). Nothing here judges elapsed time: a wait given a long limit that
// must end early only has to end pending, and the limits that must run out
// are short.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vesh/common/spool.h"
#include "vesh/common/sqlite.h"
#include "vesh/platform/platform.h"
#include "common/spool_wait_steps.h"
#include "platform/probes.h"
#include "platform/process.h"
#include "platform/watch_seam.h"
#include "support/spool_files.h"
#include "tally/tally.h"
#include "test_support/home_fixture.h"

#define TALLY_PREFIX "common_spool_wait_test::"
#define TALLY_SOURCE "tests\\common\\spool_wait_test"

#ifndef SPOOL_WAIT_WORKER
#error "SPOOL_WAIT_WORKER must name the worker executable"
#endif

namespace {

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;
using spool::WaitOutcome;
using spool::wait_steps::Step;

constexpr std::string_view kAgent = "waiter";
constexpr std::chrono::milliseconds kLong{60'000};
// The limit of a wait that must end early where only a fault would keep it
// waiting, and nothing but the time can tell: generous, so that no load
// reaches it.
constexpr std::chrono::milliseconds kOnlyAFaultWaitsThisLong{10'000};

// A scratch home whose veshery directory is the spool root, as the
// library's callers have it; the agent's spool directory is not made.
struct WaitFixture {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  fs::path home = scratch.path() / "home";
  test_support::ScratchHome env{home};
  fs::path root = home / "veshery";
  fs::path dir() const { return root / std::string(kAgent); }
};

// Clears the calling thread's observer when it goes, whatever happens.
struct Observing {
  explicit Observing(std::function<void(Step)> f) { spool::wait_steps::set_observer(std::move(f)); }
  ~Observing() { spool::wait_steps::set_observer({}); }
  Observing(const Observing&) = delete;
  Observing& operator=(const Observing&) = delete;
};

void send(const fs::path& root, std::string_view body) {
  REQUIRE_OK(spool::spool_message(kAgent, "alice", body, root));
}

// Sends through the worker process and waits for it to end.
void send_from_process(const fs::path& root, std::string_view body) {
  vesh::platform::ProcessSpec spec;
  spec.args = {SPOOL_WAIT_WORKER, "send", vesh::platform::path_to_utf8(root), std::string(kAgent),
               std::string(body)};
  vesh::platform::ProcessResult r = REQUIRE_OK(vesh::platform::run_process(spec));
  ASSERT_EQ_MSG(r.status, 0, "the sending worker must succeed: ", r.out, r.err);
}

enum class Sender { kSameThread, kOtherThread, kOtherProcess };

std::string_view name_of(Sender s) {
  switch (s) {
    case Sender::kSameThread: return "the waiting thread";
    case Sender::kOtherThread: return "another thread";
    case Sender::kOtherProcess: return "another process";
  }
  return "?";
}

// Sends one message from `sender` and returns once it is committed.
void send_by(Sender sender, const fs::path& root, std::string_view body) {
  switch (sender) {
    case Sender::kSameThread:
      send(root, body);
      break;
    case Sender::kOtherThread: {
      vesh::common::Result<void> r;
      std::thread t([&] { r = spool::spool_message(kAgent, "alice", body, root); });
      t.join();
      REQUIRE_OK_MSG(r, "the sending thread must succeed");
      break;
    }
    case Sender::kOtherProcess:
      send_from_process(root, body);
      break;
  }
}

// A file in the spool directory that is not the database: a change to it
// wakes the watch and must not count as a message.
void touch_unrelated(const fs::path& dir, std::string_view text) {
  REQUIRE_OK(vesh::platform::write_file(dir / "notes.txt", text));
}

// A spool that has held a message, none pending: its database, log and the
// log's index are there.
void spool_with_history(const WaitFixture& f) {
  send(f.root, "seed");
  REQUIRE_OK(spool::drain_all(kAgent, f.root));
}

// The entries of the spool directory, sorted; none when it is missing.
std::vector<std::string> entries(const fs::path& dir) {
  vesh::platform::IoResult<std::vector<std::string>> listed = vesh::platform::list_directory(dir);
  std::vector<std::string> out = listed ? *listed : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

// One wait, kept (PendingWait) or one-shot, over the tests' spool.
class AnyWait {
 public:
  AnyWait(const fs::path& root, bool kept) : root_(root) {
    if (kept) kept_.emplace(REQUIRE_OK(spool::PendingWait::open(kAgent, root)));
  }
  vesh::common::Result<WaitOutcome> wait(std::chrono::milliseconds limit) {
    return kept_ ? kept_->wait(limit) : spool::wait_for_pending(kAgent, limit, root_);
  }
  const char* name() const { return kept_ ? "a kept wait" : "a one-shot wait"; }

 private:
  fs::path root_;
  std::optional<spool::PendingWait> kept_;
};

// The message arrives at one step of the wait, committed before the wait
// goes on: between the choice of what to watch and the arming of the watch,
// before its first look (just after the watch is armed), between a look
// and the sleep, and between a wake that brought nothing and the next
// sleep. The wait must end pending; before the message it must not.
TALLY_CHECK(a_message_sent_at_any_step_ends_the_wait) {
  struct Case {
    const char* step;
    Step at;
    bool after_a_wake;  // first wake the wait with a change that is no message
  };
  const Case cases[] = {
      {"after the choice of what to watch, before the watch is armed", Step::kChosen, false},
      {"after the watch is armed, before the first look", Step::kArmed, false},
      {"between the first look and the sleep", Step::kLooked, false},
      {"between a wake with nothing new and the next sleep", Step::kWoke, true},
  };
  for (Sender sender : {Sender::kSameThread, Sender::kOtherThread, Sender::kOtherProcess}) {
    for (const Case& c : cases) {
      WaitFixture f;
      REQUIRE_OK(vesh::platform::create_directories(f.dir()));
      send(f.root, "seed");
      REQUIRE_OK(spool::drain_all(kAgent, f.root));  // a spool with history, none pending
      bool sent = false;
      bool woken_by_noise = false;
      Observing obs([&](Step step) {
        if (sent) return;
        if (c.after_a_wake && step == Step::kLooked && !woken_by_noise) {
          woken_by_noise = true;
          touch_unrelated(f.dir(), "a wake that brings nothing");
          return;
        }
        if (step != c.at) return;
        if (c.after_a_wake && !woken_by_noise) return;
        sent = true;
        send_by(sender, f.root, "hello");
      });
      WaitOutcome got = REQUIRE_OK(spool::wait_for_pending(kAgent, kLong, f.root));
      ASSERT_MSG(sent, "the wait ended before the message was sent (", c.step, ", from ",
                 name_of(sender), ")");
      ASSERT_EQ_MSG(got, WaitOutcome::kPending, "a message sent ", c.step, " from ",
                    name_of(sender), " must end the wait pending");
    }
  }
}

// The message arrives while the wait sleeps: sent by another thread or
// process once the wait has looked and found nothing.
TALLY_CHECK(a_message_sent_during_the_sleep_wakes_the_wait) {
  for (Sender sender : {Sender::kOtherThread, Sender::kOtherProcess}) {
    WaitFixture f;
    send(f.root, "seed");
    REQUIRE_OK(spool::drain_all(kAgent, f.root));
    std::atomic<bool> looked{false};
    std::atomic<bool> sent{false};
    Observing obs([&](Step step) {
      if (step == Step::kLooked) looked = true;
    });
    fs::path root = f.root;
    std::thread t([&] {
      while (!looked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Some time into the sleep, on a loaded machine perhaps before it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (sender == Sender::kOtherThread) {
        (void)spool::spool_message(kAgent, "alice", "hello", root);
      } else {
        vesh::platform::ProcessSpec spec;
        spec.args = {SPOOL_WAIT_WORKER, "send", vesh::platform::path_to_utf8(root),
                     std::string(kAgent), "hello"};
        (void)vesh::platform::run_process(spec);
      }
      sent = true;
    });
    vesh::common::Result<WaitOutcome> got = spool::wait_for_pending(kAgent, kLong, f.root);
    t.join();
    ASSERT_MSG(sent, "the wait ended before the message was sent, from ", name_of(sender));
    ASSERT_EQ_MSG(REQUIRE_OK(std::move(got)), WaitOutcome::kPending,
                  "a message sent during the sleep from ", name_of(sender), " must end the wait");
    ASSERT_EQ(REQUIRE_OK(spool::pending_count(kAgent, f.root)), 1u);
  }
}

// Changes that bring no message wake the wait but never end it pending:
// an unrelated file in the spool directory, a message sent and drained
// before the wait looks again, a drain of nothing, a deferred message for a
// wait on non-deferred ones. Each happens at one of the wait's looks; the
// wait may end only at the real message that follows them.
TALLY_CHECK(changes_that_bring_no_message_never_end_the_wait_pending) {
  WaitFixture f;
  send(f.root, "seed");
  REQUIRE_OK(spool::drain_all(kAgent, f.root));
  const fs::path root = f.root;
  const std::vector<std::function<void()>> noise = {
      [&] {
        touch_unrelated(f.dir(), "one");
        send(root, "came and went");
        REQUIRE_OK(spool::drain_all(kAgent, root));
      },
      [&] { REQUIRE_OK(spool::drain_all(kAgent, root)); },
      [&] { REQUIRE_OK(spool::spool_message_deferred(kAgent, "bob", "later", root)); },
      [&] { REQUIRE_OK(spool::peek_all(kAgent, root)); touch_unrelated(f.dir(), "two"); },
  };
  std::size_t done = 0;
  std::size_t looks = 0;
  bool real_sent = false;
  Observing obs([&](Step step) {
    if (step != Step::kLooked) return;
    ++looks;
    if (done < noise.size()) {
      noise[done++]();
    } else if (!real_sent) {
      real_sent = true;
      send(root, "the real one");
    }
  });
  WaitOutcome got = REQUIRE_OK(spool::wait_for_pending_non_deferred(kAgent, kLong, f.root));
  ASSERT_MSG(real_sent, "the wait ended pending after ", looks,
             " looks, before the real message: a change with no message counted as one");
  ASSERT_EQ(got, WaitOutcome::kPending);
  ASSERT_EQ(done, noise.size());
}

// With nothing arriving the wait sleeps in one piece: it wakes at its
// limit, and at most for the changes its own look made to the log's index
// (one or two wakes, none of them followed by a look), then kTimedOut. A
// wait that polled, or that woke itself by looking, would wake many times.
TALLY_CHECK(an_idle_wait_sleeps_until_its_limit_in_one_piece) {
  WaitFixture f;
  send(f.root, "seed");
  REQUIRE_OK(spool::drain_all(kAgent, f.root));
  std::size_t wakes = 0;
  std::size_t looks = 0;
  Observing obs([&](Step step) {
    wakes += step == Step::kWoke;
    looks += step == Step::kArmed;
  });
  WaitOutcome got =
      REQUIRE_OK(spool::wait_for_pending(kAgent, std::chrono::milliseconds(1500), f.root));
  ASSERT_EQ(got, WaitOutcome::kTimedOut);
  ASSERT_EQ_MSG(looks, 1u, "an idle wait must look once: its own look must not wake it to look again");
  ASSERT_MSG(wakes <= 3, "an idle wait woke ", wakes, " times in 1.5 s (polling every ",
             spool::WAIT_POLL_INTERVAL_MS, " ms would wake about 15 times)");
}

// The limit: zero looks once; a short limit on a spool with nothing (or
// only a deferred message, for the non-deferred wait) runs out; a spool
// that already holds a message ends the wait at once, whatever the limit.
TALLY_CHECK(the_time_limit) {
  WaitFixture f;
  using std::chrono::milliseconds;
  ASSERT_EQ(REQUIRE_OK(spool::wait_for_pending(kAgent, milliseconds(0), f.root)),
            WaitOutcome::kTimedOut);
  ASSERT_EQ(REQUIRE_OK(spool::wait_for_pending(kAgent, milliseconds(-5), f.root)),
            WaitOutcome::kTimedOut);
  ASSERT_EQ(REQUIRE_OK(spool::wait_for_pending(kAgent, milliseconds(200), f.root)),
            WaitOutcome::kTimedOut);
  REQUIRE_OK(spool::spool_message_deferred(kAgent, "bob", "later", f.root));
  ASSERT_EQ(REQUIRE_OK(spool::wait_for_pending_non_deferred(kAgent, milliseconds(200), f.root)),
            WaitOutcome::kTimedOut);
  ASSERT_EQ(REQUIRE_OK(spool::wait_for_pending(kAgent, milliseconds(0), f.root)),
            WaitOutcome::kPending);
  send(f.root, "now");
  ASSERT_EQ(REQUIRE_OK(spool::wait_for_pending_non_deferred(kAgent, milliseconds(0), f.root)),
            WaitOutcome::kPending);
  ASSERT_EQ(REQUIRE_OK(spool::wait_for_pending(kAgent, std::chrono::milliseconds::max(), f.root)),
            WaitOutcome::kPending);
  // Waiting marked nothing.
  ASSERT_EQ(REQUIRE_OK(spool::pending_count(kAgent, f.root)), 2u);
}

// A spool whose directory (and the root above it) does not exist yet: the
// wait creates nothing, and the first enqueue, which creates them, wakes it.
TALLY_CHECK(a_spool_directory_that_does_not_exist_yet) {
  WaitFixture f;
  const fs::path root = f.scratch.path() / "not" / "yet" / "there";
  ASSERT_EQ(REQUIRE_OK(spool::wait_for_pending(kAgent, std::chrono::milliseconds(100), root)),
            WaitOutcome::kTimedOut);
  ASSERT_MSG(!vesh::platform::exists(f.scratch.path() / "not"), "a wait must create no directory");
  // An agent directory without a database: nothing is created in it either.
  REQUIRE_OK(vesh::platform::create_directories(f.dir()));
  ASSERT_EQ(REQUIRE_OK(spool::wait_for_pending(kAgent, std::chrono::milliseconds(100), f.root)),
            WaitOutcome::kTimedOut);
  ASSERT_MSG(!vesh::platform::exists(f.dir() / "spool.db"), "a wait must create no database");

  for (Sender sender : {Sender::kSameThread, Sender::kOtherProcess}) {
    const fs::path fresh = f.scratch.path() / (sender == Sender::kSameThread ? "a" : "b") / "deep";
    bool sent = false;
    Observing obs([&](Step step) {
      if (step == Step::kLooked && !sent) {
        sent = true;
        send_by(sender, fresh, "first ever");
      }
    });
    WaitOutcome got = REQUIRE_OK(spool::wait_for_pending(kAgent, kLong, fresh));
    ASSERT_MSG(sent, "the wait ended before anything was sent");
    ASSERT_EQ_MSG(got, WaitOutcome::kPending, "the enqueue that made the spool, from ",
                  name_of(sender), ", must wake a wait on its missing directory");
  }
}

// The spool directory appears between the wait's choice of what to watch
// (its parent, since the spool directory is missing) and the arming of that
// watch, which then never hears of what happens inside it; the message
// comes after the look. The wait must notice and watch the new directory.
TALLY_CHECK(a_spool_directory_made_while_the_wait_arms) {
  WaitFixture f;
  REQUIRE_OK(vesh::platform::create_directories(f.root));
  bool made = false;
  bool sent = false;
  Observing obs([&](Step step) {
    if (step == Step::kChosen && !made) {
      made = true;
      REQUIRE_OK(vesh::platform::create_directories(f.dir()));
    } else if (step == Step::kLooked && made && !sent) {
      sent = true;
      send(f.root, "inside the new directory");
    }
  });
  WaitOutcome got = REQUIRE_OK(spool::wait_for_pending(kAgent, kLong, f.root));
  ASSERT_MSG(sent, "the wait ended before the message was sent");
  ASSERT_EQ_MSG(got, WaitOutcome::kPending,
                "a message in a spool directory made while the wait armed must end it");
}

// The spool directory is deleted while the wait sleeps, then made again by
// an enqueue: the wait watches the new one.
TALLY_CHECK(a_spool_directory_deleted_and_created_again) {
  WaitFixture f;
  send(f.root, "seed");
  REQUIRE_OK(spool::drain_all(kAgent, f.root));
  int looks = 0;
  bool sent = false;
  std::error_code removed;
  Observing obs([&](Step step) {
    if (step != Step::kLooked) return;
    if (++looks == 1) {
      removed = vesh::platform::remove_tree(f.dir());
    } else if (!sent && !vesh::platform::exists(f.dir())) {
      sent = true;
      send(f.root, "after the rebuild");
    } else if (!sent) {
      // The directory is back before the wait looked again (another
      // process could do that); a message now must still be seen.
      sent = true;
      send(f.root, "after the rebuild");
    }
  });
  WaitOutcome got = REQUIRE_OK(spool::wait_for_pending(kAgent, kLong, f.root));
  ASSERT_MSG(!removed, "removing the spool directory must succeed: ", removed.message());
  ASSERT_MSG(sent, "the wait ended before the message was sent");
  ASSERT_EQ(got, WaitOutcome::kPending);
  ASSERT_EQ(REQUIRE_OK(spool::pending_count(kAgent, f.root)), 1u);
}

// Eight waiting threads and three waiting processes on one spool, all
// asleep before one message is sent: every one ends pending.
TALLY_CHECK(many_waiters_in_threads_and_processes) {
  WaitFixture f;
  send(f.root, "seed");
  REQUIRE_OK(spool::drain_all(kAgent, f.root));
  constexpr int kThreads = 8;
  constexpr int kProcesses = 3;
  std::atomic<int> asleep{0};
  std::vector<vesh::common::Result<WaitOutcome>> outcomes(kThreads, WaitOutcome::kTimedOut);
  std::vector<std::thread> threads;
  const fs::path root = f.root;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      bool told = false;
      spool::wait_steps::set_observer([&](Step step) {
        if (step == Step::kLooked && !told) {
          told = true;
          ++asleep;
        }
      });
      outcomes[static_cast<std::size_t>(i)] = spool::wait_for_pending(kAgent, kLong, root);
      spool::wait_steps::set_observer({});
    });
  }
  struct Child {
    std::uint32_t pid;
    fs::path out;
  };
  std::vector<Child> children;
  for (int i = 0; i < kProcesses; ++i) {
    fs::path out = f.scratch.path() / ("waiter-" + std::to_string(i) + ".out");
    std::uint32_t pid = REQUIRE_OK(vesh::platform::spawn_process(
        SPOOL_WAIT_WORKER,
        {"wait", vesh::platform::path_to_utf8(root), std::string(kAgent), "60000"}, out));
    children.push_back({pid, out});
  }
  auto child_says = [](const Child& c, std::string_view word) {
    vesh::platform::IoResult<std::string> text = vesh::platform::read_file(c.out);
    return text && text->find(word) != std::string::npos;
  };
  // Until all are asleep, or 60 s (then the message goes anyway: each must
  // still end pending, having found it at its first look).
  for (int i = 0; i < 6000; ++i) {
    bool all = asleep == kThreads;
    for (const Child& c : children) all = all && child_says(c, "asleep");
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  send(f.root, "for everyone");
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ_MSG(REQUIRE_OK(std::move(outcomes[static_cast<std::size_t>(i)])),
                  WaitOutcome::kPending, "waiting thread ", i);
  }
  for (const Child& c : children) {
    vesh::platform::ProcessExit exit = REQUIRE_OK(vesh::platform::wait_process(c.pid));
    vesh::platform::IoResult<std::string> read = vesh::platform::read_file(c.out);
    std::string text = read ? *read : std::string();
    ASSERT_MSG(exit.exited && exit.code == 0, "a waiting process failed: ", tally::quote(text));
    ASSERT_MSG(text.find("pending") != std::string::npos,
               "a waiting process must end pending: ", tally::quote(text));
  }
}

// A consumer that keeps its wait (PendingWait) between messages: each
// message, sent from another process while the wait sleeps, ends one wait;
// what the consumer's own drain left queued in the kept watch never ends
// the next wait pending.
TALLY_CHECK(a_kept_wait_serves_a_consumer_loop) {
  WaitFixture f;
  send(f.root, "seed");
  REQUIRE_OK(spool::drain_all(kAgent, f.root));
  spool::PendingWait waiting = REQUIRE_OK(spool::PendingWait::open(kAgent, f.root));
  for (int i = 0; i < 4; ++i) {
    bool sent = false;
    Observing obs([&](Step step) {
      if (step == Step::kLooked && !sent) {
        sent = true;
        send_by(i % 2 ? Sender::kOtherProcess : Sender::kOtherThread, f.root, "one more");
      }
    });
    ASSERT_EQ_MSG(REQUIRE_OK(waiting.wait(kLong)), WaitOutcome::kPending, "message ", i);
    ASSERT_MSG(sent, "the kept wait ended before message ", i, " was sent");
    ASSERT_EQ(REQUIRE_OK(spool::drain_all(kAgent, f.root)).size(), 1u);
  }
  ASSERT_EQ(REQUIRE_OK(waiting.wait(std::chrono::milliseconds(300))), WaitOutcome::kTimedOut);
  spool::PendingWait moved = std::move(waiting);
  send(f.root, "after the move");
  ASSERT_EQ(REQUIRE_OK(moved.wait(kLong)), WaitOutcome::kPending);
  spool::PendingWait deferred_only = REQUIRE_OK(spool::PendingWait::open(kAgent, f.root, true));
  REQUIRE_OK(spool::drain_all(kAgent, f.root));
  REQUIRE_OK(spool::spool_message_deferred(kAgent, "bob", "later", f.root));
  ASSERT_EQ(REQUIRE_OK(deferred_only.wait(std::chrono::milliseconds(200))), WaitOutcome::kTimedOut);
}

// Refusals: an identifier that could leave the root (nothing is created),
// and a spool directory that is a file.
TALLY_CHECK(refused_waits) {
  WaitFixture f;
  for (std::string_view id : {"", "../escape", "a/b", "with space"}) {
    vesh::common::Result<WaitOutcome> r =
        spool::wait_for_pending(id, std::chrono::milliseconds(0), f.scratch.path());
    ASSERT_MSG(!r, "identifier ", tally::quote(id), " must be refused");
    ASSERT_EQ(r.error().message, vesh::common::Error::invalid_id(id).message);
  }
  ASSERT_MSG(!vesh::platform::exists(f.scratch.path() / "escape"), "nothing may be created");
  for (std::string_view id : {"../escape", ""}) {
    vesh::common::Result<spool::PendingWait> kept = spool::PendingWait::open(id, f.scratch.path());
    ASSERT_MSG(!kept, "PendingWait::open must refuse ", tally::quote(id));
    ASSERT_EQ(debug_repr(kept.error()), debug_repr(vesh::common::Error::invalid_id(id)));
  }

  // Where no spool directory can come to be, the wait says so at once, as
  // the enqueue that would make it does: the spool directory is a file, the
  // root is a file, a directory above the root is a file.
  REQUIRE_OK(vesh::platform::create_directories(f.root));
  REQUIRE_OK(vesh::platform::write_file(f.dir(), "not a directory"));
  const fs::path file = f.scratch.path() / "a-file";
  REQUIRE_OK(vesh::platform::write_file(file, "not a directory"));
  struct Blocked {
    const char* name;
    fs::path root;
  };
  const Blocked blocked[] = {
      {"a spool directory that is a file", f.root},
      {"a root that is a file", file},
      {"a root below a file", file / "below"},
  };
  for (const Blocked& b : blocked) {
    vesh::common::Result<void> sent = spool::spool_message(kAgent, "alice", "hello", b.root);
    ASSERT_MSG(!sent, b.name, ": the enqueue must fail");
    for (bool kept : {false, true}) {
      AnyWait waiting(b.root, kept);
      vesh::common::Result<WaitOutcome> r = waiting.wait(kLong);
      ASSERT_MSG(!r, b.name, ": ", waiting.name(), " must report it, not wait");
      ASSERT_EQ_MSG(r.error().kind, vesh::common::ErrorKind::kIo, b.name);
      ASSERT_EQ_MSG(r.error().cause, std::make_error_code(std::errc::not_a_directory), b.name);
#ifndef _WIN32
      // (Windows names the enqueue's failure "path not found".)
      ASSERT_EQ_MSG(r.error().cause, sent.error().cause, b.name, ": the cause the enqueue meets");
#endif
    }
  }
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(f.dir())), "not a directory");
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(file)), "not a directory");
}

// A spool of the earlier schema (no delivered, no deferred column, in the
// rollback journal), as a peer of an older library leaves it: the wait reads
// it as the next open leaves it (its rows pending and not deferred) and
// migrates, switches and writes nothing. A database still empty (a spool
// being made) holds none and stays as it is.
TALLY_CHECK(a_wait_reads_a_spool_as_it_stands_and_changes_nothing) {
  WaitFixture f;
  REQUIRE_OK(vesh::platform::create_directories(f.dir()));
  const fs::path db = f.dir() / "spool.db";
  {
    test_support::spool_files::Raw plain(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT(plain.exec(test_support::spool_files::kEarlierTable));
    ASSERT(plain.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'hi', 0)"));
  }
  const std::string before = REQUIRE_OK(vesh::platform::read_file(db));
  for (bool kept : {false, true}) {
    AnyWait waiting(f.root, kept);
    ASSERT_EQ_MSG(REQUIRE_OK(waiting.wait(std::chrono::milliseconds(0))), WaitOutcome::kPending,
                  waiting.name(), ": the earlier table's row is pending");
    ASSERT_EQ_MSG(REQUIRE_OK(spool::wait_for_pending_non_deferred(kAgent, std::chrono::milliseconds(0),
                                                                  f.root)),
                  WaitOutcome::kPending, "and not deferred");
  }
  ASSERT_MSG(REQUIRE_OK(vesh::platform::read_file(db)) == before, "the wait changed the database");
  ASSERT_EQ(entries(f.dir()), std::vector<std::string>{"spool.db"});

  REQUIRE_OK(vesh::platform::write_file(db, ""));
  ASSERT_EQ(REQUIRE_OK(spool::wait_for_pending(kAgent, std::chrono::milliseconds(0), f.root)),
            WaitOutcome::kTimedOut);
  ASSERT_EQ(REQUIRE_OK(vesh::platform::file_size(db)), 0u);
  ASSERT_EQ(entries(f.dir()), std::vector<std::string>{"spool.db"});
}

// rm -rf of the spool directory, one entry at a time in the order it lists
// them (any order: readdir's), the directory last, each removal made during
// a wait (after the watch is armed, before the look), round after round,
// kept and one-shot. Every look in between meets a spool half removed: each
// must count none pending, give no error and create nothing (no database,
// no log, no index), so that the directory is empty for its removal. A
// message sent into the directory made again ends the next wait.
TALLY_CHECK(removing_the_spool_directory_during_waits) {
  std::vector<std::string> order = {"spool.db", "spool.db-shm", "spool.db-wal"};
  do {
    for (bool kept : {false, true}) {
      WaitFixture f;
      spool_with_history(f);
      // The root is the home's veshery directory: the enqueue's marker is the
      // agent's, not the spool's.
      REQUIRE_OK(vesh::platform::remove_file(f.dir() / ".has-messages"));
      ASSERT_EQ(entries(f.dir()), (std::vector<std::string>{"spool.db", "spool.db-shm", "spool.db-wal"}));
      AnyWait waiting(f.root, kept);
      const std::string round = std::string(waiting.name()) + ", removing " + order[0] + ", " +
                                order[1] + ", " + order[2] + ", the directory";
      std::vector<std::string> left = order;
      for (std::size_t step = 0; step <= order.size(); ++step) {
        std::error_code removed;
        bool done = false;
        Observing obs([&](Step at) {
          if (at != Step::kArmed || done) return;
          done = true;
          removed = step < order.size() ? vesh::platform::remove_file(f.dir() / order[step])
                                        : vesh::platform::remove_tree(f.dir());
        });
        vesh::common::Result<WaitOutcome> got = waiting.wait(std::chrono::milliseconds(0));
        ASSERT_MSG(done, round, ": the wait must look after it armed");
        ASSERT_MSG(!removed, round, ", step ", step, ": the removal failed: ", removed.message());
        ASSERT_MSG(got, round, ", step ", step, ": ", debug_repr(got.error()));
        ASSERT_EQ_MSG(*got, WaitOutcome::kTimedOut, round, ", step ", step);
        if (step < order.size()) left.erase(std::find(left.begin(), left.end(), order[step]));
        std::sort(left.begin(), left.end());
        ASSERT_EQ_MSG(entries(f.dir()), step < order.size() ? left : std::vector<std::string>{},
                      round, ", step ", step, ": the look must have created nothing");
      }
#ifdef _WIN32
      // Windows keeps a removed directory while a handle holds it, here the
      // kept watch's, and Wine never tells the watch that it went: the kept
      // wait lets it go when it is destroyed.
      if (kept) waiting = AnyWait(f.root, kept);
#endif
      ASSERT_MSG(!vesh::platform::exists(f.dir()), round, ": the directory is gone");
      bool sent = false;
      Observing obs([&](Step at) {
        if (at != Step::kLooked || sent) return;
        sent = true;
        send(f.root, "into the directory made again");
      });
      ASSERT_EQ_MSG(REQUIRE_OK(waiting.wait(kLong)), WaitOutcome::kPending, round);
      ASSERT_MSG(sent, round, ": the wait ended before the message was sent");
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

#ifndef _WIN32
// rm -rf racing the wait, round after round, kept and one-shot: the spool
// directory is removed (recursively, from another thread) while the wait
// sleeps on it, so that the wait wakes at the first removal and looks while
// the rest goes on. The removal must succeed at once (the wait put nothing
// back), the wait must give no error and create nothing, and a message sent
// into the directory made again must end it pending. (Windows refuses to
// remove a file that a reader holds open, so there the removal itself would
// have to wait.)
TALLY_CHECK(a_removal_racing_the_wait_never_has_to_be_repeated) {
  for (int round = 0; round < 20; ++round) {
    const bool kept = round % 2 == 1;
    WaitFixture f;
    spool_with_history(f);
    std::atomic<int> looks{0};
    vesh::common::Result<WaitOutcome> got = WaitOutcome::kTimedOut;
    const fs::path root = f.root;
    std::thread waiter([&] {
      AnyWait waiting(root, kept);
      spool::wait_steps::set_observer([&](Step at) {
        if (at == Step::kLooked) ++looks;
      });
      got = waiting.wait(kLong);
      spool::wait_steps::set_observer({});
    });
    auto until = [&](int n) {
      for (int i = 0; i < 60'000 && looks < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    until(1);
    const std::error_code removed = vesh::platform::remove_tree(f.dir());
    until(2);  // the wait woke at the removal and looked again
    const bool put_back = vesh::platform::exists(f.dir());
    send(f.root, "into the directory made again");
    waiter.join();
    const std::string where = "round " + std::to_string(round) + (kept ? " (kept)" : " (one-shot)");
    ASSERT_MSG(!removed, where, ": the removal had to be repeated: ", removed.message());
    ASSERT_MSG(!put_back, where, ": the wait put the spool directory back");
    ASSERT_MSG(looks >= 2, where, ": the wait never looked after the removal");
    ASSERT_MSG(got, where, ": ", debug_repr(got.error()));
    ASSERT_EQ_MSG(*got, WaitOutcome::kPending, where);
  }
}
#endif

// The spool directory is replaced under the watch (removed and made again,
// a new directory at the same path) just after the watch was armed on it,
// before the first look: the watch on the old directory reports it gone, and
// the wait must watch the new one. A message sent after the wait looked
// again ends it pending; a wait that kept the old watch would hear nothing.
// (Windows keeps a removed directory that a handle holds until the handle
// closes, so there the new directory is made once the wait has let the old
// one go.)
TALLY_CHECK(a_spool_directory_replaced_under_the_watch_is_watched_anew) {
  for (bool kept : {false, true}) {
    WaitFixture f;
    spool_with_history(f);
    AnyWait waiting(f.root, kept);
    int armed = 0, looked = 0;
    bool sent = false;
    std::error_code replaced;
    Observing obs([&](Step at) {
      if (at == Step::kArmed && ++armed == 1) {
        replaced = vesh::platform::remove_tree(f.dir());
#ifndef _WIN32
        if (!replaced) replaced = vesh::platform::create_directories(f.dir());
#endif
      }
#ifdef _WIN32
      if (at == Step::kArmed && armed == 2 && !vesh::platform::exists(f.dir()))
        replaced = vesh::platform::create_directories(f.dir());
#endif
      if (at == Step::kLooked && ++looked == 2 && !sent) {
        sent = true;
        send(f.root, "into the new directory");
      }
    });
    vesh::common::Result<WaitOutcome> got = waiting.wait(kOnlyAFaultWaitsThisLong);
    ASSERT_MSG(!replaced, waiting.name(), ": replacing the directory: ", replaced.message());
    ASSERT_MSG(sent, waiting.name(), ": the wait never looked again after its directory went");
    ASSERT_EQ_MSG(REQUIRE_OK(std::move(got)), WaitOutcome::kPending, waiting.name(),
                  ": a message in the new directory must end the wait");
  }
}

// Where the system's change notification fails (made to fail by the
// platform's watch seam: the watch cannot be armed, or its wait fails once
// armed), the wait looks every WAIT_POLL_INTERVAL_MS instead: it wakes by
// itself with nothing changed, again and again, and a message sent at its
// third such wake ends it pending. A wait without that fallback would sleep
// to its limit (a generous one, which only it reaches).
TALLY_CHECK(the_wait_polls_where_change_notification_fails) {
  namespace seam = vesh::platform::watch_seam;
  const std::error_code failed = std::make_error_code(std::errc::io_error);
  struct Case {
    const char* name;
    seam::Failures failures;
  };
  const Case cases[] = {
      {"the watch cannot be armed", {failed, {}}},
      {"the watch's wait fails", {{}, failed}},
  };
  for (bool kept : {false, true}) {
    for (const Case& c : cases) {
      WaitFixture f;
      spool_with_history(f);
      AnyWait waiting(f.root, kept);
      seam::Failing failing(c.failures);
      const seam::Calls before = seam::calls();
      int wakes = 0;
      bool sent = false;
      Observing obs([&](Step at) {
        if (at == Step::kWoke && ++wakes == 3 && !sent) {
          sent = true;
          send(f.root, "found by a poll");
        }
      });
      vesh::common::Result<WaitOutcome> got = waiting.wait(kOnlyAFaultWaitsThisLong);
      const seam::Calls after = seam::calls();
      ASSERT_MSG(after.opens > before.opens, c.name, ": the wait must try to arm a watch");
      if (c.failures.wait) ASSERT_MSG(after.waits > before.waits, c.name, ": the wait must sleep on it");
      ASSERT_MSG(sent, c.name, ", ", waiting.name(), ": the wait did not poll (", wakes, " wakes)");
      ASSERT_EQ_MSG(REQUIRE_OK(std::move(got)), WaitOutcome::kPending, c.name, ", ", waiting.name());
    }
  }
}

// Every wait closes what it opened (the watch's descriptor, on Windows its
// directory handle and event, and the look's connection): after 50 one-shot
// waits and 50 kept waits, each kept one destroyed, the process holds as
// many open as before, within a few (the other checks here hold the scratch
// home's lock, as this one does, so none of them runs meanwhile; a watch
// left open would add 50 or more).
TALLY_CHECK(waits_leave_no_descriptor_open) {
  WaitFixture f;
  spool_with_history(f);
  const std::optional<std::size_t> before = vesh::platform::open_handle_count();
  ASSERT_MSG(before.has_value(), "the system must tell the open descriptors");
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(REQUIRE_OK(spool::wait_for_pending(kAgent, std::chrono::milliseconds(0), f.root)),
              WaitOutcome::kTimedOut);
    spool::PendingWait kept = REQUIRE_OK(spool::PendingWait::open(kAgent, f.root));
    ASSERT_EQ(REQUIRE_OK(kept.wait(std::chrono::milliseconds(0))), WaitOutcome::kTimedOut);
  }
  const std::optional<std::size_t> after = vesh::platform::open_handle_count();
  ASSERT_MSG(after.has_value(), "the system must tell the open descriptors");
  ASSERT_MSG(*after <= *before + 5, *before, " open before 100 waits, ", *after, " after");
}

// A kept wait drops what its watch queued between waits (here the
// consumer's own drain, which writes the database and its log): an idle wait
// after the drain looks once, at its start, and sleeps until its limit. One
// that woke for what was queued would look again at once, and then at each
// settling look.
TALLY_CHECK(a_kept_wait_drops_what_was_queued_before_it) {
  WaitFixture f;
  spool_with_history(f);
  spool::PendingWait kept = REQUIRE_OK(spool::PendingWait::open(kAgent, f.root));
  send(f.root, "one");
  ASSERT_EQ(REQUIRE_OK(kept.wait(kLong)), WaitOutcome::kPending);
  ASSERT_EQ(REQUIRE_OK(spool::drain_all(kAgent, f.root)).size(), 1u);
  std::size_t looks = 0;
  Observing obs([&](Step at) { looks += at == Step::kArmed; });
  ASSERT_EQ(REQUIRE_OK(kept.wait(std::chrono::milliseconds(500))), WaitOutcome::kTimedOut);
  ASSERT_EQ_MSG(looks, 1u, "the idle kept wait looked ", looks,
                " times: it woke for what its watch had queued before it began");
}

}  // namespace

int main() {
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(a_kept_wait_drops_what_was_queued_before_it),
      TALLY_ENTRY(a_kept_wait_serves_a_consumer_loop),
      TALLY_ENTRY(a_message_sent_at_any_step_ends_the_wait),
      TALLY_ENTRY(a_message_sent_during_the_sleep_wakes_the_wait),
#ifndef _WIN32
      TALLY_ENTRY(a_removal_racing_the_wait_never_has_to_be_repeated),
#endif
      TALLY_ENTRY(a_spool_directory_deleted_and_created_again),
      TALLY_ENTRY(a_spool_directory_made_while_the_wait_arms),
      TALLY_ENTRY(a_spool_directory_replaced_under_the_watch_is_watched_anew),
      TALLY_ENTRY(a_spool_directory_that_does_not_exist_yet),
      TALLY_ENTRY(a_wait_reads_a_spool_as_it_stands_and_changes_nothing),
      TALLY_ENTRY(an_idle_wait_sleeps_until_its_limit_in_one_piece),
      TALLY_ENTRY(changes_that_bring_no_message_never_end_the_wait_pending),
      TALLY_ENTRY(many_waiters_in_threads_and_processes),
      TALLY_ENTRY(refused_waits),
      TALLY_ENTRY(removing_the_spool_directory_during_waits),
      TALLY_ENTRY(the_time_limit),
      TALLY_ENTRY(the_wait_polls_where_change_notification_fails),
      TALLY_ENTRY(waits_leave_no_descriptor_open),
  };
  return tally::main_with(kEntries);
}
