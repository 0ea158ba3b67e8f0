// The handoff state: what one live wrapper leaves for its successor. The
// writer replaces the file whole; the reader consumes it, so each state is
// taken at most once, also with several writers and readers at once.
#include <fstream>

#include "example.h"
#include "vesh/common/veshery.h"
#include "vesh/common/wrapper_state.h"
#include "vesh/platform/platform.h"

namespace fs = std::filesystem;
namespace ws = vesh::common::wrapper_state;
using example::expect;

int main() {
  example::Scratch scratch;
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(scratch.path()));
  // The library takes the full path; the agent's directory is a natural home.
  const fs::path dir = vesh::common::veshery::vesh_dir("alpha");
  fs::create_directories(dir);
  const fs::path path = dir / "wrapper-state.json";

  const ws::WrapperHandoffState state{"abc-123", 7, 1714000000};
  expect(ws::write_atomic(path, state).has_value(), "write_atomic");
  vesh::platform::IoResult<std::string> text = vesh::platform::read_file(path);
  expect(text && *text == "{\n  \"session_uuid\": \"abc-123\",\n  \"gen\": 7,\n"
                 "  \"last_fresh_launch_epoch\": 1714000000\n}",
         "two-space indent, member order, no line break at the end");

  // A newer write replaces the pending state whole.
  const ws::WrapperHandoffState newer{"abc-123", 8, 1714000600};
  expect(ws::write_atomic(path, newer).has_value(), "write_atomic again");
  expect(ws::load_and_delete(path) == newer, "the reader gets the newest state");
  expect(!fs::exists(path), "and consumes it");
  expect(!ws::load_and_delete(path).has_value(), "a second load finds nothing");

  // A malformed file is consumed and reads as nothing; extra members are
  // ignored.
  std::ofstream(path) << R"({"gen": -1, "session_uuid": "x", "last_fresh_launch_epoch": 0})";
  expect(!ws::load_and_delete(path).has_value() && !fs::exists(path), "malformed: deleted");
  std::ofstream(path) << R"({"last_fresh_launch_epoch": -5, "gen": 1, "session_uuid": "x", "note": 1})";
  expect(ws::load_and_delete(path) == ws::WrapperHandoffState{"x", 1, -5}, "any order, extras");

  // What a writer stages under (each call appends a unique part).
  expect(ws::temp_path(path) == dir / "wrapper-state.json.tmp", "staging stem");
  std::cout << "handoff state as described\n";
  return 0;
}
