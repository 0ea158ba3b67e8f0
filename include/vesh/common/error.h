// The error values of the library, and the one exception it throws.
//
// Expected failures are values: a Result holds a value or an Error with a
// kind, a message, SQLite's result code where one applies and the I/O error
// underneath where there is one. Conditions of the environment that a command
// cannot recover from (no home directory, a clock before 1970) throw
// FatalError, which carries a fixed message and the cause.
//
// An agent identifier that breaks the rule (common/id_validate.h) is refused
// with one value wherever it is refused, Error::invalid_id: returned by the
// functions that give Results, and carried inside the FatalError of the
// functions that throw.
#pragma once

#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vesh/platform/expected.h"

namespace vesh::common {

enum class ErrorKind {
  kIo,        // a file-system operation failed; `cause` holds the error
  kNotFound,  // something looked for is not there
  kDatabase,  // SQLite refused; `code` holds its result code
  kInvalidData,  // text that does not hold what it must (malformed JSON, a
                 // wrong type, a missing or repeated member)
  kInvalidArgument,  // an argument the call refuses (an identifier, a sender,
                     // a body); nothing was done; `cause` is invalid_argument
};

struct Error {
  ErrorKind kind = ErrorKind::kIo;
  std::string message;
  int code = 0;            // SQLite's result code, kDatabase only
  std::error_code cause;   // the underlying I/O error, when there is one
  // kDatabase only, beside SQLite's code and message: its extended result
  // code (SQLITE_IOERR_FSYNC, SQLITE_READONLY_DBMOVED, ...), the database
  // file and what the library was doing ("opening", "running \"COMMIT\"").
  // Together with `cause` (the system's error of SQLite's last failed file
  // call, where SQLite reports one) they tell a failing disk from a damaged
  // or read-only file.
  int extended_code = 0;
  std::string file;
  std::string step;

  static Error io(std::string message, std::error_code cause);
  static Error not_found(std::string message);
  static Error database(int code, std::string message);
  static Error invalid_data(std::string message);
  // kInvalidArgument with cause invalid_argument.
  static Error invalid_argument(std::string message);
  // invalid_argument: the identifier, quoted, "is not a valid agent
  // identifier".
  static Error invalid_id(std::string_view id);
};

template <class T>
using Result = platform::Expected<T, Error>;

// What value() of a Result that holds an error throws, in every build: a copy
// of the Error (error()), and what() as debug_repr shows it. A mistake of the
// caller's, which checks has_value() first; not one of the expected failures.
using BadResultAccess = platform::BadExpectedAccess<Error>;

// The error as check failures show it.
std::string debug_repr(const Error& e);
std::string debug_repr(ErrorKind kind);

class FatalError : public std::runtime_error {
 public:
  FatalError(const std::string& message, const std::string& cause)
      : std::runtime_error(message + ": " + cause), message_(message), cause_(cause) {}
  // The fixed message over an error value: the value's message is the cause.
  FatalError(const std::string& message, Error error)
      : FatalError(message, error.message) {
    error_ = std::move(error);
  }
  const std::string& message() const { return message_; }
  const std::string& cause() const { return cause_; }
  // The error value underneath, when the error was made from one.
  const std::optional<Error>& error() const { return error_; }

 private:
  std::string message_;
  std::string cause_;
  std::optional<Error> error_;
};

}  // namespace vesh::common
