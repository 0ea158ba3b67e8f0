// Small helpers that several test programs share: the lines of a text, the
// names in a directory, and the files below one with their contents. Header
// only; test programs only.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vesh/platform/platform.h"

namespace test_support {

// The lines of `text`, without their '\n'; a last line without one is kept.
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The lines of `text` that end in '\n': a last line without one (a line cut
// short by a kill) is left out.
inline std::vector<std::string> complete_lines_of(std::string_view text) {
  std::vector<std::string> out = lines_of(text);
  if (!text.empty() && text.back() != '\n') out.pop_back();
  return out;
}

// The names in `dir` itself, links not followed; none when it cannot be read.
inline std::set<std::string> names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out.insert(vesh::platform::path_to_utf8(it->path().filename()));
  }
  return out;
}

// Every file below `dir` with its content, by its path below `dir` ("a/b"),
// to tell that something changed no file. Not a log's index ("-shm"), which
// every reader of a spool writes.
inline std::map<std::string, std::string> files_below(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  vesh::platform::IoResult<std::vector<std::string>> listed = vesh::platform::list_directory(dir);
  if (!listed) return out;
  for (const std::string& n : *listed) {
    std::filesystem::path p = dir / vesh::platform::path_from_utf8(n);
    if (vesh::platform::is_directory(p)) {
      for (auto& [k, v] : files_below(p)) out[n + "/" + k] = v;
    } else if (!n.ends_with("-shm")) {
      vesh::platform::IoResult<std::string> text = vesh::platform::read_file(p);
      out[n] = text ? *text : "(unreadable)";
    }
  }
  return out;
}

}  // namespace test_support
