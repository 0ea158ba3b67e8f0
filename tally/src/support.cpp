// Assertions, debug forms, status conversion and the guards of tally.h.
#include <charconv>
#include <cstdio>
#include <exception>

#include "tally/tally.h"
#include "tally_internal.h"
#include "vesh/platform/thread.h"

namespace tally {

std::optional<std::string> status_to_result(int code) {
  if (code == 0) return std::nullopt;
  return "the test returned a termination value with a non-zero status code (" +
         std::to_string(code) + ") which indicates a failure";
}

namespace detail {
namespace {

thread_local std::vector<AssertionFailure>* t_expectations = nullptr;

AssertionFailure failure_at(std::string message, SourceLoc where) {
  AssertionFailure failure{std::move(message), where, {}};
  if (backtrace_enabled()) failure.backtrace = vesh::platform::capture_backtrace();
  return failure;
}

}  // namespace

void set_expectations(std::vector<AssertionFailure>* list) { t_expectations = list; }

void expectation_failed(std::string message, SourceLoc where) {
  if (t_expectations == nullptr) fail(std::move(message), where);
  t_expectations->push_back(failure_at(std::move(message), where));
}

std::string compare_text(const char* op, const std::string& left, const std::string& right,
                         const std::string* message) {
  std::string text = std::string("assertion `left ") + op + " right` failed";
  if (message != nullptr) text += ": " + *message;
  text += "\n  left: " + left + "\n right: " + right;
  return text;
}

void fail_compare(const char* op, const std::string& left, const std::string& right,
                  const std::string* message, SourceLoc where) {
  fail(compare_text(op, left, right, message), where);
}

std::string float_text(double value, bool single) {
  char buf[64];
  std::to_chars_result r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value))
                                  : std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

void near_failed(bool fatal, double a, double b, double tolerance, SourceLoc where) {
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
  throw detail::failure_at(std::move(message), where);
}

// ---- Guards --------------------------------------------------------------

EnvLock::Held::Held(EnvLock* lock, bool was_abandoned)
    : lock_(lock),
      unwinding_at_start_(std::uncaught_exceptions()),
      was_abandoned_(was_abandoned) {}

EnvLock::Held::Held(Held&& other) noexcept
    : lock_(other.lock_),
      unwinding_at_start_(other.unwinding_at_start_),
      was_abandoned_(other.was_abandoned_) {
  other.lock_ = nullptr;
}

EnvLock::Held::~Held() {
  if (lock_ == nullptr) return;
  // Released by a failure in flight: the holder did not finish its work.
  if (std::uncaught_exceptions() > unwinding_at_start_) lock_->abandoned_ = true;
  lock_->mutex_.unlock();
}

EnvLock::Held EnvLock::lock() {
  mutex_.lock();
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
