// tally: a small unit-test harness. A program hands it a table of named checks;
// it reads the command line, selects and schedules the checks (each on a
// worker thread of its own), captures what they print and reports the results.
//
// This header is what check code uses: the registry entry, the check and entry
// macros, the assertions and expectations, and the guards that undo a check's
// changes to the environment when it ends, passed or failed. A failed
// assertion leaves the check body by throwing a private type that the harness
// catches where the check's thread starts; guards are ordinary destructors and
// so still run. A failed expectation is recorded for the running check, which
// goes on and fails at its end.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#if __has_include(<source_location>)
#include <source_location>
#endif
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesh/platform/platform.h"
#include "vesh/platform/quote.h"

namespace tally {

// ---- Registry entries ----------------------------------------------------

enum class ShouldFail : std::uint8_t { kNo, kYes, kYesWithMessage };
enum class TestType : std::uint8_t { kUnitTest, kIntegrationTest, kDocTest };

// A check function: runs the body and gives nothing on success or the
// failure text.
using TestFn = std::optional<std::string> (*)();

struct TestDesc {
  std::string_view name = {};
  bool ignore = false;
  std::optional<std::string_view> ignore_message = std::nullopt;
  std::string_view source_file = {};
  std::uint32_t start_line = 0, start_col = 0, end_line = 0, end_col = 0;
  ShouldFail should_fail = ShouldFail::kNo;
  std::string_view expected_message = {};  // with kYesWithMessage
  bool compile_fail = false;
  bool no_run = false;
  TestType test_type = TestType::kUnitTest;
};

struct TestEntry {
  TestDesc desc;
  TestFn fn;
};

// Runs the registry under the process's command line and prints the report.
// Returns when every selected check passed; otherwise ends the process with
// status 101.
void test_main_static(std::span<const TestEntry* const> tests);

// The same, with the arguments (program path first) given and the exit status
// returned instead of ending the process.
int run_tests(std::span<const TestEntry* const> tests,
              const std::vector<std::string>& args);

// For test programs with a table of their own: sorts the entries by name,
// refuses a name given twice (status 101), then runs as test_main_static and
// gives the exit status.
int main_with(std::span<const TestEntry> entries);

// Whether the table is in ascending byte order of names with no name twice;
// `problem` receives the first offending name.
bool registry_is_sorted_and_unique(std::span<const TestEntry* const> tests,
                                   std::string* problem);

// ---- Status conversion ---------------------------------------------------

// 0 converts to success; any other code to the failure text.
std::optional<std::string> status_to_result(int code);

template <auto Body>
std::optional<std::string> check_fn() {
  if constexpr (std::is_void_v<decltype(Body())>) {
    Body();
    return status_to_result(0);
  } else {
    return status_to_result(static_cast<int>(Body()));
  }
}

// ---- Source positions ----------------------------------------------------

struct SourceLoc {
  const char* file;
  std::uint32_t line;
  std::uint32_t column;
};

#if defined(__cpp_lib_source_location)
#define TALLY_HERE (::tally::here(std::source_location::current()))
inline SourceLoc here(const std::source_location& l) {
  return {l.file_name(), static_cast<std::uint32_t>(l.line()),
          static_cast<std::uint32_t>(l.column())};
}
#else
// Compilers without std::source_location have the builtins it is made of.
#define TALLY_HERE                                                              \
  (::tally::SourceLoc{__builtin_FILE(), static_cast<std::uint32_t>(__builtin_LINE()), \
                      static_cast<std::uint32_t>(__builtin_COLUMN())})
#endif

// Declares and defines a check body. Write it at the start of a line, so that
// the column recorded for the name is the real one. The body returns nothing,
// or a status (an int or an enum: 0 passes); its return type is deduced.
#define TALLY_CHECK(name)                                               \
  auto name();                                                          \
  [[maybe_unused]] constexpr std::uint32_t name##_line_ = __LINE__;     \
  auto name()

// A registry entry for a check defined with TALLY_CHECK in this file. The
// file defines TALLY_PREFIX (the module path and "::tests::") and
// TALLY_SOURCE (its source path as the registry shows it).
#define TALLY_ENTRY(check)                                                     \
  ::tally::TestEntry {                                                        \
    ::tally::TestDesc{.name = TALLY_PREFIX #check,                             \
                      .source_file = TALLY_SOURCE,                            \
                      .start_line = check##_line_,                             \
                      .start_col = sizeof("TALLY_CHECK("),                    \
                      .end_line = check##_line_,                               \
                      .end_col = sizeof("TALLY_CHECK(") + sizeof(#check) - 1}, \
        &::tally::check_fn<&check>                                             \
  }

// The same for a check that is ignored, with the reason that the report shows
// ("ignored, <reason>"): TALLY_ENTRY_IGNORED(needs_network, "needs the network").
#define TALLY_ENTRY_IGNORED(check, reason)                                     \
  ::tally::TestEntry {                                                        \
    ::tally::TestDesc{.name = TALLY_PREFIX #check,                             \
                      .ignore = true,                                         \
                      .ignore_message = std::string_view(reason),             \
                      .source_file = TALLY_SOURCE,                            \
                      .start_line = check##_line_,                             \
                      .start_col = sizeof("TALLY_CHECK("),                    \
                      .end_line = check##_line_,                               \
                      .end_col = sizeof("TALLY_CHECK(") + sizeof(#check) - 1}, \
        &::tally::check_fn<&check>                                             \
  }

// ---- Debug forms ---------------------------------------------------------

// A text quoted as a literal: quotes, backslashes and control characters
// escaped ("\n", "\0", "\u{1b}"), everything else as it stands. The
// platform layer's routine, which the library quotes with too.
using vesh::platform::quote;

template <class T>
std::string debug(const T& value);

namespace detail {

template <class T>
concept HasDebugRepr = requires(const T& v) {
  { debug_repr(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
// The shortest text that reads back as the same value ("0.30000000000000004"
// beside "0.3"), of a double or (`single`) of a float.
std::string float_text(double value, bool single);
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

template <class T>
std::string debug(const T& value) {
  if constexpr (detail::HasDebugRepr<T>) {
    return debug_repr(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return quote(std::string_view(&value, 1));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::float_text(static_cast<double>(value), std::is_same_v<T, float>);
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return quote(std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return quote(vesh::platform::path_to_utf8(value));
  } else if constexpr (std::is_same_v<T, std::error_code>) {
    return "Io { code: " + std::to_string(value.value()) + ", category: " +
           value.category().name() + ", message: " + quote(value.message()) + " }";
  } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
    return "None";
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? "Some(" + debug(*value) + ")" : "None";
  } else if constexpr (std::ranges::range<T>) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      out += debug(item);
    }
    return out + "]";
  } else if constexpr (detail::Streamable<T>) {
    std::ostringstream os;
    os << value;
    return os.str();
  } else {
    return "<value>";
  }
}

// Joins the pieces of a message: texts as they stand, other values in the
// form an ostream gives them.
template <class... Args>
std::string cat(const Args&... args) {
  std::ostringstream os;
  (os << ... << args);
  return os.str();
}

// ---- Assertions ----------------------------------------------------------

// Ends the running check with `message`, reported at `where`.
[[noreturn]] void fail(std::string message, SourceLoc where);

namespace detail {

// A failed expectation: recorded for the running check, which goes on and
// fails at its end. Outside a check's own thread it fails at once, as fail().
void expectation_failed(std::string message, SourceLoc where);

// Both forms of a failed comparison: "assertion `left OP right` failed", the
// message after ": " when there is one, then the two values.
std::string compare_text(const char* op, const std::string& left, const std::string& right,
                         const std::string* message);
[[noreturn]] void fail_compare(const char* op, const std::string& left,
                               const std::string& right,
                               const std::string* message, SourceLoc where);

enum class Cmp : std::uint8_t { kEq, kNe, kLt, kLe, kGt, kGe };

constexpr const char* cmp_text(Cmp c) {
  switch (c) {
    case Cmp::kEq: return "==";
    case Cmp::kNe: return "!=";
    case Cmp::kLt: return "<";
    case Cmp::kLe: return "<=";
    case Cmp::kGt: return ">";
    case Cmp::kGe: return ">=";
  }
  return "?";
}

// Integers that std::cmp_equal and its kin take: a signed and an unsigned
// one compare by value, without the usual conversion (or its warning).
template <class T>
concept PlainInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
    !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <Cmp C, class A, class B>
constexpr bool holds(const A& a, const B& b) {
  if constexpr (PlainInteger<A> && PlainInteger<B>) {
    if constexpr (C == Cmp::kEq) return std::cmp_equal(a, b);
    if constexpr (C == Cmp::kNe) return std::cmp_not_equal(a, b);
    if constexpr (C == Cmp::kLt) return std::cmp_less(a, b);
    if constexpr (C == Cmp::kLe) return std::cmp_less_equal(a, b);
    if constexpr (C == Cmp::kGt) return std::cmp_greater(a, b);
    if constexpr (C == Cmp::kGe) return std::cmp_greater_equal(a, b);
  } else {
    if constexpr (C == Cmp::kEq) return a == b;
    if constexpr (C == Cmp::kNe) return !(a == b);
    if constexpr (C == Cmp::kLt) return a < b;
    if constexpr (C == Cmp::kLe) return a <= b;
    if constexpr (C == Cmp::kGt) return a > b;
    if constexpr (C == Cmp::kGe) return a >= b;
  }
}

// The comparison of an assertion (`fatal`) or an expectation.
template <Cmp C, class A, class B>
void compare(bool fatal, const A& a, const B& b, const std::string* message, SourceLoc where) {
  if (holds<C>(a, b)) return;
  if (fatal) fail_compare(cmp_text(C), debug(a), debug(b), message, where);
  expectation_failed(compare_text(cmp_text(C), debug(a), debug(b), message), where);
}

template <class A, class B>
void assert_eq(const A& a, const B& b, const std::string* message, SourceLoc where) {
  compare<Cmp::kEq>(true, a, b, message, where);
}

template <class A, class B>
void assert_ne(const A& a, const B& b, const std::string* message, SourceLoc where) {
  compare<Cmp::kNe>(true, a, b, message, where);
}

// |a - b| <= tolerance, for floating-point values; the values are shown with
// the digits that tell them apart.
void near_failed(bool fatal, double a, double b, double tolerance, SourceLoc where);
inline void compare_near(bool fatal, double a, double b, double tolerance, SourceLoc where) {
  double diff = a > b ? a - b : b - a;
  if (!(diff <= tolerance)) near_failed(fatal, a, b, tolerance, where);
}

inline void check_condition(bool fatal, bool holds, const char* text, SourceLoc where) {
  if (holds) return;
  if (fatal) fail(std::string("assertion failed: ") + text, where);
  expectation_failed(std::string("assertion failed: ") + text, where);
}

template <class R>
concept ResultLike = requires(R r) {
  r.has_value();
  r.error();
};

template <ResultLike R>
decltype(auto) require_ok(R&& result, const char* what, SourceLoc where) {
  if (!result.has_value()) {
    fail(std::string(what) + ": " + debug(result.error()), where);
  }
  using Value = decltype(std::forward<R>(result).value());
  if constexpr (std::is_void_v<Value>) {
    return;
  } else if constexpr (std::is_lvalue_reference_v<R>) {
    return std::forward<R>(result).value();
  } else {
    // A temporary result ends with the full expression (a range-for over
    // REQUIRE_OK(f()) included): hand out its value, not a reference into it.
    return std::remove_cvref_t<Value>(std::forward<R>(result).value());
  }
}

// A platform call that reports failure as an error code.
inline void require_ok(const std::error_code& ec, const char* what, SourceLoc where) {
  if (ec) fail(std::string(what) + ": " + debug(ec), where);
}

template <class T>
T require_some(std::optional<T>&& value, const char* what, SourceLoc where) {
  if (!value.has_value()) fail(what, where);
  return std::move(*value);
}

}  // namespace detail

// Every macro has a name that starts with TALLY_. The short names (ASSERT,
// ASSERT_EQ, EXPECT_EQ, FAIL, REQUIRE_OK, SCRATCH_DIR, ...) are defined below
// as well, unless TALLY_NO_SHORT_MACRO_NAMES is defined before this header is
// included: for a program that uses tally beside a library or another harness
// that has macros of those names.

// ASSERT_* end the check at once when they do not hold; EXPECT_* record the
// failure and let the check go on, and the check fails at its end with every
// failed expectation reported.
#define TALLY_ASSERT(cond) ::tally::detail::check_condition(true, static_cast<bool>(cond), #cond, TALLY_HERE)
#define TALLY_EXPECT(cond) ::tally::detail::check_condition(false, static_cast<bool>(cond), #cond, TALLY_HERE)

#define TALLY_ASSERT_MSG(cond, ...)                                        \
  do {                                                                     \
    if (!(cond)) ::tally::fail(::tally::cat(__VA_ARGS__), TALLY_HERE);     \
  } while (0)
#define TALLY_EXPECT_MSG(cond, ...)                                                      \
  do {                                                                                   \
    if (!(cond)) ::tally::detail::expectation_failed(::tally::cat(__VA_ARGS__), TALLY_HERE); \
  } while (0)

#define TALLY_CMP_(fatal, op, a, b) \
  ::tally::detail::compare<::tally::detail::Cmp::op>(fatal, (a), (b), nullptr, TALLY_HERE)
#define TALLY_CMP_MSG_(fatal, op, a, b, ...)                                                  \
  do {                                                                                       \
    const std::string tally_msg_ = ::tally::cat(__VA_ARGS__);                                \
    ::tally::detail::compare<::tally::detail::Cmp::op>(fatal, (a), (b), &tally_msg_, TALLY_HERE); \
  } while (0)

#define TALLY_ASSERT_EQ(a, b) TALLY_CMP_(true, kEq, a, b)
#define TALLY_ASSERT_NE(a, b) TALLY_CMP_(true, kNe, a, b)
#define TALLY_ASSERT_LT(a, b) TALLY_CMP_(true, kLt, a, b)
#define TALLY_ASSERT_LE(a, b) TALLY_CMP_(true, kLe, a, b)
#define TALLY_ASSERT_GT(a, b) TALLY_CMP_(true, kGt, a, b)
#define TALLY_ASSERT_GE(a, b) TALLY_CMP_(true, kGe, a, b)
#define TALLY_EXPECT_EQ(a, b) TALLY_CMP_(false, kEq, a, b)
#define TALLY_EXPECT_NE(a, b) TALLY_CMP_(false, kNe, a, b)
#define TALLY_EXPECT_LT(a, b) TALLY_CMP_(false, kLt, a, b)
#define TALLY_EXPECT_LE(a, b) TALLY_CMP_(false, kLe, a, b)
#define TALLY_EXPECT_GT(a, b) TALLY_CMP_(false, kGt, a, b)
#define TALLY_EXPECT_GE(a, b) TALLY_CMP_(false, kGe, a, b)

#define TALLY_ASSERT_EQ_MSG(a, b, ...) TALLY_CMP_MSG_(true, kEq, a, b, __VA_ARGS__)
#define TALLY_ASSERT_NE_MSG(a, b, ...) TALLY_CMP_MSG_(true, kNe, a, b, __VA_ARGS__)
#define TALLY_ASSERT_LT_MSG(a, b, ...) TALLY_CMP_MSG_(true, kLt, a, b, __VA_ARGS__)
#define TALLY_ASSERT_LE_MSG(a, b, ...) TALLY_CMP_MSG_(true, kLe, a, b, __VA_ARGS__)
#define TALLY_ASSERT_GT_MSG(a, b, ...) TALLY_CMP_MSG_(true, kGt, a, b, __VA_ARGS__)
#define TALLY_ASSERT_GE_MSG(a, b, ...) TALLY_CMP_MSG_(true, kGe, a, b, __VA_ARGS__)
#define TALLY_EXPECT_EQ_MSG(a, b, ...) TALLY_CMP_MSG_(false, kEq, a, b, __VA_ARGS__)
#define TALLY_EXPECT_NE_MSG(a, b, ...) TALLY_CMP_MSG_(false, kNe, a, b, __VA_ARGS__)

// |a - b| <= tolerance.
#define TALLY_ASSERT_NEAR(a, b, tolerance) \
  ::tally::detail::compare_near(true, (a), (b), (tolerance), TALLY_HERE)
#define TALLY_EXPECT_NEAR(a, b, tolerance) \
  ::tally::detail::compare_near(false, (a), (b), (tolerance), TALLY_HERE)

// Gives the value of a result that must hold one; an error fails the check
// with "`expr` must succeed: " (or the given text and ": ") and the error.
#define TALLY_REQUIRE_OK(expr) \
  ::tally::detail::require_ok((expr), "`" #expr "` must succeed", TALLY_HERE)
#define TALLY_REQUIRE_OK_MSG(expr, text) ::tally::detail::require_ok((expr), (text), TALLY_HERE)

// Gives the value of an optional that must hold one; else fails with `text`.
#define TALLY_REQUIRE_SOME(expr, text) ::tally::detail::require_some((expr), (text), TALLY_HERE)

#define TALLY_FAIL(...) ::tally::fail(::tally::cat(__VA_ARGS__), TALLY_HERE)

#ifndef TALLY_NO_SHORT_MACRO_NAMES
// The forms that show their argument as written are spelt out again: passed
// on to the TALLY_ form, the argument would show with its macros expanded.
#define ASSERT(cond) ::tally::detail::check_condition(true, static_cast<bool>(cond), #cond, TALLY_HERE)
#define ASSERT_MSG(cond, ...) TALLY_ASSERT_MSG(cond, __VA_ARGS__)
#define ASSERT_EQ(a, b) TALLY_ASSERT_EQ(a, b)
#define ASSERT_NE(a, b) TALLY_ASSERT_NE(a, b)
#define ASSERT_LT(a, b) TALLY_ASSERT_LT(a, b)
#define ASSERT_LE(a, b) TALLY_ASSERT_LE(a, b)
#define ASSERT_GT(a, b) TALLY_ASSERT_GT(a, b)
#define ASSERT_GE(a, b) TALLY_ASSERT_GE(a, b)
#define ASSERT_EQ_MSG(a, b, ...) TALLY_ASSERT_EQ_MSG(a, b, __VA_ARGS__)
#define ASSERT_NE_MSG(a, b, ...) TALLY_ASSERT_NE_MSG(a, b, __VA_ARGS__)
#define ASSERT_LT_MSG(a, b, ...) TALLY_ASSERT_LT_MSG(a, b, __VA_ARGS__)
#define ASSERT_LE_MSG(a, b, ...) TALLY_ASSERT_LE_MSG(a, b, __VA_ARGS__)
#define ASSERT_GT_MSG(a, b, ...) TALLY_ASSERT_GT_MSG(a, b, __VA_ARGS__)
#define ASSERT_GE_MSG(a, b, ...) TALLY_ASSERT_GE_MSG(a, b, __VA_ARGS__)
#define ASSERT_NEAR(a, b, tolerance) TALLY_ASSERT_NEAR(a, b, tolerance)
#define EXPECT(cond) ::tally::detail::check_condition(false, static_cast<bool>(cond), #cond, TALLY_HERE)
#define EXPECT_MSG(cond, ...) TALLY_EXPECT_MSG(cond, __VA_ARGS__)
#define EXPECT_EQ(a, b) TALLY_EXPECT_EQ(a, b)
#define EXPECT_NE(a, b) TALLY_EXPECT_NE(a, b)
#define EXPECT_LT(a, b) TALLY_EXPECT_LT(a, b)
#define EXPECT_LE(a, b) TALLY_EXPECT_LE(a, b)
#define EXPECT_GT(a, b) TALLY_EXPECT_GT(a, b)
#define EXPECT_GE(a, b) TALLY_EXPECT_GE(a, b)
#define EXPECT_EQ_MSG(a, b, ...) TALLY_EXPECT_EQ_MSG(a, b, __VA_ARGS__)
#define EXPECT_NE_MSG(a, b, ...) TALLY_EXPECT_NE_MSG(a, b, __VA_ARGS__)
#define EXPECT_NEAR(a, b, tolerance) TALLY_EXPECT_NEAR(a, b, tolerance)
#define REQUIRE_OK(expr) \
  ::tally::detail::require_ok((expr), "`" #expr "` must succeed", TALLY_HERE)
#define REQUIRE_OK_MSG(expr, text) TALLY_REQUIRE_OK_MSG(expr, text)
#define REQUIRE_SOME(expr, text) TALLY_REQUIRE_SOME(expr, text)
#define FAIL(...) TALLY_FAIL(__VA_ARGS__)
#define SCRATCH_DIR() TALLY_SCRATCH_DIR()
#endif

// ---- Guards --------------------------------------------------------------

// A process-wide lock without data, for checks that change the environment. A
// holder that fails leaves it marked abandoned; the next taker clears the mark
// and goes on as usual.
class EnvLock {
 public:
  class Held {
   public:
    Held(Held&& other) noexcept;
    Held& operator=(Held&&) = delete;
    ~Held();
    // Whether the previous holder failed while holding the lock.
    bool was_abandoned() const { return was_abandoned_; }

   private:
    friend class EnvLock;
    explicit Held(EnvLock* lock, bool was_abandoned);
    EnvLock* lock_;
    int unwinding_at_start_;
    bool was_abandoned_;
  };

  [[nodiscard]] Held lock();

 private:
  std::mutex mutex_;
  bool abandoned_ = false;  // guarded by mutex_
};

// The one lock that every check that changes the environment takes.
EnvLock& shared_env_lock();

// Records, for each variable named, whether it was set and to what (a value
// that is not valid text counts as absent); puts them back in list order when
// destroyed.
class EnvGuard {
 public:
  EnvGuard(std::initializer_list<std::string_view> names);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh scratch directory under the system's temporary directory, removed
// with its contents when it goes out of scope; a failure fails the check.
vesh::platform::TempDir scratch_dir(SourceLoc where);
#define TALLY_SCRATCH_DIR() ::tally::scratch_dir(TALLY_HERE)

}  // namespace tally
