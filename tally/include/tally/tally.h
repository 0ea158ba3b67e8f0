// tally: a small unit-test harness. A program hands it its checks (a table,
// or checks that register themselves with TALLY_TEST); it reads the command
// line, selects and schedules the checks (each on a worker thread of its
// own, or with --isolate each in a process of its own), captures what they
// print and reports the results.
//
// This header is what check code uses: the registry entry, the check and entry
// macros, the assertions and expectations, context for failures, and the
// guards that undo a check's changes to the environment when it ends, passed
// or failed; with it come the debug forms (tally/debug.h) and the checks that
// register themselves (tally/register.h). A failed assertion leaves the check
// body by throwing a private type that the harness catches where the check's
// thread starts; guards are ordinary destructors and so still run. A failed
// expectation is recorded for the running check, which goes on and fails at
// its end.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#if __has_include(<source_location>)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "tally/debug.h"
#include "vesh/platform/platform.h"

namespace tally {

// ---- Registry entries ----------------------------------------------------

enum class ShouldFail : std::uint8_t { kNo, kYes, kYesWithMessage };
enum class TestType : std::uint8_t { kUnitTest, kIntegrationTest, kDocTest };

// A check function: runs the body and gives nothing on success or the
// failure text. The second form takes the context its entry holds (a case of
// a table, a fixture's check).
using TestFn = std::optional<std::string> (*)();
using TestFnWith = std::optional<std::string> (*)(const void* context);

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
  // How long the check may run (--timeout's value for this check); 0: the
  // run's limit, if any.
  double timeout_secs = 0;
};

// A check: `fn`, or (when fn is null) `fn_with` called with `context`.
struct TestEntry {
  TestDesc desc;
  TestFn fn;
  TestFnWith fn_with = nullptr;
  const void* context = nullptr;
};

// The check runner's entry: runs the registry under the process's command
// line with the runner's fixed contract (the experimental options and the
// json and junit formats behind `-Z unstable-options`, filters by substring)
// and prints the report. Returns when every selected check passed; otherwise
// ends the process with status 101.
void test_main_static(std::span<const TestEntry* const> tests);

// The same, with the arguments (program path first) given and the exit status
// returned instead of ending the process.
int run_tests(std::span<const TestEntry* const> tests,
              const std::vector<std::string>& args);

// For programs with a table of their own: sorts the entries by name,
// refuses a name given twice (status 101), then runs them under the process's
// command line with the defaults of programs built on tally (as tally::main,
// tally/register.h) and gives the exit status.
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

// ---- Assertions ----------------------------------------------------------

// Ends the running check with `message`, reported at `where`.
[[noreturn]] void fail(std::string message, SourceLoc where);

