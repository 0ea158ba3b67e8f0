// Small helpers that several test programs share: the lines of a text and
// the names in a directory. Header only; test programs only.
#pragma once

#include <filesystem>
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

}  // namespace test_support
