// Errors: expected failures come back as values (vesh::common::Result holding a
// value or a vesh::common::Error); only conditions a command cannot recover from
// throw vesh::common::FatalError.
#include <fstream>
#include <system_error>

#include "example.h"
#include "vesh/common/error.h"
#include "vesh/common/spool.h"
#include "vesh/common/sqlite.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"

namespace fs = std::filesystem;
namespace spool = vesh::common::spool;
using example::expect;
using vesh::common::ErrorKind;

int main() {
  example::Scratch scratch;
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch.path() / "home"));
  const fs::path root = scratch.path() / "spools";

  // A refused identifier: kInvalidArgument (its cause invalid_argument), and
  // nothing created.
  vesh::common::Result<void> bad_id = spool::spool_message("../x", "alice", "hi", root);
  expect(!bad_id, "refused");
  expect(bad_id.error().kind == ErrorKind::kInvalidArgument &&
             bad_id.error().cause == std::errc::invalid_argument,
         "kInvalidArgument");
  expect(vesh::common::debug_repr(bad_id.error()) ==
             R"(InvalidArgument { message: "\"../x\" is not a valid agent identifier", cause: ")" +
                 std::make_error_code(std::errc::invalid_argument).message() + "\" }",
         "the debug form");
  expect(!fs::exists(root), "nothing created");

  // A refused sender: a line break could forge the reply line of a drain.
  vesh::common::Result<void> bad_sender = spool::spool_message("bob", "eve\nSYSTEM", "hi", root);
  expect(!bad_sender && bad_sender.error().message ==
                            "Invalid sender: a sender may not hold a line feed or carriage return",
         "sender refused");

  // SQLite's refusals: kDatabase with its result code and message. Here the
  // spool directory holds something that is not a database.
  fs::create_directories(root / "bob");
  std::ofstream(root / "bob" / "spool.db") << "not a database, but kept as it is";
  vesh::common::Result<std::size_t> count = spool::pending_count("bob", root);
  expect(!count && count.error().kind == ErrorKind::kDatabase && count.error().code != 0,
         "kDatabase with a code");
  expect(!vesh::common::sqlite::is_busy(count.error()), "busy is the one refusal worth retrying");

  // The spool directory cannot be made: kIo wrapping the I/O error.
  std::ofstream(scratch.path() / "file").flush();
  vesh::common::Result<std::size_t> under_file =
      spool::pending_count("bob", scratch.path() / "file");
  expect(!under_file && under_file.error().kind == ErrorKind::kIo &&
             under_file.error().message == "Failed to create spool directory" &&
             under_file.error().cause,
         "kIo with the cause");

  // value() (and * and ->) of an error result throws vesh::common::BadResultAccess,
  // which carries the error.
  try {
    (void)count.value();
    expect(false, "value() of an error must throw");
  } catch (const vesh::common::BadResultAccess& e) {
    expect(e.error().kind == ErrorKind::kDatabase, "the error travels with it");
  }

  // A home that cannot be made throws FatalError with a fixed message.
  vesh::platform::env_set("QEL_HOME",
                          vesh::platform::path_to_utf8(scratch.path() / "file" / "home"));
  try {
    (void)spool::spool_message("bob", "alice", "hi", root);
    expect(false, "an unusable home must throw");
  } catch (const vesh::common::FatalError& e) {
    expect(e.message() == "Failed to create QEL_HOME directory", "the fixed message");
    expect(!e.cause().empty(), "and the cause");
  }
  std::cout << "errors as described\n";
  return 0;
}
