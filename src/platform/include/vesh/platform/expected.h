// A value or an error: the result type of every operation that can fail in an
// expected way. Holds nothing but the one alternative it was built with.
//
// value() (and *, ->) of a result that holds an error throws
// BadExpectedAccess<E>, which carries a copy of the error, in every build.
#pragma once

#include <cassert>
#include <concepts>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesh::platform {

// What value() of an error result throws, whatever the error type: catch this
// to catch them all.
class BadExpectedAccessBase : public std::exception {
 public:
  const char* what() const noexcept override { return what_.c_str(); }

 protected:
  explicit BadExpectedAccessBase(std::string what) : what_(std::move(what)) {}

 private:
  std::string what_;
};

// The error that value() found instead of a value. what() reads
// "value() of an error result", followed by the error as debug_repr(error)
// shows it where the error type has one (found beside the type), else by
// its `message` member or message() (std::error_code's) where it has one.
template <class E>
class BadExpectedAccess : public BadExpectedAccessBase {
 public:
  explicit BadExpectedAccess(E error)
      : BadExpectedAccessBase(describe(error)), error_(std::move(error)) {}

  const E& error() const& noexcept { return error_; }
  E& error() & noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  static std::string describe(const E& e) {
    std::string what = "value() of an error result";
    if constexpr (requires { { debug_repr(e) } -> std::convertible_to<std::string>; }) {
      what += ": " + std::string(debug_repr(e));
    } else if constexpr (requires { { e.message } -> std::convertible_to<std::string>; }) {
      what += ": " + std::string(e.message);
    } else if constexpr (requires { { e.message() } -> std::convertible_to<std::string>; }) {
      what += ": " + std::string(e.message());
    }
    return what;
  }

  E error_;
};

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Expected(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    if (!has_value()) throw BadExpectedAccess<E>(std::get<1>(v_));
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!has_value()) throw BadExpectedAccess<E>(std::get<1>(v_));
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!has_value()) throw BadExpectedAccess<E>(std::get<1>(std::move(v_)));
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value, or an error.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> e) : error_(std::move(e.error)), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const& {
    if (!ok_) throw BadExpectedAccess<E>(error_);
  }
  void value() && {
    if (!ok_) throw BadExpectedAccess<E>(std::move(error_));
  }

  E& error() & { assert(!ok_); return error_; }
  const E& error() const& { assert(!ok_); return error_; }
  E&& error() && { assert(!ok_); return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace vesh::platform
