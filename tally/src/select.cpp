// Selection of checks.
#include "select.h"

#include <algorithm>

#include "settings.h"

namespace tally::detail {
namespace {

bool has_wildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// For programs built on tally, a filter holding * or ? must match the whole name, and --exact is
// not consulted. Under another contract those characters are plain text, compared by equality or
// as a substring.
bool matches(std::string_view name, const std::string& filter, const Options& o) {
  if (o.contract == Contract::kProgram && has_wildcard(filter)) return glob_match(filter, name);
  return o.exact ? name == filter : name.find(filter) != std::string_view::npos;
}

bool any_match(std::string_view name, const std::vector<std::string>& filters, const Options& o) {
  return std::any_of(filters.begin(), filters.end(),
                     [&](const std::string& f) { return matches(name, f, o); });
}

// Unlike a filter, a pattern without a wildcard has to equal the whole name; a substring is not
// enough.
bool any_glob(std::string_view name, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_match(p, name); });
}

// Splits at each ':' that is not one of a "::".
std::vector<std::string> split_patterns(std::string_view text) {
  std::vector<std::string> out;
  std::string part;
  // "a::b:c" gives "a::b" and "c". Pairs are taken from the left, so in ":::" the first two stay
  // in the part and the third splits. Empty parts are dropped, so doubled-up or trailing
  // separators add no pattern.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ':' && i + 1 < text.size() && text[i + 1] == ':') {
      part += "::";
      ++i;
    } else if (text[i] == ':') {
      if (!part.empty()) out.push_back(part);
      part.clear();
    } else {
      part += text[i];
    }
  }
  if (!part.empty()) out.push_back(part);
  return out;
}

std::string bad_shard_variable(const char* name, const vesh::platform::EnvValue& v) {
  return std::string("environment variable ") + name +
         " should be a whole number, but it is " +
         (v.is_text() ? quote(v.text) : std::string("not valid text"));
}

// A variable's whole number into `n`; false when it holds none.
bool read_count(const vesh::platform::EnvValue& v, std::uint64_t& n) {
  // `n` is written only on success; a variable that is unset or not text counts as holding no
  // number.
  if (!v.is_text()) return false;
  auto read = read_decimal(v.text);
  if (!read) return false;
  n = *read;
  return true;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) {
  // Backtracking over the last '*' only: linear enough for names.
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      // The last '*' takes one more character and the rest of the pattern is tried again. With
      // "a*c" on "abcc", the 'c' first matches at position 2, but a character is left over, so the
      // retry from position 3 succeeds.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here, so what is left of the pattern may only be stars, each standing for
  // nothing.
  return p == pattern.size();
}

FilterPatterns parse_filter(std::string_view text) {
  // Only the first '-' divides: "a:b-c:d" selects a and b and leaves out c and d. With "-c" the
  // positive list is empty, which select() takes as no restriction.
  std::size_t dash = text.find('-');
  FilterPatterns out;
  out.positive = split_patterns(text.substr(0, dash));
  if (dash != std::string_view::npos) out.negative = split_patterns(text.substr(dash + 1));
  return out;
}

std::vector<const TestEntry*> select(std::span<const TestEntry* const> tests, const Options& o) {
  std::vector<const TestEntry*> out;
  for (const TestEntry* t : tests) {
    std::string_view name = t->desc.name;
    // An empty list restricts nothing; when both are given, a name has to pass both.
    bool wanted = (o.filters.empty() || any_match(name, o.filters, o)) &&
                  (o.patterns.empty() || any_glob(name, o.patterns));
    // Leaving out wins over selecting, whichever option named the check.
    bool skipped = any_match(name, o.skip, o) || any_glob(name, o.negative_patterns);
    if (!wanted || skipped) continue;
    // Without --ignored, ignored checks stay selected, so that the run can still report them as
    // ignored.
    if (o.ignored && !t->desc.ignore) continue;
    if (o.exclude_should_fail && t->desc.should_fail != ShouldFail::kNo) continue;
    out.push_back(t);
  }
  return out;
}

vesh::platform::Expected<std::optional<Shard>, std::string> shard_from_environment() {
  // Done before the shard variables are read, so the file appears even when they are unset or
  // refused. Appending nothing creates it and keeps any content it has.
  if (std::optional<std::string> status = vesh::platform::env_text(kShardStatusFileVar)) {
    std::error_code ec = vesh::platform::append_file(vesh::platform::path_from_utf8(*status), "");
    if (ec) {
      return vesh::platform::unexpected(std::string("cannot create the file that ") +
                                        kShardStatusFileVar + " names, " + quote(*status) + ": " +
                                        ec.message());
    }
  }
  vesh::platform::EnvValue total = vesh::platform::env_get(kTotalShardsVar);
  vesh::platform::EnvValue index = vesh::platform::env_get(kShardIndexVar);
  // An empty optional is success without sharding; the caller then keeps the whole selection.
  if (!total.present() && !index.present()) return std::optional<Shard>();
  if (total.present() != index.present()) {
    return vesh::platform::unexpected(std::string("environment variables ") + kTotalShardsVar +
                                      " and " + kShardIndexVar + " go together, but only " +
                                      (total.present() ? kTotalShardsVar : kShardIndexVar) +
                                      " is set");
  }
  Shard shard;
  // Zero is refused here because keep_shard() divides by the total.
  if (!read_count(total, shard.total) || shard.total == 0) {
    return vesh::platform::unexpected(bad_shard_variable(kTotalShardsVar, total));
  }
  if (!read_count(index, shard.index)) {
    return vesh::platform::unexpected(bad_shard_variable(kShardIndexVar, index));
  }
  // Remainders stop at total - 1, so a larger index would silently select nothing.
  if (shard.index >= shard.total) {
    return vesh::platform::unexpected(std::string("environment variable ") + kShardIndexVar +
                                      " should be below " + kTotalShardsVar + " (" +
                                      std::to_string(shard.total) + "), but it is " +
                                      std::to_string(shard.index));
  }
  return std::optional<Shard>(shard);
}

// Deals the checks out by position: of 7 checks, shard 1 of 3 keeps positions 1 and 4. The shuffle
// comes earlier, so shards cover each check exactly once only if all of them start from the same
// order.
void keep_shard(std::vector<const TestEntry*>& selected, const Shard& shard) {
  std::vector<const TestEntry*> kept;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (i % shard.total == shard.index) kept.push_back(selected[i]);
  }
  selected.swap(kept);
}

}  // namespace tally::detail
