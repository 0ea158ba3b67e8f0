// A producer or consumer process of the spool stress test. Writes one line
// per event to its standard output, unbuffered, so that what it did before
// being killed is on record:
//   producer: "ok BODY" per enqueued message, "err CODE BODY" per refusal;
//   consumer: "begin" before each drain, "got BODY" per message handed out,
//             "end" after the drain's messages are written, "err CODE";
//   racer:    "ok" or "err CODE" for its one operation;
//   all:      "why CODE TEXT" after each refusal, with the error's own text.
//
//   spool_stress_worker producer ROOT INDEX COUNT DONE_FILE
//   spool_stress_worker consumer ROOT INDEX STOP_FILE DEADLINE_MS
//   spool_stress_worker racer ROOT KIND GO_FILE   (KIND: send, drain, count)
//
// handle-producer and handle-consumer take the producer's and consumer's
// arguments and do the same through one Spool each, kept for the whole run:
// the producer sends every fourth message alone and the rest in batches of
// three; the consumer's drains take turns with drain_messages of at most two.
//
// A racer waits until GO_FILE exists, so that all racers start together.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "vesh/common/spool.h"
#include "vesh/common/spool_handle.h"
#include "vesh/platform/platform.h"

namespace {

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;

constexpr std::string_view kAgent = "stress";

void say(const std::string& line) { (void)vesh::platform::write_stdout(line + "\n"); }

void say_why(const vesh::common::Error& e) {
  std::string line = "why ";
  line += std::to_string(e.code);
  line += ' ';
  line += e.message;
  if (e.cause) {
    line += " (";
    line += e.cause.message();
    line += ')';
  }
  say(line);
}

// The body of a drained text: everything after the sender's line.
std::string body_of(const std::string& text) {
  std::size_t nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// The lines of one enqueue's outcome for each body.
void report_sent(const vesh::common::Result<void>& r, const std::vector<std::string>& bodies) {
  for (const std::string& body : bodies) {
    std::string line = r ? std::string("ok ") : std::string("err ") + std::to_string(r.error().code) + " ";
    line += body;
    say(line);
  }
  if (!r) say_why(r.error());
}

int produce(const fs::path& root, int index, int count, const fs::path& done) {
  std::string sender = "p" + std::to_string(index);
  for (int i = 0; i < count; ++i) {
    std::string body = sender + "-m" + std::to_string(i);
    vesh::common::Result<void> r = i % 5 == 0
                                       ? spool::spool_message_deferred(kAgent, sender, body, root)
                                       : spool::spool_message(kAgent, sender, body, root);
    report_sent(r, {body});
  }
  (void)vesh::platform::write_file(done, "");
  return 0;
}

int produce_through_a_handle(const fs::path& root, int index, int count, const fs::path& done) {
  std::string sender = "h" + std::to_string(index);
  vesh::common::Result<spool::Spool> h = spool::Spool::open(kAgent, root);
  if (!h) {
    say_why(h.error());
    return 1;
  }
  for (int i = 0; i < count;) {
    std::vector<std::string> bodies;
    const int n = i % 4 == 0 ? 1 : std::min(3, count - i);
    for (int k = 0; k < n; ++k) bodies.push_back(sender + "-m" + std::to_string(i + k));
    std::vector<spool::Outgoing> batch;
    for (std::size_t k = 0; k < bodies.size(); ++k) batch.push_back({sender, bodies[k], (i + k) % 5 == 0});
    report_sent(n == 1 ? (i % 5 == 0 ? h->send_deferred(sender, bodies[0]) : h->send(sender, bodies[0]))
                       : h->send_batch(batch),
                bodies);
    i += n;
  }
  (void)vesh::platform::write_file(done, "");
  return 0;
}

// The drains of a consumer: the texts of round `round`'s drain, or its error.
using Drain = std::function<vesh::common::Result<std::vector<std::string>>(unsigned round)>;

Drain per_call_drains(const fs::path& root) {
  return [root](unsigned round) -> vesh::common::Result<std::vector<std::string>> {
    switch (round % 3) {
      case 0:
        return spool::drain_all(kAgent, root);
      case 1: {
        auto r = spool::drain_one(kAgent, root);
        if (!r) return vesh::platform::unexpected(r.error());
        return *r ? std::vector<std::string>{std::move(**r)} : std::vector<std::string>{};
      }
      default:
        return spool::drain_non_deferred(kAgent, root);
    }
  };
}

Drain handle_drains(spool::Spool& h) {
  return [&h](unsigned round) -> vesh::common::Result<std::vector<std::string>> {
    if (round % 2 == 0) return h.drain_all();
    auto r = h.drain_messages(2);
    if (!r) return vesh::platform::unexpected(r.error());
    std::vector<std::string> texts;
    for (const spool::Message& m : *r) texts.push_back(m.from_id + "\n" + m.body);
    return texts;
  };
}

int consume(const Drain& drain, int index, const fs::path& stop, std::int64_t deadline_ms) {
  std::int64_t end = vesh::platform::monotonic_now_ns() + deadline_ms * 1'000'000;
  for (unsigned round = static_cast<unsigned>(index);; ++round) {
    if (vesh::platform::exists(stop) || vesh::platform::monotonic_now_ns() > end) return 0;
    say("begin");
    std::vector<std::string> texts;
    std::optional<vesh::common::Error> error;
    auto r = drain(round);
    if (r) texts = std::move(*r); else error = r.error();
    for (const std::string& t : texts) say("got " + body_of(t));
    if (error) {
      say("err " + std::to_string(error->code));
      say_why(*error);
    }
    say("end");
  }
}

int race(const fs::path& root, const std::string& kind, const fs::path& go) {
  while (!vesh::platform::exists(go)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  vesh::common::Result<void> r;
  if (kind == "send") {
    r = spool::spool_message(kAgent, "racer", "raced", root);
  } else if (kind == "drain") {
    auto d = spool::drain_all(kAgent, root);
    if (!d) r = vesh::platform::unexpected(d.error());
  } else {
    auto c = spool::pending_count(kAgent, root);
    if (!c) r = vesh::platform::unexpected(c.error());
  }
  if (r) {
    say("ok");
  } else {
    say("err " + std::to_string(r.error().code));
    say_why(r.error());
  }
  return 0;
}

}  // namespace

int main() {
  std::vector<std::string> args = vesh::platform::process_arguments();
  if (args.size() == 6 && args[1] == "producer") {
    return produce(args[2], std::stoi(args[3]), std::stoi(args[4]), args[5]);
  }
  if (args.size() == 6 && args[1] == "consumer") {
    return consume(per_call_drains(args[2]), std::stoi(args[3]), args[4], std::stoll(args[5]));
  }
  if (args.size() == 6 && args[1] == "handle-producer") {
    return produce_through_a_handle(args[2], std::stoi(args[3]), std::stoi(args[4]), args[5]);
  }
  if (args.size() == 6 && args[1] == "handle-consumer") {
    vesh::common::Result<spool::Spool> h = spool::Spool::open(kAgent, args[2]);
    if (!h) {
      say_why(h.error());
      return 1;
    }
    return consume(handle_drains(*h), std::stoi(args[3]), args[4], std::stoll(args[5]));
  }
  if (args.size() == 5 && args[1] == "racer") return race(args[2], args[3], args[4]);
  (void)vesh::platform::write_stderr(
      "usage: spool_stress_worker producer ROOT INDEX COUNT DONE_FILE\n"
      "       spool_stress_worker consumer ROOT INDEX STOP_FILE DEADLINE_MS\n"
      "       spool_stress_worker racer ROOT KIND GO_FILE\n");
  return 2;
}
