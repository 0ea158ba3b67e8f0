// Assertions, debug forms, status conversion, context, skips, the threads
// of checks and the guards of tally.h.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include "board.h"
#include "tally/tally.h"
#include "tally_internal.h"
#include "vesh/platform/thread.h"

namespace tally {

// Nothing means success; a text becomes the check's kFailedMsg message in run_one.
std::optional<std::string> status_to_result(int code) {
  if (code == 0) return std::nullopt;
  return "the test returned a termination value with a non-zero status code (" +
         std::to_string(code) + ") which indicates a failure";
}

namespace detail {
namespace {

thread_local ScopedContext* t_context = nullptr;

AssertionFailure failure_at(std::string message, SourceLoc where) {
  AssertionFailure failure{std::move(message) + context_lines(), where, {}};
  if (backtrace_enabled()) failure.backtrace = vesh::platform::capture_backtrace();
  return failure;
}

// A failure on a thread that belongs to no check: every check running now
// takes it (all of them, not knowing which started the thread). False when
// none runs.
bool report_to_running(AssertionFailure failure) {
  std::size_t running = count_running_sinks();
  if (running > 1) {
    failure.message += "\n  note: from a thread that is no check's own, reported to each of the " +
                       std::to_string(running) +
                       " checks running then (tally::in_check reports to one)";
  }
  return add_failure_to_running(failure) > 0;
}

// A failure of a thread working for `owner`: to that check, else to those
// running; said on standard error when no check is there to take it.
void report_for(const CheckOwner& owner, const AssertionFailure& failure) {
  if (owner.known && add_failure_to(CheckRef{owner.slot, owner.generation}, failure)) return;
  if (report_to_running(failure)) return;
  (void)vesh::platform::write_stderr("error: a failure after its check ended: " + failure.message +
                                     "\n");
}

// The failure that the exception in flight makes on a thread working for a
// check; `what` says where it escaped.
AssertionFailure escaped_failure(const char* what) {
  try {
    throw;
  } catch (const AssertionFailure& f) {
    return f;
  } catch (const SkipRequest& skip) {
    return AssertionFailure{std::string("TALLY_SKIP ") + what + " skips nothing: " + skip.reason,
                            {}, {}, false};
  } catch (...) {
    return AssertionFailure{std::string("uncaught exception ") + what + ": " + thrown_text(), {},
                            {}, false};
  }
}

std::string type_name(const std::type_info& type) {
#if __has_include(<cxxabi.h>)
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) {
    std::string name = demangled;
    std::free(demangled);
    return name;
  }
#endif
  return type.name();
}

}  // namespace

void expectation_failed(std::string message, SourceLoc where) {
  AssertionFailure failure = failure_at(std::move(message), where);
  if (std::optional<CheckRef> owner = current_check(); owner && add_failure_to(*owner, failure)) {
    return;
  }
  if (report_to_running(failure)) return;
  throw failure;
}

ScopedContext::ScopedContext(std::string text, const SourceLoc* where) : outer_(t_context) {
  line_ = where == nullptr ? "\n  info: " + text
                           : "\n  trace: " + std::string(where->file) + ":" +
                                 std::to_string(where->line) + ": " + text;
  t_context = this;
}

ScopedContext::~ScopedContext() { t_context = outer_; }

std::string context_lines() {
  std::vector<const ScopedContext*> alive;
  for (const ScopedContext* c = t_context; c != nullptr; c = c->outer_) alive.push_back(c);
  std::string lines;
  for (auto it = alive.rbegin(); it != alive.rend(); ++it) lines += (*it)->line_;
  return lines;
}

namespace {

// The exception in flight as the exception forms show it: a std::exception's
// type and message, nothing of another. The harness's own are thrown on.
struct Thrown {
  std::string type;
  std::optional<std::string> message;
};

Thrown read_thrown() {
  try {
    throw;
  } catch (const AssertionFailure&) {
    throw;
  } catch (const SkipRequest&) {
    throw;
  } catch (const std::exception& e) {
    return Thrown{type_name(typeid(e)), std::string(e.what())};
  } catch (...) {
    return Thrown{};
  }
}

}  // namespace

std::string thrown_text() {
  Thrown t = read_thrown();
  return t.message ? t.type + ": " + quote(*t.message) : "an exception of unknown type";
}

std::optional<std::string> thrown_message() { return read_thrown().message; }

void throw_check_failed(bool fatal, std::string message, SourceLoc where) {
  if (fatal) fail(std::move(message), where);
  expectation_failed(std::move(message), where);
}

CheckOwner current_owner() {
  std::optional<CheckRef> ref = current_check();
  if (!ref) return CheckOwner{};
  return CheckOwner{ref->slot, ref->generation, true};
}

void run_for(const CheckOwner& owner, const std::function<void()>& body) {
  std::optional<CheckRef> previous = current_check();
  set_thread_owner(owner.known ? std::optional<CheckRef>(CheckRef{owner.slot, owner.generation})
                               : std::nullopt);
  try {
    body();
  } catch (...) {
    report_for(owner, escaped_failure("in a thread of the check"));
  }
  set_thread_owner(previous);
}

void tear_down_failed_too() {
  report_for(current_owner(), escaped_failure("in the fixture's tear-down"));
}

std::string compare_text(const char* op, const std::string& left, const std::string& right,
                         const std::string* message) {
  std::string text = std::string("assertion `left ") + op + " right` failed";
  if (message != nullptr) text += ": " + *message;
  // The extra space before "left" lines the two values up under each other.
  text += "\n  left: " + left + "\n right: " + right;
  return text;
}

void fail_compare(const char* op, const std::string& left, const std::string& right,
                  const std::string* message, SourceLoc where) {
  fail(compare_text(op, left, right, message), where);
}

std::string float_text(double value, bool single) {
  char buf[64];
  // Narrowing first gives the shortest text for the float: 0.1f prints as "0.1", not as the
  // widened 0.10000000149011612. The shortest form of a double fits well within the buffer, so the
  // error code is not consulted.
  std::to_chars_result r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value))
                                  : std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

