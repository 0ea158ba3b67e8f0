// The program's list of self-registered checks, and tally::main.
#include <deque>
#include <set>

#include "tally/tally.h"
#include "tally_internal.h"

namespace tally {
namespace {

// One registered check with the texts its entry points into.
struct Registered {
  std::string name;
  std::string expected_message;
  std::string ignore_message;
  TestEntry entry{};
};

// Made on first use: registrars of every file add to it while the program
// starts, in whatever order the files' initialisers run. Never destroyed: a
// check that calls exit() runs the program's static destructors while the
// run still reads the entries.
struct Registry {
  std::deque<Registered> checks;  // stable addresses as it grows
  std::vector<const TestEntry*> entries;
};

Registry& registry() {
  static Registry& r = *new Registry;
  return r;
}

void apply(const Trait& trait, Registered& r) {
  TestDesc& d = r.entry.desc;
  switch (trait.kind) {
    case Trait::Kind::kShouldFail:
      r.expected_message = std::string(trait.text);
      d.should_fail = trait.text.empty() ? ShouldFail::kYes : ShouldFail::kYesWithMessage;
      d.expected_message = r.expected_message;
      break;
    case Trait::Kind::kIgnore:
      d.ignore = true;
      if (!trait.text.empty()) {
        r.ignore_message = std::string(trait.text);
        d.ignore_message = std::string_view(r.ignore_message);
      }
      break;
    case Trait::Kind::kTimeout: d.timeout_secs = trait.seconds; break;
    case Trait::Kind::kType: d.test_type = trait.type; break;
  }
}

}  // namespace

namespace detail {

void add_check(const Definition& where, std::string_view case_name,
               std::initializer_list<Trait> traits, TestFn fn, TestFnWith fn_with,
               const void* context) {
  Registry& reg = registry();
  Registered& r = reg.checks.emplace_back();
  if (!where.suite.empty()) r.name.append(where.suite).append("::");
  r.name.append(where.name);
  if (!case_name.empty()) r.name.append("/").append(case_name);
  TestDesc& d = r.entry.desc;
  d.name = r.name;
  d.source_file = where.file;
  d.start_line = d.end_line = where.line;
  d.start_col = where.column;
  d.end_col = where.column + static_cast<std::uint32_t>(where.name.size());
  for (const Trait& t : traits) apply(t, r);
  r.entry.fn = fn;
  r.entry.fn_with = fn_with;
  r.entry.context = context;
  reg.entries.push_back(&r.entry);
}

}  // namespace detail

std::span<const TestEntry* const> registered_checks() { return registry().entries; }

int main(int argc, char** argv) { return main(argc, argv, {}); }

int main(int, char**, std::string_view suite_name) {
  std::span<const TestEntry* const> tests = registered_checks();
  std::set<std::string_view> seen;
  for (const TestEntry* t : tests) {
    if (!seen.insert(t->desc.name).second) {
      (void)vesh::platform::write_stderr("error: check name given twice: " +
                                         std::string(t->desc.name) + "\n");
      return 101;
    }
  }
  return detail::run_tests_with(tests, vesh::platform::process_arguments(),
                                std::int64_t{detail::kSlowSeconds} * 1'000'000'000,
                                detail::Contract::kProgram, suite_name);
}

}  // namespace tally
