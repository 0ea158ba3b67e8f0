// How soon a consumer in another process learns of a message, and what it
// costs to wait with nothing arriving: the library's wait against polling
// consumers at 10 ms and at 100 ms, all interleaved in one run.
//
// Latency: this process enqueues into one consumer's spool at a time, in
// rotating order, and takes the monotonic clock (shared by all processes)
// when spool_message returns; the consumer takes it when it learns of the
// message (the wait returns, or a poll's count is not zero), then drains
// and reports. The latency is the difference; it can be slightly negative,
// since the wait may wake once the commit's connection is closed, while
// the enqueue is still writing the has-messages marker.
//
// Idle: the three consumers wait at the same time, for the same seconds,
// on spools where nothing arrives; each reports the processor time (user
// and system) it spent.
//
//   wait_bench [MESSAGES [IDLE_SECONDS]]    (default 1000 messages per
//                                            consumer, 10 s idle)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "vesh/common/spool.h"
#include "vesh/platform/platform.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;

void fail(const std::string& what) {
  std::fprintf(stderr, "wait_bench: %s\n", what.c_str());
  std::exit(1);
}

void say(const std::string& line) { (void)vesh::platform::write_stdout(line + "\n"); }

double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Learns of a message by waiting (interval 0: with the wait it keeps, -1:
// one wait_for_pending per message) or by polling every `interval_ms`;
// gives the monotonic time at which it learned.
std::int64_t learn(spool::PendingWait& kept, const std::string& agent, const fs::path& root,
                   int interval_ms) {
  if (interval_ms <= 0) {
    vesh::common::Result<spool::WaitOutcome> r =
        interval_ms == 0 ? kept.wait(std::chrono::milliseconds(120'000))
                         : spool::wait_for_pending(agent, std::chrono::milliseconds(120'000), root);
    if (!r || *r != spool::WaitOutcome::kPending) fail("a wait did not end pending");
    return vesh::platform::monotonic_now_ns();
  }
  for (;;) {
    vesh::common::Result<std::size_t> n = spool::pending_count(agent, root);
    if (!n) fail(n.error().message);
    if (*n > 0) return vesh::platform::monotonic_now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
}

int consumer(const fs::path& root, const std::string& agent, int interval_ms, int count) {
  spool::PendingWait kept(agent, root);
  for (int i = 0; i < count; ++i) {
    std::int64_t t1 = learn(kept, agent, root, interval_ms);
    if (!spool::drain_all(agent, root)) fail("a drain failed");
    std::string line = "got ";
    line += std::to_string(t1);
    say(line);
  }
  return 0;
}

int idle(const fs::path& root, const std::string& agent, int interval_ms, int seconds) {
  const double c0 = cpu_ms();
  const std::int64_t deadline =
      vesh::platform::monotonic_now_ns() + std::int64_t{seconds} * 1'000'000'000;
  if (interval_ms <= 0) {
    vesh::common::Result<spool::WaitOutcome> r =
        spool::wait_for_pending(agent, std::chrono::seconds(seconds), root);
    if (!r || *r != spool::WaitOutcome::kTimedOut) fail("an idle wait did not time out");
  } else {
    while (vesh::platform::monotonic_now_ns() < deadline) {
      if (!spool::pending_count(agent, root)) fail("an idle poll failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
  }
  std::string line = "cpu_ms ";
  line += std::to_string(cpu_ms() - c0);
  say(line);
  return 0;
}

struct Consumer {
  const char* name = "";
  std::string agent;
  int interval_ms = 0;
  std::uint32_t pid = 0;
  fs::path out;
  std::vector<double> latencies_ms;
  std::size_t seen = 0;
};

// The lines the consumer has written so far.
std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  vesh::platform::IoResult<std::string> text = vesh::platform::read_file(file);
  if (!text) return out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text->substr(start, nl - start));
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
  std::vector<std::string> args = vesh::platform::process_arguments();
  if (args.size() == 6 && (args[1] == "consumer" || args[1] == "idle")) {
    const fs::path root = vesh::platform::path_from_utf8(args[2]);
    const int interval = std::atoi(args[4].c_str());
    const int n = std::atoi(args[5].c_str());
    return args[1] == "consumer" ? consumer(root, args[3], interval, n) : idle(root, args[3], interval, n);
  }
  const int messages = args.size() > 1 ? std::atoi(args[1].c_str()) : 1000;
  const int idle_seconds = args.size() > 2 ? std::atoi(args[2].c_str()) : 10;
  if (messages < 1 || idle_seconds < 1) fail("usage: wait_bench [MESSAGES [IDLE_SECONDS]]");

  vesh::platform::IoResult<vesh::platform::TempDir> scratch =
      vesh::platform::TempDir::create("wait-bench-");
  if (!scratch) fail("no scratch directory");
  const fs::path root = scratch->path() / "veshery";
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch->path()));
  const std::string self = args[0];

  std::vector<Consumer> cs(4);
  cs[0].name = "wait (kept)";
  cs[0].agent = "waiter";
  cs[0].interval_ms = 0;
  cs[1].name = "poll 10 ms";
  cs[1].agent = "poll10";
  cs[1].interval_ms = 10;
  cs[2].name = "poll 100 ms";
  cs[2].agent = "poll100";
  cs[2].interval_ms = 100;
  cs[3].name = "wait (call)";
  cs[3].agent = "onecall";
  cs[3].interval_ms = -1;
  for (Consumer& c : cs) {
    // The spool exists before the consumer starts, as an agent's does.
    if (!spool::spool_message(c.agent, "bench", "warm-up", root) || !spool::drain_all(c.agent, root))
      fail("preparing a spool failed");
    c.out = scratch->path() / c.agent;
    c.out += ".out";
    vesh::platform::IoResult<std::uint32_t> pid =
        vesh::platform::spawn_process(self,
                                      {"consumer", vesh::platform::path_to_utf8(root), c.agent,
                                       std::to_string(c.interval_ms), std::to_string(messages)},
                                      c.out);
    if (!pid) fail("starting a consumer failed");
    c.pid = *pid;
  }
  std::printf("latency: %d messages to each consumer, rotating order\n", messages);
  std::fflush(stdout);
  for (int i = 0; i < messages; ++i) {
    for (std::size_t k = 0; k < cs.size(); ++k) {
      Consumer& c = cs[(static_cast<std::size_t>(i) + k) % cs.size()];
      // Past the poll's phase: a message arrives at any point of its interval.
      if (c.interval_ms > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % (c.interval_ms * 1000)));
      }
      std::string body = "m";
      body += std::to_string(i);
      if (!spool::spool_message(c.agent, "bench", body, root)) fail("an enqueue failed");
      const std::int64_t t0 = vesh::platform::monotonic_now_ns();
      std::vector<std::string> got;
      const std::int64_t give_up = t0 + 120'000'000'000;
      while ((got = lines(c.out)).size() <= c.seen) {
        if (vesh::platform::monotonic_now_ns() > give_up)
          fail(std::string(c.name) + " never reported");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      const std::int64_t t1 = std::stoll(got[c.seen].substr(4));
      c.seen = got.size();
      c.latencies_ms.push_back(static_cast<double>(t1 - t0) / 1e6);
    }
  }
  for (Consumer& c : cs) (void)vesh::platform::wait_process(c.pid);

  std::printf("\n%-12s %10s %10s %10s %10s\n", "consumer", "median ms", "p99 ms", "max ms", "negative");
  for (const Consumer& c : cs) {
    long negative = std::count_if(c.latencies_ms.begin(), c.latencies_ms.end(), [](double v) { return v < 0; });
    std::printf("%-12s %10.3f %10.3f %10.3f %10ld\n", c.name, percentile(c.latencies_ms, 0.5),
                percentile(c.latencies_ms, 0.99),
                *std::max_element(c.latencies_ms.begin(), c.latencies_ms.end()), negative);
  }
  const double wait_median = percentile(cs[0].latencies_ms, 0.5);
  for (std::size_t k = 1; k < cs.size(); ++k) {
    if (cs[k].interval_ms < 0) continue;
    std::printf("median of %s / median of wait: %.1f\n", cs[k].name,
                percentile(cs[k].latencies_ms, 0.5) / std::max(wait_median, 1e-3));
  }

  std::printf("\nidle: the waiting and polling consumers at once for %d s, nothing arriving\n",
              idle_seconds);
  std::fflush(stdout);
  cs.pop_back();  // one idle wait stands for both kinds: the same sleep
  for (Consumer& c : cs) {
    c.out = scratch->path() / c.agent;
    c.out += ".idle";
    vesh::platform::IoResult<std::uint32_t> pid =
        vesh::platform::spawn_process(self,
                                      {"idle", vesh::platform::path_to_utf8(root), c.agent,
                                       std::to_string(c.interval_ms), std::to_string(idle_seconds)},
                                      c.out);
    if (!pid) fail("starting an idle consumer failed");
    c.pid = *pid;
  }
  std::vector<double> cpu;
  for (Consumer& c : cs) {
    (void)vesh::platform::wait_process(c.pid);
    std::vector<std::string> got = lines(c.out);
    if (got.empty()) fail(std::string(c.name) + " reported nothing when idle");
    cpu.push_back(std::stod(got.back().substr(7)));
    std::printf("%-12s processor time %8.2f ms over %d s\n", c.name, cpu.back(), idle_seconds);
  }
  std::printf("processor time of poll 10 ms / wait: %.0f, of poll 100 ms / wait: %.0f\n",
              cpu[1] / std::max(cpu[0], 0.01), cpu[2] / std::max(cpu[0], 0.01));
  return 0;
}
