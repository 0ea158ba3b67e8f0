// The other process of the spool wait tests: a sender, or a waiter that
// says when it first went to sleep. One line on its standard output:
//
//   spool_wait_worker send ROOT AGENT BODY       "sent" or "error TEXT"
//   spool_wait_worker wait ROOT AGENT LIMIT_MS   "asleep" at its first sleep,
//                                                then "pending", "timed_out"
//                                                or "error TEXT"
//
// The home tree (for the has-messages marker) is the caller's QEL_HOME.
#include <chrono>
#include <string>
#include <vector>

#include "vesh/common/spool.h"
#include "vesh/platform/platform.h"
#include "common/spool_wait_steps.h"

namespace {

namespace spool = vesh::common::spool;

void say(const std::string& line) { (void)vesh::platform::write_stdout(line + "\n"); }

}  // namespace

int main() {
  std::vector<std::string> args = vesh::platform::process_arguments();
  if (args.size() != 5) {
    say("error usage: send ROOT AGENT BODY | wait ROOT AGENT LIMIT_MS");
    return 2;
  }
  const std::filesystem::path root = vesh::platform::path_from_utf8(args[2]);
  if (args[1] == "send") {
    vesh::common::Result<void> r = spool::spool_message(args[3], "worker", args[4], root);
    say(r ? std::string("sent") : "error " + r.error().message);
    return r ? 0 : 1;
  }
  if (args[1] == "wait") {
    bool told = false;
    spool::wait_steps::set_observer([&told](spool::wait_steps::Step step) {
      if (step == spool::wait_steps::Step::kLooked && !told) {
        told = true;
        say("asleep");
      }
    });
    vesh::common::Result<spool::WaitOutcome> r =
        spool::wait_for_pending(args[3], std::chrono::milliseconds(std::stoll(args[4])), root);
    spool::wait_steps::set_observer({});
    if (!r) {
      say("error " + r.error().message);
      return 1;
    }
    say(*r == spool::WaitOutcome::kPending ? "pending" : "timed_out");
    return 0;
  }
  say("error unknown command");
  return 2;
}
