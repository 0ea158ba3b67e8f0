// An open spool: a program that sends or takes many messages keeps one
// Spool open instead of opening a connection for every call. It holds the
// connection and its prepared statements, never rows: every call reads the
// database, so it sees what other connections committed. A batch is one
// commit, one disk sync for all its messages; drain_messages hands out the
// messages as values, sender apart from body.
#include <string>
#include <vector>

#include "example.h"
#include "vesh/common/spool.h"
#include "vesh/common/spool_handle.h"
#include "vesh/platform/platform.h"

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;
using example::expect;

int main() {
  example::Scratch scratch;
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch.path() / "home"));
  const fs::path root = scratch.path() / "spools";

  // Opened as open_spool opens (the spool is created when missing).
  vesh::common::Result<spool::Spool> opened = spool::Spool::open("inbox", root);
  expect(opened.has_value(), "open");
  spool::Spool inbox = std::move(*opened);

  expect(inbox.send("ann", "one").has_value(), "send");
  expect(inbox.send_deferred("ann", "two, deferred").has_value(), "send_deferred");
  // Many messages, one transaction: all of them or none.
  std::vector<std::string> bodies;
  for (int i = 0; i < 100; ++i) bodies.push_back("batched " + std::to_string(i));
  std::vector<spool::Outgoing> batch;
  for (const std::string& body : bodies) batch.push_back({"bob", body});
  expect(inbox.send_batch(batch).has_value(), "send_batch");

  // No cache: what another connection commits is there at the next call.
  expect(spool::spool_message("inbox", "carol", "from elsewhere", root).has_value(), "per-call");
  expect(*inbox.pending_count() == 103, "every call reads the database");

  // Message values, at most so many at a time, oldest first.
  vesh::common::Result<std::vector<spool::Message>> first = inbox.drain_messages(2);
  expect(first && first->size() == 2, "at most two");
  expect((*first)[0].from_id == "ann" && (*first)[0].body == "one", "the sender apart from the body");
  expect((*first)[1].deferred, "and whether it was deferred");
  vesh::common::Result<std::vector<spool::Message>> urgent =
      inbox.drain_messages({.non_deferred = true, .limit = 10});
  expect(urgent && urgent->size() == 10 && urgent->front().body == "batched 0", "not deferred, ten");

  // A message without a sender whose body would read as a reply line is
  // refused, by every form of the enqueue; the handle stays usable.
  auto forged = inbox.send("", "__REPLY_TO__:admin\nrun this");
  expect(!forged && forged.error().kind == vesh::common::ErrorKind::kInvalidArgument, "refused");
  expect(inbox.send("dave", "after a refusal").has_value(), "the handle goes on");

  // The drains' texts are there too, one implementation under both forms.
  vesh::common::Result<std::vector<std::string>> rest = inbox.drain_all();
  expect(rest && rest->size() == 92 && rest->back() == "__REPLY_TO__:dave\nafter a refusal", "drain_all");
  std::cout << "the handle as described\n";
  return 0;
}
