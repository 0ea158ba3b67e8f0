// A writer or the reader of the handoff-state race test. Each signals that it
// runs by creating READY, works until STOP exists (or two minutes have passed,
// should its test be gone), and then writes what it did to its standard
// output, one line per event, times on the monotonic clock in nanoseconds
// (the clock is the system's, the same in every process):
//   writer: "W SEQ BEFORE AFTER" per state that write_atomic reported
//           written, "F SEQ BEFORE AFTER TEXT" per refusal; it writes at
//           least one state, whenever STOP appears;
//   reader: "L BEFORE AFTER -" per load that found nothing, "L BEFORE AFTER
//           WRITER SEQ" per state loaded, "L BEFORE AFTER ?" per state that
//           is not exactly what some writer writes; between loads it reads
//           the target raw and reports "T SIZE" per raw text that is not a
//           complete state of some writer, and at the end "R N ABSENT" (N
//           raw reads, ABSENT of them finding no file) and "S WRITER SEQ" per
//           distinct state seen raw.
//
//   wrapper_state_race_worker writer TARGET INDEX READY STOP
//   wrapper_state_race_worker reader TARGET READY STOP
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vesh/common/wrapper_state.h"
#include "vesh/platform/platform.h"
#include "wrapper_state_race.h"

namespace {

namespace fs = std::filesystem;
namespace ws = vesh::common::wrapper_state;
using race::expected_state;
using race::parse_uuid;

// A worker whose test has gone away stops by itself after this long.
constexpr std::int64_t kLifetimeNs = 120'000'000'000;
const std::int64_t kBorn = vesh::platform::monotonic_now_ns();

bool told_to_stop(const fs::path& stop) {
  return vesh::platform::exists(stop) || vesh::platform::monotonic_now_ns() - kBorn > kLifetimeNs;
}

std::string now() { return std::to_string(vesh::platform::monotonic_now_ns()); }

int write(const fs::path& target, int index, const fs::path& ready, const fs::path& stop) {
  std::mt19937 rng(std::random_device{}());
  std::string log;
  (void)vesh::platform::write_file(ready, "");
  std::uint32_t seq = 0;
  do {
    ++seq;
    std::string before = now();
    vesh::common::Result<void> r = ws::write_atomic(target, expected_state(index, seq));
    std::string after = now();
    for (const std::string& part : {std::string(r ? "W" : "F"), std::to_string(seq), before, after}) {
      log += part;
      log += ' ';
    }
    if (!r) log += r.error().message;
    log += '\n';
    // A short pause now and then, so that the reader also meets a lone
    // writer's states and not only the two writers overlapping.
    if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
  } while (!told_to_stop(stop));
  return vesh::platform::write_stdout(log) ? 1 : 0;
}

// "WRITER SEQ" for a state exactly as writer WRITER writes its state SEQ.
std::optional<std::string> identify(const ws::WrapperHandoffState& state) {
  std::optional<std::pair<int, std::uint32_t>> id = parse_uuid(state.session_uuid);
  if (!id || expected_state(id->first, id->second) != state) return std::nullopt;
  std::string out = std::to_string(id->first);
  out += ' ';
  out += std::to_string(id->second);
  return out;
}

int read(const fs::path& target, const fs::path& ready, const fs::path& stop) {
  std::string log;
  std::set<std::string> seen_raw;
  std::uint64_t raw_reads = 0, raw_absent = 0;
  (void)vesh::platform::write_file(ready, "");
  while (!told_to_stop(stop)) {
    std::string before = now();
    std::optional<ws::WrapperHandoffState> state = ws::load_and_delete(target);
    std::string after = now();
    for (const std::string& part : {std::string("L"), before, after}) {
      log += part;
      log += ' ';
    }
    if (!state) {
      log += "-";
    } else if (std::optional<std::string> id = identify(*state)) {
      log += *id;
    } else {
      log += "?";
    }
    log += "\n";

    ++raw_reads;
    vesh::platform::IoResult<std::string> raw = vesh::platform::read_file(target);
    if (!raw) {
      ++raw_absent;
      continue;
    }
    std::optional<ws::WrapperHandoffState> parsed = ws::parse(*raw);
    std::optional<std::string> id;
    if (parsed) id = identify(*parsed);
    if (id) {
      seen_raw.insert(*id);
    } else {
      log += "T ";
      log += std::to_string(raw->size());
      log += '\n';
    }
  }
  log += "R ";
  log += std::to_string(raw_reads);
  log += ' ';
  log += std::to_string(raw_absent);
  log += '\n';
  for (const std::string& id : seen_raw) {
    log += "S ";
    log += id;
    log += '\n';
  }
  return vesh::platform::write_stdout(log) ? 1 : 0;
}

}  // namespace

int main() {
  std::vector<std::string> args = vesh::platform::process_arguments();
  if (args.size() == 6 && args[1] == "writer") {
    return write(vesh::platform::path_from_utf8(args[2]), std::stoi(args[3]),
                 vesh::platform::path_from_utf8(args[4]), vesh::platform::path_from_utf8(args[5]));
  }
  if (args.size() == 5 && args[1] == "reader") {
    return read(vesh::platform::path_from_utf8(args[2]), vesh::platform::path_from_utf8(args[3]),
                vesh::platform::path_from_utf8(args[4]));
  }
  (void)vesh::platform::write_stderr(
      "usage: wrapper_state_race_worker writer TARGET INDEX READY STOP\n"
      "       wrapper_state_race_worker reader TARGET READY STOP\n");
  return 2;
}
