// Waiting for a message instead of polling. wait_for_pending is one wait:
// it arms a watch on the spool directory, looks, sleeps until a change, and
// closes the watch before it returns. PendingWait keeps the watch from one
// wait to the next, for a consumer that waits again and again.
#include <chrono>
#include <thread>

#include "example.h"
#include "vesh/common/spool.h"
#include "vesh/platform/platform.h"

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;
using example::expect;
using std::chrono::milliseconds;

int main() {
  example::Scratch scratch;
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch.path() / "home"));
  const fs::path root = scratch.path() / "spools";

  // A zero timeout is one look. A spool that does not exist yet holds
  // nothing and is not created by looking.
  auto none = spool::wait_for_pending("ann", milliseconds(0), root);
  expect(none && *none == spool::WaitOutcome::kTimedOut, "nothing pending");
  expect(!fs::exists(root / "ann"), "waiting creates nothing");

  // A consumer that waits, drains, and waits again: one PendingWait for all
  // of its waits. The sender here is a thread; another process is the same.
  spool::PendingWait waiting = spool::PendingWait::open("ann", root).value();
  std::thread sender([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(milliseconds(50));
      expect(spool::spool_message("ann", "bob", "message " + std::to_string(i), root).has_value(),
             "enqueue");
    }
  });
  int received = 0;
  while (received < 3) {
    auto woke = waiting.wait(milliseconds(10'000));
    expect(woke.has_value(), "the wait gives no error");
    if (*woke == spool::WaitOutcome::kTimedOut) break;
    auto texts = spool::drain_all("ann", root);
    expect(texts.has_value(), "drain");
    received += static_cast<int>(texts->size());
  }
  sender.join();
  expect(received == 3, "every message woke the consumer or was drained with another");

  // Waiting for a message that is not deferred lets deferred ones wait.
  expect(spool::spool_message_deferred("ann", "bob", "later", root).has_value(), "deferred");
  auto urgent = spool::wait_for_pending_non_deferred("ann", milliseconds(0), root);
  expect(urgent && *urgent == spool::WaitOutcome::kTimedOut, "a deferred message does not count");
  auto any = spool::wait_for_pending("ann", milliseconds(0), root);
  expect(any && *any == spool::WaitOutcome::kPending, "for the other wait it does");
  std::cout << "waited as described\n";
  return 0;
}
