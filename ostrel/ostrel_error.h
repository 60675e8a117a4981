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
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.h"

namespace ostrel {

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
  void add_context(const std::source_location& location);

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

// A value or an OstrelError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(OstrelError error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, OstrelError> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const OstrelError& error() const { return std::get<1>(v_); }
  OstrelError& error() { return std::get<1>(v_); }
  OstrelError&& take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, OstrelError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(OstrelError error) : e_(std::move(error)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const OstrelError& error() const { return *e_; }
  OstrelError& error() { return *e_; }
  OstrelError&& take_error() && { return std::move(*e_); }

 private:
  std::optional<OstrelError> e_;
};

inline Result<void> ok() { return {}; }

// A new error with the caller's location already added as its first context line.
OstrelError err_exit_code(ExitCode code, std::string_view message,
                          const std::source_location& location = std::source_location::current());

// A result passed on: a failure gains the caller's location, a success is untouched.
template <class T>
Result<T> context(Result<T> result, const std::source_location& location = std::source_location::current()) {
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
OstrelError from_io(IoError error, const std::source_location& location = std::source_location::current());
OstrelError from_error(const zub::Error& error,
                       const std::source_location& location = std::source_location::current());
OstrelError cast_overflow(const std::source_location& location = std::source_location::current());
OstrelError channel_receive_failed(const std::source_location& location = std::source_location::current());
OstrelError channel_send_failed(const std::source_location& location = std::source_location::current());

// A checked integer narrowing: IntegerCastOverflow when `v` does not fit in To.
template <class To, class From>
Result<To> checked_cast(From v, const std::source_location& location = std::source_location::current()) {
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
      ostrel_try_result_.error().add_context(std::source_location::current());   \
      return std::move(ostrel_try_result_).take_error();                         \
    }                                                                            \
    std::move(ostrel_try_result_).value();                                       \
  })