namespace detail {

// A failed expectation: recorded for the running check, which goes on and
// fails at its end. On a thread that a check started, it goes to that check
// (see tally::in_check; a plain thread's goes to every check running at the
// time); with no check running it fails at once, as fail().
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

// A C string as the text it points at; nothing for a null pointer, which
// comes before every text.
inline std::optional<std::string_view> c_text(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string_view(s);
}
inline std::optional<std::string_view> c_text(std::string_view s) { return s; }

template <Cmp C, class A, class B>
constexpr bool holds(const A& a, const B& b) {
  if constexpr (CText<A> && CText<B>) {
    // Two C strings compare by the texts they point at, as the forms that
    // show them (their debug form) suggest: ASSERT_EQ(p, "same") holds
    // wherever p points. Addresses compare as const void*.
    return holds<C>(c_text(a), c_text(b));
  } else if constexpr (PlainInteger<A> && PlainInteger<B>) {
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

// ASSERT_STREQ and its kin: C strings (or string views) by their texts, a
// null pointer equal only to another.
template <Cmp C>
void compare_texts(bool fatal, std::optional<std::string_view> a, std::optional<std::string_view> b,
                   SourceLoc where) {
  if (holds<C>(a, b)) return;
  auto shown = [](const std::optional<std::string_view>& t) {
    return t ? quote(*t) : std::string("nullptr");
  };
  if (fatal) fail_compare(cmp_text(C), shown(a), shown(b), nullptr, where);
  expectation_failed(compare_text(cmp_text(C), shown(a), shown(b), nullptr), where);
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

// ---- Exceptions ------------------------------------------------------------

// The exception in flight, in words: its type and its message
// ("std::runtime_error: \"boom\""). The harness's own (a failed assertion, a
// skip) are not the code's exceptions: they are thrown on.
std::string thrown_text();
// The message (what()) of the exception in flight; nothing when it is not a
// std::exception. The harness's own are thrown on.
std::optional<std::string> thrown_message();
// A failed exception assertion (`fatal`) or expectation.
void throw_check_failed(bool fatal, std::string message, SourceLoc where);

template <class E, class F>
void expect_throw(bool fatal, F&& run, const char* expr, const char* type, SourceLoc where) {
  std::string it_threw;
  try {
    run();
    it_threw = "nothing";
  } catch (const E&) {
    return;
  } catch (...) {
    it_threw = thrown_text();
  }
  throw_check_failed(fatal, cat("expected `", expr, "` to throw ", type, "; it threw ", it_threw),
                     where);
}

template <class F>
void expect_no_throw(bool fatal, F&& run, const char* expr, SourceLoc where) {
  std::string it_threw;
  try {
    run();
    return;
  } catch (...) {
    it_threw = thrown_text();
  }
  throw_check_failed(fatal, cat("expected `", expr, "` not to throw; it threw ", it_threw), where);
}

// Holds when `run` throws an exception whose message contains `text`.
template <class F>
void expect_throw_with(bool fatal, F&& run, const char* expr, std::string_view text,
                       SourceLoc where) {
  std::string it_threw;
  try {
    run();
    it_threw = "nothing";
  } catch (...) {
    std::optional<std::string> message = thrown_message();
    if (message && message->find(text) != std::string::npos) return;
    it_threw = thrown_text();
  }
  throw_check_failed(fatal,
                     cat("expected `", expr, "` to throw an exception whose message contains ",
                         quote(text), "; it threw ", it_threw),
                     where);
}

// ---- Context ---------------------------------------------------------------

// A line of context shown with every failure on the thread that made it,
// while it lives (TALLY_INFO, TALLY_SCOPED_TRACE). Such lines stack: each
// failure shows every one alive on its thread, the outermost first.
class ScopedContext {
 public:
  ScopedContext(std::string text, const SourceLoc* where);
  ~ScopedContext();
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  std::string line_;
  ScopedContext* outer_;
  friend std::string context_lines();
};
// "\n  info: ..." for each line of context alive on the calling thread.
std::string context_lines();

}  // namespace detail

// ---- Skips and threads -------------------------------------------------------

// Ends the running check as ignored, with `reason` in every report (the
// check's failed expectations still fail it).
[[noreturn]] void skip(std::string reason);

namespace detail {
// The check the calling thread reports to, for in_check; see board.h.
struct CheckOwner {
  std::size_t slot = 0;
  std::uint64_t generation = 0;
  bool known = false;
};
CheckOwner current_owner();
// Runs `body` on the calling thread on behalf of `owner`: its failures (a
// failed assertion or expectation, an exception that escapes) go to that
// check, and a failed assertion ends `body`, not the thread's program.
void run_for(const CheckOwner& owner, const std::function<void()>& body);
}  // namespace detail

// Wraps a thread's function so that its failures fail the check that made
// the wrapper, and the run goes on:
//   std::thread worker(tally::in_check([&] { EXPECT_EQ(compute(), 42); }));
// A failed assertion ends the wrapped function (as a return would); an
// exception that escapes it fails the check. Join the thread before the
// check ends: a failure after that reaches the checks running then.
template <class F>
auto in_check(F body) {
  return [owner = detail::current_owner(), body = std::move(body)](auto&&... args) mutable {
    detail::run_for(owner, [&] { body(std::forward<decltype(args)>(args)...); });
  };
}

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

// C strings by their texts (a null pointer equal only to another); std::string
// and std::string_view are taken too.
#define TALLY_ASSERT_STREQ(a, b)                                                              \
  ::tally::detail::compare_texts<::tally::detail::Cmp::kEq>(true, ::tally::detail::c_text(a), \
                                                            ::tally::detail::c_text(b), TALLY_HERE)
#define TALLY_ASSERT_STRNE(a, b)                                                              \
  ::tally::detail::compare_texts<::tally::detail::Cmp::kNe>(true, ::tally::detail::c_text(a), \
                                                            ::tally::detail::c_text(b), TALLY_HERE)
#define TALLY_EXPECT_STREQ(a, b)                                                               \
  ::tally::detail::compare_texts<::tally::detail::Cmp::kEq>(false, ::tally::detail::c_text(a), \
                                                            ::tally::detail::c_text(b), TALLY_HERE)
#define TALLY_EXPECT_STRNE(a, b)                                                               \
  ::tally::detail::compare_texts<::tally::detail::Cmp::kNe>(false, ::tally::detail::c_text(a), \
                                                            ::tally::detail::c_text(b), TALLY_HERE)

// `expr` must throw an exception of `Type` (or of a type derived from it):
// "expected `expr` to throw Type; it threw nothing" (or what it threw). An
// expression with a comma at its top level goes in parentheses.
#define TALLY_ASSERT_THROW(expr, Type) \
  ::tally::detail::expect_throw<Type>(true, [&] { (void)(expr); }, #expr, #Type, TALLY_HERE)
#define TALLY_EXPECT_THROW(expr, Type) \
  ::tally::detail::expect_throw<Type>(false, [&] { (void)(expr); }, #expr, #Type, TALLY_HERE)
// `expr` must throw nothing: "expected `expr` not to throw; it threw TYPE: "MESSAGE"".
#define TALLY_ASSERT_NO_THROW(expr) \
  ::tally::detail::expect_no_throw(true, [&] { (void)(expr); }, #expr, TALLY_HERE)
#define TALLY_EXPECT_NO_THROW(expr) \
  ::tally::detail::expect_no_throw(false, [&] { (void)(expr); }, #expr, TALLY_HERE)
// `expr` must throw an exception whose message (what()) contains `text`.
#define TALLY_ASSERT_THROW_WITH(expr, text) \
  ::tally::detail::expect_throw_with(true, [&] { (void)(expr); }, #expr, (text), TALLY_HERE)
#define TALLY_EXPECT_THROW_WITH(expr, text) \
  ::tally::detail::expect_throw_with(false, [&] { (void)(expr); }, #expr, (text), TALLY_HERE)

// Ends the check as ignored with its reason: TALLY_SKIP("no network here").
#define TALLY_SKIP(...) ::tally::skip(::tally::cat(__VA_ARGS__))

// Context shown with any failure while the enclosing block runs, on this
// thread: TALLY_INFO("row ", i) adds "  info: row 3" to the failure's
// message; TALLY_SCOPED_TRACE adds its position too ("  trace: FILE:LINE: ...").
#define TALLY_CONCAT_INNER_(a, b) a##b
#define TALLY_CONCAT_(a, b) TALLY_CONCAT_INNER_(a, b)
#define TALLY_INFO(...)                                                      \
  const ::tally::detail::ScopedContext TALLY_CONCAT_(tally_context_, __LINE__)( \
      ::tally::cat(__VA_ARGS__), nullptr)
#define TALLY_SCOPED_TRACE(...)                                                 \
  const ::tally::SourceLoc TALLY_CONCAT_(tally_trace_at_, __LINE__) = TALLY_HERE;  \
  const ::tally::detail::ScopedContext TALLY_CONCAT_(tally_context_, __LINE__)(    \
      ::tally::cat(__VA_ARGS__), &TALLY_CONCAT_(tally_trace_at_, __LINE__))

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
#define ASSERT_STREQ(a, b) TALLY_ASSERT_STREQ(a, b)
#define ASSERT_STRNE(a, b) TALLY_ASSERT_STRNE(a, b)
#define EXPECT_STREQ(a, b) TALLY_EXPECT_STREQ(a, b)
#define EXPECT_STRNE(a, b) TALLY_EXPECT_STRNE(a, b)
#define ASSERT_THROW(expr, Type) \
  ::tally::detail::expect_throw<Type>(true, [&] { (void)(expr); }, #expr, #Type, TALLY_HERE)
#define EXPECT_THROW(expr, Type) \
  ::tally::detail::expect_throw<Type>(false, [&] { (void)(expr); }, #expr, #Type, TALLY_HERE)
#define ASSERT_NO_THROW(expr) \
  ::tally::detail::expect_no_throw(true, [&] { (void)(expr); }, #expr, TALLY_HERE)
#define EXPECT_NO_THROW(expr) \
  ::tally::detail::expect_no_throw(false, [&] { (void)(expr); }, #expr, TALLY_HERE)
#define ASSERT_THROW_WITH(expr, text) \
  ::tally::detail::expect_throw_with(true, [&] { (void)(expr); }, #expr, (text), TALLY_HERE)
#define EXPECT_THROW_WITH(expr, text) \
  ::tally::detail::expect_throw_with(false, [&] { (void)(expr); }, #expr, (text), TALLY_HERE)
#define SCOPED_TRACE(...) TALLY_SCOPED_TRACE(__VA_ARGS__)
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

#include "tally/register.h"
