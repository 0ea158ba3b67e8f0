// The commands of vesh-spool. Each reads its invocation, does its work
// through the library, and writes its result to `out`: text by default, or
// one JSON document. Every input is checked before anything is changed.
#pragma once

#include <filesystem>
#include <string>

#include "vesh/common/json.h"
#include "cli.h"

namespace vesh_spool {

// What a command prints: lines of text, or members of one JSON document;
// and, on failure, one line naming what failed.
class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  bool json() const { return json_; }
  void line(std::string_view text) {
    text_ += text;
    text_ += '\n';
  }
  vesh::common::Json& doc() { return doc_; }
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

// Runs the command of `inv` with the spool root `root`.
int run_command(const Invocation& inv, const std::filesystem::path& root, Output& out);

// The root that --root names, else the default: the veshery directory of the
// home tree (QEL_HOME joined with "veshery" when QEL_HOME is set and not
// empty, else the platform's default home joined with "veshery"). Creates
// nothing. Throws common::FatalError when no home can be determined.
std::filesystem::path resolve_root(const Invocation& inv);

}  // namespace vesh_spool
