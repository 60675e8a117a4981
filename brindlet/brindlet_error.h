// The error value of the brindlet component, and its Result<T>.
//
// A BrindletError is an exit code naming the kind of failure and a message that
// grows one "\n at file:line:column" line for each layer that passes it on and
// wants to be seen (innermost first). It owns a single heap record, so a result
// carrying one stays one pointer wide. The component never prints errors; the
// archiver shows them in their debug form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#if !defined(__clang__)
#include <source_location>
#endif
#include <string>
#include <utility>
#include <variant>

#include "util/error.h"

namespace brindlet {

// The caller's place in the source, as a default argument gives it. clang 14
// with this libstdc++ has no std::source_location; its builtins serve there.
#if defined(__clang__)
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) {
    return SourceLocation(file, line, column);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  constexpr unsigned column() const { return column_; }

 private:
  constexpr SourceLocation(const char* f, unsigned l, unsigned c) : file_(f), line_(l), column_(c) {}
  const char* file_;
  unsigned line_;
  unsigned column_;
};
#else
using SourceLocation = std::source_location;
#endif

// Kinds of failure. The numbers are part of what callers see; there is no 0 and no 13.
enum class ExitCode : std::uint8_t {
  ReadDeflate = 1,
  InvalidPredictionData = 2,
  AnalyzeFailed = 3,
  RecompressFailed = 4,
  RoundtripMismatch = 5,
  ReadBlock = 6,
  PredictBlock = 7,
  PredictTree = 8,
  RecreateBlock = 9,
  RecreateTree = 10,
  EncodeBlock = 11,
  InvalidCompressedWrapper = 12,
  ZstdError = 14,
  InvalidParameterHeader = 15,
  ShortRead = 16,
  OsError = 17,
  GeneralFailure = 18,
  InvalidIDat = 19,
  MatchNotFound = 20,
  InvalidDeflate = 21,
  NoCompressionCandidates = 22,
  InvalidParameter = 23,
  AssertionFailure = 24,
  NonZeroPadding = 25,
  PredictionFailure = 26,
  PlainTextLimit = 27,
};

// The code's name as written in the debug form ("InvalidDeflate").
const char* exit_code_name(ExitCode code);

// The one heap record of an error.
struct BrindletErrorInternal {
  ExitCode exit_code;
  std::string message;  // the message, then one context line per add_context
};

class BrindletError {
 public:
  // A new error holding a copy of the message; no context line yet.
  BrindletError(ExitCode exit_code, std::string message);
  BrindletError(const BrindletError& other);
  BrindletError& operator=(const BrindletError& other);
  BrindletError(BrindletError&&) noexcept = default;
  BrindletError& operator=(BrindletError&&) noexcept = default;

  ExitCode exit_code() const { return inner_->exit_code; }
  const std::string& message() const { return inner_->message; }

  // Appends "\n at " and the caller's location ("brindlet/x.cc:12:7").
  BrindletError& add_context(SourceLocation loc = SourceLocation::current()) &;
  BrindletError&& add_context(SourceLocation loc = SourceLocation::current()) &&;

  // An I/O error turned into a brindlet one: ShortRead for an unexpected end of
  // input, OsError otherwise; the message is the I/O error's display text, and
  // the converting place adds its context line.
  static BrindletError from_io(const zub::Error& io,
                               SourceLocation loc = SourceLocation::current());

  // BrindletErrorInternal { exit_code: InvalidDeflate, message: "..." }
  std::string debug() const;
  // The alternate form: one field per line, indented by four spaces.
  std::string debug_pretty() const;

 private:
  std::unique_ptr<BrindletErrorInternal> inner_;
};

// An I/O error as an output sink may report it: either an ordinary I/O error or a
// brindlet error travelling through the sink.
using IoError = std::variant<zub::Error, BrindletError>;

// The conversion from an I/O error: a wrapped brindlet error comes back as it
// was, with no line added; anything else as from_io.
BrindletError from_io_error(IoError io, SourceLocation loc = SourceLocation::current());

// A new error with the caller's context line, ready to be returned as the failure
// of any Result.
BrindletError err_exit_code(ExitCode exit_code, std::string message,
                            SourceLocation loc = SourceLocation::current());

// A value or a BrindletError.
template <class T>
using Result = zub::BasicResult<T, BrindletError>;

inline Result<void> ok() { return {}; }

}  // namespace brindlet

// Evaluates a brindlet Result; on failure returns its error unchanged from the
// enclosing function, otherwise yields the value.
#define BRINDLET_TRY(expr)                                                        \
  ({                                                                              \
    auto brindlet_try_result_ = (expr);                                           \
    if (!brindlet_try_result_.ok()) return std::move(brindlet_try_result_).take_error(); \
    std::move(brindlet_try_result_).value();                                      \
  })

// The same, adding the context line of this place to a failure.
#define BRINDLET_TRY_CTX(expr)                                                    \
  ({                                                                              \
    auto brindlet_try_result_ = (expr);                                           \
    if (!brindlet_try_result_.ok())                                               \
      return std::move(brindlet_try_result_).take_error().add_context();          \
    std::move(brindlet_try_result_).value();                                      \
  })
