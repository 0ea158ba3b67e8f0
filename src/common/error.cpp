#include "vesh/common/error.h"

#include "vesh/common/quote.h"

namespace vesh::common {

namespace {

Error make(ErrorKind kind, std::string message, int code, std::error_code cause) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  e.code = code;
  e.cause = cause;
  return e;
}

}  // namespace

Error Error::io(std::string message, std::error_code cause) {
  return make(ErrorKind::kIo, std::move(message), 0, cause);
}

Error Error::not_found(std::string message) {
  return make(ErrorKind::kNotFound, std::move(message), 0, {});
}

Error Error::database(int code, std::string message) {
  return make(ErrorKind::kDatabase, std::move(message), code, {});
}

Error Error::invalid_data(std::string message) {
  return make(ErrorKind::kInvalidData, std::move(message), 0, {});
}

Error Error::invalid_argument(std::string message) {
  return make(ErrorKind::kInvalidArgument, std::move(message), 0,
              std::make_error_code(std::errc::invalid_argument));
}

Error Error::invalid_id(std::string_view id) {
  return Error::invalid_argument(quote(id) + " is not a valid agent identifier");
}

std::string debug_repr(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kIo: return "Io";
    case ErrorKind::kNotFound: return "NotFound";
    case ErrorKind::kDatabase: return "Database";
    case ErrorKind::kInvalidData: return "InvalidData";
    case ErrorKind::kInvalidArgument: return "InvalidArgument";
  }
  return "Unknown";
}

std::string debug_repr(const Error& e) {
  std::string out = debug_repr(e.kind) + " { message: " + quote(e.message);
  // A database error shows its code even when that is 0; the extended code is left out when it
  // merely repeats it.
  if (e.kind == ErrorKind::kDatabase) out += ", code: " + std::to_string(e.code);
  if (e.extended_code != 0 && e.extended_code != e.code)
    out += ", extended_code: " + std::to_string(e.extended_code);
  if (!e.step.empty()) out += ", step: " + quote(e.step);
  if (!e.file.empty()) out += ", file: " + quote(e.file);
  if (e.cause) out += ", cause: " + quote(e.cause.message());
  return out + " }";
}

}  // namespace vesh::common
