// parse_vesh against a second, plainly written reading of the same rule, and
// the shape of what it gives: never a quote or a line feed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "vesh/plugin_session_start.h"

namespace {

// Scans the lines from the last one back and takes the first that qualifies.
std::optional<std::string> reference(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  const std::string prefix = "export VESH=\"";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->compare(0, prefix.size(), prefix) != 0) continue;
    std::size_t close = it->find('"', prefix.size());
    if (close == std::string::npos) continue;
    return it->substr(prefix.size(), close - prefix.size());
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> got = vesh::plugin_session_start::parse_vesh(text);
  FUZZ_CHECK(got == reference(text));
  if (got) {
    FUZZ_CHECK(got->find('"') == std::string::npos);
    FUZZ_CHECK(got->find('\n') == std::string::npos);
    FUZZ_CHECK(text.find("export VESH=\"" + *got + "\"") != std::string_view::npos);
  }
  return 0;
}
