// The home tree: where the shared files lie, composed from QEL_HOME.
#include "example.h"
#include "vesh/common/error.h"
#include "vesh/common/veshery.h"
#include "vesh/platform/platform.h"

namespace fs = std::filesystem;
namespace veshery = vesh::common::veshery;
using example::expect;

int main() {
  example::Scratch scratch;
  const fs::path home = scratch.path() / "home";
  // Every call reads QEL_HOME afresh; set it through the platform layer, which
  // serialises the process environment.
  vesh::platform::env_set("QEL_HOME", vesh::platform::path_to_utf8(home));

  expect(veshery::qel_home() == home, "QEL_HOME is the home, verbatim");
  expect(fs::is_directory(home), "the home is created on first need");
  expect(veshery::bin_dir() == home / "bin", "bin directory");
  expect(veshery::veshery_dir() == home / "veshery", "veshery directory");

  // An agent's directory and its files: paths only. The agent directory
  // itself is never created by these calls.
  const fs::path alpha = veshery::vesh_dir("alpha");
  expect(alpha == home / "veshery" / "alpha", "agent directory");
  expect(veshery::info_path("alpha") == alpha / "info.json", "info record");
  expect(veshery::ready_path("alpha") == alpha / "ready", "ready marker");
  expect(!fs::exists(alpha), "the agent directory is not created");
  // The psyche companion of a live agent has an identifier of its own.
  expect(veshery::vesh_dir("alpha-psyche") == home / "veshery" / "alpha-psyche",
         "psyche directory");

  // An identifier that could leave the veshery directory is refused before
  // anything is resolved or created. These forms give a path, so the refusal
  // is thrown, carrying the error value; AgentId::make gives it as a value,
  // and the forms that take an AgentId never throw for it.
  try {
    (void)veshery::vesh_dir("../etc");
    expect(false, "a hostile identifier must throw");
  } catch (const vesh::common::FatalError& e) {
    expect(e.message() == "Invalid agent identifier", "the fixed message");
    expect(e.error().has_value() && e.error()->kind == vesh::common::ErrorKind::kInvalidArgument,
           "the refusal as an error value");
    expect(e.cause() == "\"../etc\" is not a valid agent identifier", "the cause");
  }
  const vesh::common::Result<veshery::AgentId> refused = veshery::AgentId::make("../etc");
  expect(!refused && refused.error().kind == vesh::common::ErrorKind::kInvalidArgument,
         "AgentId::make gives the refusal as a value");
  const veshery::AgentId id = veshery::AgentId::make("alpha").value();
  expect(veshery::vesh_dir(id) == alpha, "the same path from an AgentId");

  // Without QEL_HOME (or with it empty) the platform default is used:
  // LOCALAPPDATA joined with "qel" where that is set, else USERPROFILE's
  // AppData\Local\qel; off Windows then XDG_DATA_HOME/qel, then
  // $HOME/.local/share/qel.
  vesh::platform::env_set("QEL_HOME", "");
  vesh::platform::env_set("LOCALAPPDATA", vesh::platform::path_to_utf8(scratch.path() / "local"));
  expect(veshery::platform_default() == scratch.path() / "local" / "qel", "platform default");
  std::cout << "home tree as described\n";
  return 0;
}
