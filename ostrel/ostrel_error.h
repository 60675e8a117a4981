// The error value of the JPEG recompression component.
//
// Every fallible operation of ostrel returns an ostrel::Result<T>: its value or an
// OstrelError, which holds an exit code and a message. Each level that passes an
// error on appends one "\n at file:line:column" line to the message (innermost
// first), so the displayed text reads like a short trace; the first line and the
// code never change. An error is one pointer wide, moved, never shared, and may be
// handed to another thread.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#if !defined(__clang__)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.h"

namespace ostrel {

// Where an error passed: the caller's location, as a default argument. clang 14
// (the fuzzing build) has no std::source_location with libstdc++ 12, so it uses
// the builtins instead, which g++ 12 lacks for columns.
struct SourceLocation {
  const char* file = "";
  unsigned line_number = 0;
  unsigned column_number = 0;

#if defined(__clang__)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) {
    return {file, line, column};
  }
#else
  static constexpr SourceLocation current(std::source_location l = std::source_location::current()) {
    return {l.file_name(), l.line(), l.column()};
  }
#endif
  const char* file_name() const { return file; }
  unsigned line() const { return line_number; }
  unsigned column() const { return column_number; }
};

// The fixed, sparse table of failure kinds; only the name is ever shown.
enum class ExitCode : std::uint16_t {
  AssertionFailure = 1,
  ShortRead = 3,
  Unsupported4Colors = 4,
  CoefficientOutOfRange = 6,
  StreamInconsistent = 7,
  ProgressiveUnsupported = 8,
  SamplingBeyondTwoUnsupported = 10,
  VersionUnsupported = 13,
  OsError = 33,
  UnsupportedJpeg = 42,
  UnsupportedJpegWithZeroIdct0 = 43,
  InvalidResetCode = 44,
  InvalidPadding = 45,
  BadOstrelFile = 102,
  ChannelFailure = 103,
  IntegerCastOverflow = 1000,
  VerificationLengthMismatch = 1004,
  VerificationContentMismatch = 1005,
  SyntaxError = 1006,
  FileNotFound = 1007,
  ExternalVerificationFailed = 1008,
};

// The variant name ("BadOstrelFile"); "unknown" for a value outside the table.
std::string_view exit_code_name(ExitCode code);

class OstrelError {
 public:
  OstrelError(ExitCode exit_code, std::string_view message);

  ExitCode exit_code() const { return i->exit_code; }
  // The first line and every context line added since.
  const std::string& message() const { return i->message; }

  // Appends "\n at " and the location; the code stays.
  void add_context(const SourceLocation& location);

  // "{code name}: {message}".
  std::string display() const;
  // Nested structure dump for diagnostics; `alternate` lays it out on indented lines.
  std::string debug(bool alternate = false) const;

 private:
  struct OstrelErrorInternal {
    ExitCode exit_code;
    std::string message;
  };
  std::unique_ptr<OstrelErrorInternal> i;
};

// A value or a OstrelError.
template <class T>
using Result = zub::BasicResult<T, OstrelError>;

inline Result<void> ok() { return {}; }

// A new error with the caller's location already added as its first context line.
OstrelError err_exit_code(ExitCode code, std::string_view message,
                          const SourceLocation& location = SourceLocation::current());

// A result passed on: a failure gains the caller's location, a success is untouched.
template <class T>
Result<T> context(Result<T> result, const SourceLocation& location = SourceLocation::current()) {
  if (!result.ok()) result.error().add_context(location);
  return result;
}

// An I/O failure as the component's byte-level interfaces report it: a kind, a text
// and, when an OstrelError had to travel through an I/O interface, that error.
struct IoError {
  zub::ErrorKind kind = zub::ErrorKind::Other;
  std::string text;
  std::unique_ptr<OstrelError> payload;

  // The I/O error that carries `error` (kind other) so that it comes back unchanged.
  static IoError wrap(OstrelError error);
  // The end-of-data failure of an exact read.
  static IoError short_read();
};

// Conversions into OstrelError; each adds the converting call site as context,
// except an I/O error that carries an OstrelError, which comes back as it was.
OstrelError from_io(IoError error, const SourceLocation& location = SourceLocation::current());
OstrelError from_error(const zub::Error& error,
                       const SourceLocation& location = SourceLocation::current());
OstrelError cast_overflow(const SourceLocation& location = SourceLocation::current());
OstrelError channel_receive_failed(const SourceLocation& location = SourceLocation::current());
OstrelError channel_send_failed(const SourceLocation& location = SourceLocation::current());

// A checked integer narrowing: IntegerCastOverflow when `v` does not fit in To.
template <class To, class From>
Result<To> checked_cast(From v, const SourceLocation& location = SourceLocation::current()) {
  if (!std::in_range<To>(v)) return cast_overflow(location);
  return static_cast<To>(v);
}

}  // namespace ostrel

// Evaluates an ostrel::Result; on failure adds this statement's location and returns
// the error from the enclosing function, otherwise yields the value.
#define OSTREL_TRY(expr)                                                          \
  ({                                                                             \
    auto ostrel_try_result_ = (expr);                                            \
    if (!ostrel_try_result_.ok()) {                                              \
      ostrel_try_result_.error().add_context(ostrel::SourceLocation::current());   \
      return std::move(ostrel_try_result_).take_error();                         \
    }                                                                            \
    std::move(ostrel_try_result_).value();                                       \
  })
