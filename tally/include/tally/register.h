// Checks that register themselves, for programs built on tally: TALLY_TEST
// at namespace scope adds a check to the program's list when the program
// starts (in definition order within a file), TALLY_TEST_F gives each run of
// a check a fresh fixture object, TALLY_TEST_CASES makes one check per value
// of a table. tally::main runs the list; the tally::tally_main library
// supplies a main that calls it. Part of tally/tally.h, which includes it.
//
//   TALLY_SUITE("ring") {                      // names the checks inside "ring::..."
//   TALLY_TEST(push_then_pop) { ... }
//   TALLY_TEST(full_ring_refuses, tally::should_fail("full")) { ... }
//   TALLY_TEST_F(RingFixture, wraps_around) { ring.push(1); ... }
//   TALLY_TEST_CASES(parses, kParseCases) { ASSERT_EQ(parse(param.text), param.value); }
//   }
#pragma once

#include "tally/tally.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tally {

// ---- What a definition can say about its check ------------------------------

// One trait of a check, given after its name: TALLY_TEST(name, tally::should_fail()).
struct Trait {
  enum class Kind : std::uint8_t { kShouldFail, kIgnore, kTimeout, kType };
  Kind kind;
  std::string_view text = {};  // the expected message, the reason
  double seconds = 0;
  TestType type = TestType::kUnitTest;
};

// The check passes by failing (a failed assertion or expectation, or an
// exception that escapes); with a text, only when the failure's message (or
// the exception's) contains it.
constexpr Trait should_fail() { return Trait{Trait::Kind::kShouldFail}; }
constexpr Trait should_fail(std::string_view expected) {
  return Trait{Trait::Kind::kShouldFail, expected};
}
// The check is ignored unless asked for (--include-ignored, --ignored); the
// reports show the reason.
constexpr Trait ignore(std::string_view reason = {}) { return Trait{Trait::Kind::kIgnore, reason}; }
// The check's own time limit (as --timeout, for this check).
constexpr Trait timeout(double seconds) { return Trait{Trait::Kind::kTimeout, {}, seconds}; }
// The kind of check, for the time limits of --report-time and --ensure-time.
constexpr Trait kind(TestType type) { return Trait{Trait::Kind::kType, {}, 0, type}; }

// ---- The program's list ------------------------------------------------------

// The self-registered checks, in the order they registered.
std::span<const TestEntry* const> registered_checks();

// Runs the self-registered checks under the process's command line (as UTF-8,
// whatever argv holds) with the defaults of programs built on tally, and
// gives the exit status: 0 when every selected check passed, else 101. The
// junit report's suite is named after the program's file, or `suite_name`.
int main(int argc, char** argv);
int main(int argc, char** argv, std::string_view suite_name);

namespace detail {

// Where a definition stands and what it says.
struct Definition {
  std::string_view suite;
  std::string_view name;
  const char* file;
  std::uint32_t line;
  std::uint32_t column;
};

// Adds one check to the program's list: its full name is the suite's, "::"
// and the name (the name alone without a suite), then `case_name` after a
// "/" when there is one.
void add_check(const Definition& where, std::string_view case_name,
               std::initializer_list<Trait> traits, TestFn fn, TestFnWith fn_with,
               const void* context);

// Made at namespace scope by TALLY_TEST and TALLY_TEST_F: registers the check
// when the program starts.
struct Registrar {
  template <class... Traits>
  Registrar(const Definition& where, TestFn fn, Traits... traits) {
    add_check(where, {}, {traits...}, fn, nullptr, nullptr);
  }
};

// A fixture's set-up and tear-down members, under either of the usual names.
template <class F>
void set_up(F& f) {
  if constexpr (requires { f.set_up(); }) f.set_up();
  else if constexpr (requires { f.SetUp(); }) f.SetUp();
}
template <class F>
void tear_down(F& f) {
  if constexpr (requires { f.tear_down(); }) f.tear_down();
  else if constexpr (requires { f.TearDown(); }) f.TearDown();
}
// A failure of a tear-down while the body's own failure is in flight: it is
// recorded beside the body's, which stays what ended the check.
void tear_down_failed_too();

// One run of a fixture's check: a fresh object, its set-up, the body, and
// its tear-down, which runs also when the body fails or throws.
template <class Check>
std::optional<std::string> run_fixture() {
  Check check;
  set_up(check);
  std::exception_ptr failed;
  try {
    check.tally_body_();
  } catch (...) {
    failed = std::current_exception();
  }
  if (!failed) {
    tear_down(check);
    return std::nullopt;
  }
  try {
    tear_down(check);
  } catch (...) {
    tear_down_failed_too();
  }
  std::rethrow_exception(failed);
}

// The value type of a table of cases.
template <class Table>
using CaseOf = std::remove_cvref_t<std::ranges::range_value_t<Table>>;

// A case's name: the member `name` of its value when it has one, else its
// index.
template <class T>
std::string case_name(const T& value, std::size_t index) {
  if constexpr (requires { std::string_view(value.name); }) {
    return std::string(std::string_view(value.name));
  } else {
    (void)value;
    return std::to_string(index);
  }
}

// Made at namespace scope by TALLY_TEST_CASES: keeps a copy of each value of
// the table and registers one check per value, in the table's order.
template <class T>
class CaseRegistrar {
 public:
  using Body = void (*)(const T&);
  template <class Table, class... Traits>
  CaseRegistrar(const Definition& where, const Table& table, Body body, Traits... traits)
      : body_(body) {
    for (const auto& value : table) values_.push_back(std::make_unique<Case>(Case{value, this}));
    for (std::size_t i = 0; i < values_.size(); ++i) {
      add_check(where, case_name(values_[i]->value, i), {traits...}, nullptr, &run,
                values_[i].get());
    }
  }

