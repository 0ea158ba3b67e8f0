// The commands of vesh-spool. Each reads its invocation, does its work
// through the library, builds its result once as data, and hands it to
// `out`, which prints it as text by default or as one JSON document. Every
// input is checked before anything is changed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vesh/common/json.h"
#include "cli.h"

namespace vesh_spool {

// What a command prints: lines of text, or members of one JSON document;
// and, on failure, one line naming what failed.
class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  bool json() const { return json_; }
  // A result: its text lines, or its JSON members (after those given so far).
  void text(const std::vector<std::string>& lines);
  void members(const vesh::common::Json& object);
  // Records the failure and gives its status, for `return out.fail(...)`.
  int fail(int status, std::string message);
  // Writes what was recorded to the standard output, the failure's line to
  // the standard error; gives the status to exit with.
  int finish(int status);

 private:
  bool json_;
  std::string text_;
  vesh::common::Json doc_ = vesh::common::Json::object();
  std::string error_;
};

// The handlers of the command table (cli.cpp), one per command: `root` is
// the spool root, checked to be a directory or nothing.
int cmd_list(const Invocation& inv, const std::filesystem::path& root, Output& out);
int cmd_peek(const Invocation& inv, const std::filesystem::path& root, Output& out);
int cmd_send(const Invocation& inv, const std::filesystem::path& root, Output& out);
int cmd_drain(const Invocation& inv, const std::filesystem::path& root, Output& out);
int cmd_prune(const Invocation& inv, const std::filesystem::path& root, Output& out);
int cmd_wait(const Invocation& inv, const std::filesystem::path& root, Output& out);
int cmd_check(const Invocation& inv, const std::filesystem::path& root, Output& out);
int cmd_show(const Invocation& inv, const std::filesystem::path& root, Output& out);

// Runs the command of `inv` with the spool root `root`: its handler, once
// the root is known to be usable.
int run_command(const Invocation& inv, const std::filesystem::path& root, Output& out);

// The root that --root names, else the default: the veshery directory of the
// home tree (QEL_HOME joined with "veshery" when QEL_HOME is set and not
// empty, else the platform's default home joined with "veshery"). Creates
// nothing. Throws common::FatalError when no home can be determined.
std::filesystem::path resolve_root(const Invocation& inv);

}  // namespace vesh_spool
