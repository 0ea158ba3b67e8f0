// Leftovers of processes killed midway: writer and reader processes (the
// handoff race's worker) work on one state file and are killed at once
// (SIGKILL, TerminateProcess) after a short, varying while, round after
// round, leaving temporaries and claims behind wherever a kill fell inside a
// call (each writer's first write removes those of the processes killed
// before it; without that, every round leaves one). Then the first
// write_atomic of this process into that directory must remove every one
// left, while the leftovers of a process still running stay.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tally/tally.h"
#include "vesh/common/wrapper_state.h"
#include "vesh/platform/platform.h"
#include "vesh/platform/thread.h"

#ifndef WRAPPER_STATE_RACE_WORKER
#error "WRAPPER_STATE_RACE_WORKER must name the worker executable"
#endif

#define TALLY_PREFIX "leftovers_after_kills::"
#define TALLY_SOURCE "tests\\leftovers_after_kills"

namespace {

namespace fs = std::filesystem;
namespace ws = vesh::common::wrapper_state;

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  vesh::platform::IoResult<std::vector<std::string>> names = vesh::platform::list_directory(dir);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (name.rfind("wrapper-state.json.tmp.", 0) == 0 || name.rfind("wrapper-state.json.claim.", 0) == 0)
      out.push_back(name);
  }
  return out;
}

void wait_for(const fs::path& file) {
  while (!vesh::platform::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TALLY_CHECK(the_first_write_removes_what_killed_processes_left) {
  vesh::platform::TempDir scratch = SCRATCH_DIR();
  const fs::path share = scratch.path() / "share", ctl = scratch.path() / "ctl";
  REQUIRE_OK(vesh::platform::create_directories(share));
  REQUIRE_OK(vesh::platform::create_directories(ctl));
  const fs::path target = share / "wrapper-state.json";
  const fs::path worker = WRAPPER_STATE_RACE_WORKER;
  auto text = [](const fs::path& p) { return vesh::platform::path_to_utf8(p); };
  const int rounds = vesh::platform::env_get("VESH_TEST_WINE").present() ? 10 : 150;
  for (int r = 0; r < rounds; ++r) {
    std::string n = std::to_string(r);
    std::vector<std::uint32_t> pids;
    pids.push_back(REQUIRE_OK(vesh::platform::spawn_process(
        worker, {"writer", text(target), "0", text(ctl / ("w" + n)), text(ctl / "never")},
        ctl / ("out-w" + n))));
    pids.push_back(REQUIRE_OK(vesh::platform::spawn_process(
        worker, {"reader", text(target), text(ctl / ("r" + n)), text(ctl / "never")},
        ctl / ("out-r" + n))));
    wait_for(ctl / ("w" + n));
    wait_for(ctl / ("r" + n));
    std::this_thread::sleep_for(std::chrono::microseconds(150 * (r % 20)));
    for (std::uint32_t pid : pids) (void)vesh::platform::kill_process(pid);
    for (std::uint32_t pid : pids) (void)vesh::platform::wait_process(pid);
  }
  // A leftover of a process that is running: this one's, of another thread.
  const std::string alive =
      "wrapper-state.json.tmp." + std::to_string(vesh::platform::process_id()) + "-" +
      std::to_string(vesh::platform::current_thread_id() + 1) + "-0123456789abcdef";
  REQUIRE_OK(vesh::platform::write_file(share / alive, "in use"));
  const std::size_t before = leftovers(share).size();
  REQUIRE_OK(ws::write_atomic(target, ws::WrapperHandoffState{"after", 1, 1}));
  const std::vector<std::string> after = leftovers(share);
  std::printf("%d rounds of killed writers and readers: %zu leftovers before this process's first "
              "write, %zu after (besides the running process's one)\n",
              rounds, before - 1, after.size() - (after.empty() ? 0 : 1));
  ASSERT_EQ_MSG(after, std::vector<std::string>{alive},
                "only the running process's leftover stays");
}

}  // namespace

int main() {
  static constexpr tally::TestEntry kEntries[] = {
      TALLY_ENTRY(the_first_write_removes_what_killed_processes_left),
  };
  return tally::main_with(kEntries);
}
