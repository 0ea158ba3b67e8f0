// The client of the terminal multiplexer "tessel.exe", an outside program
// expected in the home tree's bin directory, and the exact frame in which a
// message from one agent is shown to another. Keeps nothing between calls;
// a client holds only the executable's path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vesh/common/error.h"

namespace vesh::common::tessel {

namespace fs = std::filesystem;

inline constexpr std::string_view EXECUTABLE_NAME = "tessel.exe";

class TesselClient {
 public:
  // A client for the bin directory's "tessel.exe" when anything (a file or a
  // directory) exists there; it is neither started nor inspected, and no
  // other place is searched. Else kNotFound, "tessel.exe not found at " and
  // the full path. Creates the home and bin directories when missing, with
  // the home tree's FatalError when that fails.
  static Result<TesselClient> create();

  // The full path of the executable found at creation; not watched after.
  const fs::path& executable() const { return executable_; }

 private:
  explicit TesselClient(fs::path executable) : executable_(std::move(executable)) {}
  fs::path executable_;
};

// "--- [INCOMING] message from " + sender + " ---\n" + body, byte for byte:
// neither part escaped, trimmed or checked, nothing after the body.
std::string frame_message(std::string_view sender, std::string_view body);

}  // namespace vesh::common::tessel