void near_failed(bool fatal, double a, double b, double tolerance, SourceLoc where) {
  // Larger minus smaller, so 1 and 1.5 give 0.5 in either order. With a NaN the comparison is
  // false and the difference is NaN too.
  double diff = a > b ? a - b : b - a;
  std::string text = "assertion `|left - right| <= tolerance` failed\n  left: " +
                     float_text(a, false) + "\n right: " + float_text(b, false) +
                     "\n  diff: " + float_text(diff, false) +
                     "\n limit: " + float_text(tolerance, false);
  if (fatal) fail(std::move(text), where);
  expectation_failed(std::move(text), where);
}

}  // namespace detail

void fail(std::string message, SourceLoc where) {
  detail::AssertionFailure failure = detail::failure_at(std::move(message), where);
  // On a thread that is no check's own the failure cannot end a check: the
  // checks running take it, and the exception goes on to end the thread's
  // program (std::terminate for a plain std::thread; see tally::in_check).
  if (!detail::current_check()) (void)detail::report_to_running(failure);
  throw failure;
}

void skip(std::string reason) { throw detail::SkipRequest{std::move(reason)}; }

// ---- Guards --------------------------------------------------------------

EnvLock::Held::Held(EnvLock* lock, bool was_abandoned)
    : lock_(lock),
      unwinding_at_start_(std::uncaught_exceptions()),
      was_abandoned_(was_abandoned) {}

EnvLock::Held::Held(Held&& other) noexcept
    : lock_(other.lock_),
      unwinding_at_start_(other.unwinding_at_start_),
      was_abandoned_(other.was_abandoned_) {
  // Leaves the moved-from holder nothing to release, so the mutex is unlocked once.
  other.lock_ = nullptr;
}

// Compares counts instead of asking whether any exception is in flight: a lock taken in a
// destructor during unwinding starts at 1, and a normal release at 1 does not mark it abandoned.
EnvLock::Held::~Held() {
  if (lock_ == nullptr) return;
  // Released by a failure in flight: the holder did not finish its work.
  if (std::uncaught_exceptions() > unwinding_at_start_) lock_->abandoned_ = true;
  lock_->mutex_.unlock();
}

EnvLock::Held EnvLock::lock() {
  mutex_.lock();
  // Read and cleared under the mutex, so only the next holder learns of the abandonment.
  bool was = abandoned_;
  abandoned_ = false;
  return Held(this, was);
}

EnvLock& shared_env_lock() {
  static EnvLock lock;
  return lock;
}

EnvGuard::EnvGuard(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    saved_.emplace_back(std::string(name), vesh::platform::env_text(name));
  }
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      vesh::platform::env_set(name, *value);
    } else {
      vesh::platform::env_remove(name);
    }
  }
}

vesh::platform::TempDir scratch_dir(SourceLoc where) {
  vesh::platform::IoResult<vesh::platform::TempDir> dir = vesh::platform::TempDir::create("tally-");
  if (!dir) {
    fail("creating a scratch directory must succeed: " + debug(dir.error()), where);
  }
  return std::move(dir).value();
}

}  // namespace tally
