// What removing leftovers costs the handoff writer: write_atomic, which
// lists its directory for leftovers (platform::remove_leftovers) at its
// first write there in a process, beside its floor, the same serialisation,
// durable write, rename and directory sync without any listing, and the
// listing alone (what every write would pay if it listed), all interleaved
// in one run (each round times one of each, in rotating order), in a
// directory that also holds a few other files as an agent directory does.
//
//   state_bench [ROUNDS] [DIR]   (default 300 rounds, in the system's
//                                 temporary directory)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "vesh/common/wrapper_state.h"
#include "vesh/platform/platform.h"

namespace {

namespace fs = std::filesystem;
namespace ws = vesh::common::wrapper_state;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double time_us(const std::function<void()>& f) {
  std::int64_t t0 = vesh::platform::monotonic_now_ns();
  f();
  return static_cast<double>(vesh::platform::monotonic_now_ns() - t0) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  fs::path base = argc > 2 ? fs::path(argv[2]) : vesh::platform::temp_dir();
  vesh::platform::TempDir scratch = vesh::platform::TempDir::create("vesh-state-bench-").value();
  (void)base;
  fs::path dir_a = scratch.path() / "a", dir_b = scratch.path() / "b";
  if (argc > 2) {
    dir_a = base / "vesh-state-bench-a";
    dir_b = base / "vesh-state-bench-b";
  }
  for (const fs::path& d : {dir_a, dir_b}) {
    (void)vesh::platform::create_directories(d);
    for (const char* name : {"info.json", "ready", ".has-messages", ".more-done", "agent.log"})
      (void)vesh::platform::write_file(d / name, "x");
  }
  const ws::WrapperHandoffState state{"session-0123456789abcdef", 7, 1714000000};
  const fs::path target_a = dir_a / "wrapper-state.json", target_b = dir_b / "wrapper-state.json";
  std::vector<double> with, floor, listing;
  std::function<void()> sides[] = {
      [&] { with.push_back(time_us([&] { (void)ws::write_atomic(target_a, state); })); },
      [&] {
        floor.push_back(time_us([&] {
          fs::path tmp = ws::temp_path(target_b);
          tmp += vesh::platform::path_from_utf8(std::string(".") +=
                                                vesh::platform::unique_name_part());
          (void)vesh::platform::write_file_durable(tmp, ws::to_json(state).value());
          (void)vesh::platform::rename_replace(tmp, target_b);
          (void)vesh::platform::sync_directory(dir_b);
        }));
      },
      [&] {
        listing.push_back(time_us([&] {
          (void)vesh::platform::remove_leftovers(
              dir_a, {"wrapper-state.json.tmp.", "wrapper-state.json.claim."});
        }));
      },
  };
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 3; ++i) sides[(r + i) % 3]();
  }
  double w = median(with), f = median(floor), l = median(listing);
  std::printf("%d rounds in %s\n", rounds,
              vesh::platform::path_to_utf8(dir_a.parent_path()).c_str());
  std::printf("write_atomic (with the listing):         median %9.1f us\n", w);
  std::printf("floor (write, rename, sync, no listing): median %9.1f us\n", f);
  std::printf("the listing alone:                       median %9.1f us\n", l);
  std::printf("ratio write_atomic / floor: %.3f; listing / floor: %.4f\n", f > 0 ? w / f : 0,
              f > 0 ? l / f : 0);
  if (argc > 2) {
    (void)vesh::platform::remove_tree(dir_a);
    (void)vesh::platform::remove_tree(dir_b);
  }
  return 0;
}