 private:
  struct Case {
    T value;
    const CaseRegistrar* owner;
  };
  static std::optional<std::string> run(const void* context) {
    const Case* c = static_cast<const Case*>(context);
    c->owner->body_(c->value);
    return std::nullopt;
  }
  Body body_;
  std::vector<std::unique_ptr<Case>> values_;
};

}  // namespace detail
}  // namespace tally

// The suite of the checks in a block: TALLY_SUITE("ring") { TALLY_TEST(push) ... }
// names them "ring::push". The block is a namespace of its own (what else it
// defines is named through it only from outside); a block inside another
// names its checks by the inner suite alone.
namespace tally_suite_ns_ {
[[maybe_unused]] static constexpr std::string_view tally_suite_name{};
}  // namespace tally_suite_ns_
#define TALLY_SUITE_BLOCK_(block, text)                                     \
  namespace block {                                                         \
  namespace tally_suite_ns_ {                                               \
  [[maybe_unused]] static constexpr std::string_view tally_suite_name{text}; \
  }                                                                         \
  }                                                                         \
  namespace block
#define TALLY_SUITE(text) TALLY_SUITE_BLOCK_(TALLY_CONCAT_(tally_suite_, __LINE__), text)

#define TALLY_DEFINITION_(name, macro)                                                \
  ::tally::detail::Definition {                                                       \
    tally_suite_ns_::tally_suite_name, #name, __FILE__, __LINE__,                     \
        static_cast<std::uint32_t>(sizeof(macro "("))                                  \
  }

// A check that registers itself, defined at namespace scope at the start of a
// line; its body returns nothing. Traits (tally::should_fail, tally::ignore,
// tally::timeout, tally::kind) may follow the name.
#define TALLY_TEST(name, ...)                                                             \
  static void name();                                                                     \
  [[maybe_unused]] static const ::tally::detail::Registrar name##_registered_{            \
      TALLY_DEFINITION_(name, "TALLY_TEST"), &::tally::check_fn<&name> __VA_OPT__(, )     \
                                                 __VA_ARGS__};                            \
  static void name()

// A check with a fixture: each run gets a fresh object of a class derived
// from `fixture` (constructor, then set_up() or SetUp() when it has one), the
// body runs as a member of it (the fixture's members in scope), and the
// tear-down (tear_down() or TearDown(), then the destructor) follows, also
// when the body fails or throws. A failure in the tear-down fails the check.
#define TALLY_TEST_F(fixture, name, ...)                                                   \
  struct name##_check_ final : fixture {                                                   \
    void tally_body_();                                                                    \
  };                                                                                       \
  [[maybe_unused]] static const ::tally::detail::Registrar name##_registered_{             \
      TALLY_DEFINITION_(name, "TALLY_TEST_F"),                                             \
      &::tally::detail::run_fixture<name##_check_> __VA_OPT__(, ) __VA_ARGS__};            \
  void name##_check_::tally_body_()

// One check per value of `table` (any range; its values are copied when the
// program starts), named NAME/INDEX, or NAME/CASE when the values have a
// member `name`. The body sees the value as `param`. A table with a comma at
// its top level goes in parentheses.
#define TALLY_TEST_CASES(name, table, ...)                                                 \
  static void name(const ::tally::detail::CaseOf<decltype(table)>& param);                 \
  [[maybe_unused]] static const ::tally::detail::CaseRegistrar<                            \
      ::tally::detail::CaseOf<decltype(table)>>                                            \
      name##_registered_{TALLY_DEFINITION_(name, "TALLY_TEST_CASES"), table,                \
                         &name __VA_OPT__(, ) __VA_ARGS__};                                \
  static void name([[maybe_unused]] const ::tally::detail::CaseOf<decltype(table)>& param)
