// value() of a result that holds an error: it throws the library's
// BadExpectedAccess, carrying a copy of the error, in release and debug
// builds alike, through every way of reaching the value (lvalue, const,
// rvalue, *, ->) and for Result<void> too; a result that holds a value gives
// it and throws nothing.
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vesh/common/error.h"
#include "vesh/common/id_validate.h"
#include "vesh/common/json.h"
#include "vesh/platform/expected.h"
#include "vesh/platform/platform.h"
#include "tally/tally.h"

#define TALLY_PREFIX "result_test::"
#define TALLY_SOURCE "tests\\result_test"

namespace {

using vesh::common::BadResultAccess;
using vesh::common::Error;
using vesh::common::ErrorKind;
using vesh::common::Result;

// The errors the cases below are made of: one of each kind, with the
// members that kind fills.
std::vector<Error> sample_errors() {
  return {
      Error::io("writing /tmp/x/state.json", std::make_error_code(std::errc::no_space_on_device)),
      Error::not_found("no agent \"a-1\""),
      Error::database(5, "database is locked"),
      Error::invalid_data("info.json: member \"pid\" is not a number"),
      Error::invalid_id("bad id"),
  };
}

// The error that `access` threw as BadResultAccess; fails the check when it
// threw nothing or something else.
template <class F>
Error thrown_by(F&& access, const char* how) {
  try {
    std::forward<F>(access)();
  } catch (const BadResultAccess& e) {
    std::string what = e.what();
    ASSERT_MSG(what.rfind("value() of an error result: ", 0) == 0, how, ": what() is ", what);
    ASSERT_EQ_MSG(what.substr(what.find(": ") + 2), vesh::common::debug_repr(e.error()), how);
    return e.error();
  } catch (const std::exception& e) {
    ASSERT_MSG(false, how, ": threw another exception: ", e.what());
  }
  ASSERT_MSG(false, how, ": threw nothing");
  return {};
}

void assert_same_error(const Error& got, const Error& want, const char* how) {
  ASSERT_EQ_MSG(got.kind, want.kind, how);
  ASSERT_EQ_MSG(got.message, want.message, how);
  ASSERT_EQ_MSG(got.code, want.code, how);
  ASSERT_MSG(got.cause == want.cause, how, ": cause ", got.cause.message(), " instead of ",
             want.cause.message());
}

struct Member {
  int n = 0;
};

TALLY_CHECK(value_of_an_error_throws_the_error_every_way) {
  for (const Error& want : sample_errors()) {
    Result<std::string> r = vesh::platform::unexpected(want);
    const Result<std::string>& cr = r;
    assert_same_error(thrown_by([&] { (void)r.value(); }, "value() &"), want, "value() &");
    assert_same_error(thrown_by([&] { (void)cr.value(); }, "value() const&"), want,
                      "value() const&");
    assert_same_error(thrown_by([&] { (void)*r; }, "operator*"), want, "operator*");
    Result<Member> m = vesh::platform::unexpected(want);
    assert_same_error(thrown_by([&] { (void)m->n; }, "operator->"), want, "operator->");
    // The rvalue access moves the error into the exception.
    Result<std::string> moved = vesh::platform::unexpected(want);
    assert_same_error(thrown_by([&] { (void)std::move(moved).value(); }, "value() &&"), want,
                      "value() &&");
    Result<void> v = vesh::platform::unexpected(want);
    const Result<void>& cv = v;
    assert_same_error(thrown_by([&] { cv.value(); }, "void value() const&"), want,
                      "void value() const&");
    assert_same_error(thrown_by([&] { std::move(v).value(); }, "void value() &&"), want,
                      "void value() &&");
  }
}

TALLY_CHECK(value_of_a_value_throws_nothing) {
  Result<std::string> r = std::string("kept");
  ASSERT_EQ(r.value(), "kept");
  ASSERT_EQ(*r, "kept");
  ASSERT_EQ(r->size(), 4u);
  ASSERT_EQ(std::move(r).value(), "kept");
  Result<void> ok;
  ok.value();  // throws nothing
  ASSERT(ok.has_value());
}

// Any result's access error is caught as the one base class and as
// std::exception, and says what it found: the library's Error through its
// debug_repr, the platform layer's error codes through their message, other
// error types through the debug_repr beside them.
TALLY_CHECK(errors_of_every_result_type_are_caught_as_one_base) {
  struct Case {
    const char* name;
    void (*access)();
    std::string what;
  };
  const std::string missing = std::make_error_code(std::errc::no_such_file_or_directory).message();
  const Case cases[] = {
      {"parse_json", [] { (void)vesh::common::parse_json("{").value(); },
       "value() of an error result: InvalidData"},
      {"read_file",
       [] {
         vesh::platform::TempDir dir = vesh::platform::TempDir::create("vesh-result-").value();
         (void)vesh::platform::read_file(dir.path() / "absent").value();
       },
       "value() of an error result: " + missing},
      {"validate_id", [] { vesh::common::id_validate::validate_id("a b").value(); },
       "value() of an error result: " +
           vesh::common::id_validate::debug_repr(vesh::common::id_validate::InvalidId{"a b"})},
  };
  for (const Case& c : cases) {
    std::string what;
    try {
      c.access();
    } catch (const vesh::platform::BadExpectedAccessBase& e) {
      const std::exception& base = e;
      what = base.what();
    }
    ASSERT_MSG(what.rfind(c.what, 0) == 0, c.name, ": what() is \"", what, "\", expected \"",
               c.what, "...\"");
  }
}

// The platform layer's own error type keeps its error code.
TALLY_CHECK(io_result_access_carries_the_error_code) {
  vesh::platform::IoResult<int> r =
      vesh::platform::unexpected(std::make_error_code(std::errc::io_error));
  try {
    (void)r.value();
    ASSERT_MSG(false, "value() of an error threw nothing");
  } catch (const vesh::platform::BadExpectedAccess<std::error_code>& e) {
    ASSERT(e.error() == std::make_error_code(std::errc::io_error));
  }
}

constexpr tally::TestEntry kTests[] = {
    TALLY_ENTRY(errors_of_every_result_type_are_caught_as_one_base),
    TALLY_ENTRY(io_result_access_carries_the_error_code),
    TALLY_ENTRY(value_of_a_value_throws_nothing),
    TALLY_ENTRY(value_of_an_error_throws_the_error_every_way),
};

}  // namespace

int main() { return tally::main_with(kTests); }
