// tally's debug forms: how a value stands in a failure message. Texts
// quoted with escapes, numbers as they read back, the library's own types
// by their parts; a type of the program's own by its debug_repr (found by
// argument-dependent lookup) or its operator<<. Part of tally/tally.h.
#pragma once

#include <concepts>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "vesh/platform/platform.h"
#include "vesh/platform/quote.h"

namespace tally {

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
// A pointer to characters, which the debug forms and the comparisons take
// for the text it points at.
template <class T>
concept CText = std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>;
// The shortest text that reads back as the same value ("0.30000000000000004"
// beside "0.3"), of a double or (`single`) of a float.
std::string float_text(double value, bool single);

// A scoped enumeration (enum class), which converts to nothing by itself.
template <class T>
concept ScopedEnum = std::is_enum_v<T> && !std::is_convertible_v<T, std::underlying_type_t<T>>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};
template <class T>
struct IsTupleOrPair : std::false_type {};
template <class... T>
struct IsTupleOrPair<std::tuple<T...>> : std::true_type {};
template <class A, class B>
struct IsTupleOrPair<std::pair<A, B>> : std::true_type {};
template <class T>
concept MapLike = std::ranges::range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

// "(a, b, c)", each part in its debug form.
template <class T>
std::string tuple_text(const T& value) {
  std::string out = "(";
  std::apply(
      [&out](const auto&... parts) {
        bool first = true;
        ((out += (first ? "" : ", ") + debug(parts), first = false), ...);
      },
      value);
  return out + ")";
}

// "[a, b]", or "{k: v, ...}" for a map.
template <class T>
std::string range_text(const T& value) {
  std::string out = MapLike<T> ? "{" : "[";
  bool first = true;
  for (const auto& item : value) {
    if (!first) out += ", ";
    first = false;
    if constexpr (MapLike<T>) {
      out += debug(item.first) + ": " + debug(item.second);
    } else {
      out += debug(item);
    }
  }
  return out + (MapLike<T> ? "}" : "]");
}

}  // namespace detail

template <class T>
std::string debug(const T& value) {
  if constexpr (detail::HasDebugRepr<T>) {
    return debug_repr(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return quote(std::string_view(&value, 1));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "nullptr";
  } else if constexpr (detail::CText<T> && !std::is_array_v<T>) {
    return value == nullptr ? "nullptr" : quote(std::string_view(value));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::float_text(static_cast<double>(value), std::is_same_v<T, float>);
  } else if constexpr (std::is_enum_v<T>) {
    // An enumeration with an operator<< of its own shows its name that way;
    // any other its number.
    if constexpr (detail::ScopedEnum<T> && detail::Streamable<T>) {
      std::ostringstream os;
      os << value;
      return os.str();
    } else {
      return std::to_string(static_cast<std::underlying_type_t<T>>(value));
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return quote(std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return quote(vesh::platform::path_to_utf8(value));
  } else if constexpr (std::is_same_v<T, std::error_code>) {
    return "Io { code: " + std::to_string(value.value()) + ", category: " +
           value.category().name() + ", message: " + quote(value.message()) + " }";
  } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
    return "None";
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    return "monostate";
  } else if constexpr (detail::IsOptional<T>::value) {
    return value ? "Some(" + debug(*value) + ")" : "None";
  } else if constexpr (detail::IsVariant<T>::value) {
    if (value.valueless_by_exception()) return "<valueless>";
    return std::visit([](const auto& held) { return debug(held); }, value);
  } else if constexpr (detail::IsTupleOrPair<T>::value) {
    return detail::tuple_text(value);
  } else if constexpr (std::ranges::range<T>) {
    return detail::range_text(value);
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

}  // namespace tally
