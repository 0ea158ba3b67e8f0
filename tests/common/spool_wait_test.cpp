// The spool's wait: a message sent at every step of a wait (before its
// first look, between a look and the sleep, between a wake and the next
// sleep, during the sleep), from the waiting thread, another thread and
// another process, wakes it; changes that bring no message never end it as
// pending; the time limit; a spool directory that does not exist yet, and
// one deleted and created again; many waiters in threads and processes.
//
// The steps are reached through the wait's step observer (test builds
// only), which runs the test's code on the waiting thread at each step.
// Nothing here judges elapsed time: a wait given 60 s that must end early
// only has to end pending, and the one limit that must run out is short.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vesh/common/spool.h"
#include "vesh/common/sqlite.h"
#include "vesh/platform/platform.h"
#include "common/spool_wait_steps.h"
#include "platform/process.h"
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

// The message arrives at one step of the wait, committed before the wait
// goes on: before its first look (just after the watch is armed), between
// a look and the sleep, and between a wake that brought nothing and the
// next sleep. The wait must end pending; before the message it must not.
TALLY_CHECK(a_message_sent_at_any_step_ends_the_wait) {
  struct Case {
    const char* step;
    Step at;
    bool after_a_wake;  // first wake the wait with a change that is no message
  };
  const Case cases[] = {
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
  spool::PendingWait waiting(kAgent, f.root);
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
  spool::PendingWait deferred_only(kAgent, f.root, true);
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
  REQUIRE_OK(vesh::platform::create_directories(f.root));
  REQUIRE_OK(vesh::platform::write_file(f.dir(), "not a directory"));
  vesh::common::Result<WaitOutcome> r =
      spool::wait_for_pending(kAgent, std::chrono::milliseconds(0), f.root);
  ASSERT_MSG(!r, "a spool directory that is a file must be refused");
  ASSERT_EQ(REQUIRE_OK(vesh::platform::read_file(f.dir())), "not a directory");
}

}  // namespace

int main() {
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(a_message_sent_at_any_step_ends_the_wait),
      TALLY_ENTRY(a_kept_wait_serves_a_consumer_loop),
      TALLY_ENTRY(a_message_sent_during_the_sleep_wakes_the_wait),
      TALLY_ENTRY(a_spool_directory_deleted_and_created_again),
      TALLY_ENTRY(a_spool_directory_made_while_the_wait_arms),
      TALLY_ENTRY(a_spool_directory_that_does_not_exist_yet),
      TALLY_ENTRY(an_idle_wait_sleeps_until_its_limit_in_one_piece),
      TALLY_ENTRY(changes_that_bring_no_message_never_end_the_wait_pending),
      TALLY_ENTRY(many_waiters_in_threads_and_processes),
      TALLY_ENTRY(refused_waits),
      TALLY_ENTRY(the_time_limit),
  };
  return tally::main_with(kEntries);
}
