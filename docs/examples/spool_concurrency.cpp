// Several writers and readers on one spool at once. Threads here; processes
// do the same, since each call opens a connection of its own and SQLite's
// file locks order them. A call refused as busy (another connection held
// the lock for the whole busy timeout of 5 s) changed nothing and may simply
// be made again.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "example.h"
#include "vesh/common/spool.h"
#include "vesh/common/sqlite.h"
#include "vesh/platform/platform.h"

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;
using example::expect;

// Makes `call` again while it is refused as busy; the first other outcome.
template <class Call>
auto retry_busy(Call call) {
  for (;;) {
    auto result = call();
    if (result || !vesh::common::sqlite::is_busy(result.error())) return result;
  }
}

int main() {
  example::Scratch scratch;
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch.path() / "home"));
  const fs::path root = scratch.path() / "spools";
  constexpr int kWriters = 3, kEach = 20;

  std::atomic<bool> failed{false};
  std::atomic<int> writers_left{kWriters};
  std::vector<std::string> taken[2];
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = std::to_string(w) + "/" + std::to_string(i);
        auto sent = retry_busy([&] { return spool::spool_message("inbox", "w", body, root); });
        if (!sent) failed = true;
      }
      --writers_left;
    });
  }
  // Two readers drain while the writers write: one a message at a time, one
  // everything at once. No message reaches both.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      for (bool last = false; !last;) {
        last = writers_left == 0;  // one more round after the writers end
        if (r == 0) {
          auto one = retry_busy([&] { return spool::drain_one("inbox", root); });
          if (!one) failed = true;
          else if (*one) taken[r].push_back(**one);
        } else {
          auto all = retry_busy([&] { return spool::drain_all("inbox", root); });
          if (!all) failed = true;
          else taken[r].insert(taken[r].end(), all->begin(), all->end());
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  expect(!failed, "no call failed but for busy refusals");

  // The last rounds began after every writer had ended, yet drain_one takes
  // one message a round: take what it left.
  auto rest = spool::drain_all("inbox", root);
  expect(rest.has_value(), "final drain");
  std::multiset<std::string> seen(rest->begin(), rest->end());
  for (const auto& texts : taken) seen.insert(texts.begin(), texts.end());
  expect(seen.size() == kWriters * kEach, "every message handed out");
  expect(std::set<std::string>(seen.begin(), seen.end()).size() == seen.size(),
         "no message handed out twice");
  std::cout << "drain_one took " << taken[0].size() << ", drain_all " << taken[1].size()
            << ", the final drain " << rest->size() << "\n";
  return 0;
}
