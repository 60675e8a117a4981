/*
 * Builds brindlet errors, each owning one heap record that holds the code and a message.
 * add_context appends a "\n at file:line:column" line whose path is trimmed to start at
 * "brindlet/". from_io and from_io_error turn I/O failures into brindlet errors, and err_exit_code
 * creates a fresh error that already carries its first context line. debug and debug_pretty print
 * the code through exit_code_name and the message through zub::debug_quoted.
 */
#include "brindlet/brindlet_error.h"

#include <fmt/format.h>

#include "util/text.h"

namespace brindlet {

namespace {

// Source paths are shown from the component's folder on, so that messages do not
// depend on where the tree was built.
std::string_view short_file_name(const char* file) {
  // rfind takes the last "brindlet/" in the path, so "/build/src/brindlet/cabac_codec.cc" shows as
  // "brindlet/cabac_codec.cc". A path without it is kept whole.
  std::string_view f(file);
  const size_t at = f.rfind("brindlet/");
  return at == std::string_view::npos ? f : f.substr(at);
}

}  // namespace

// Every enumerator has a case, so "Unknown" is returned only for a number with no enumerator, such
// as 0 or 13.
const char* exit_code_name(ExitCode code) {
  switch (code) {
    case ExitCode::ReadDeflate: return "ReadDeflate";
    case ExitCode::InvalidPredictionData: return "InvalidPredictionData";
    case ExitCode::AnalyzeFailed: return "AnalyzeFailed";
    case ExitCode::RecompressFailed: return "RecompressFailed";
    case ExitCode::RoundtripMismatch: return "RoundtripMismatch";
    case ExitCode::ReadBlock: return "ReadBlock";
    case ExitCode::PredictBlock: return "PredictBlock";
    case ExitCode::PredictTree: return "PredictTree";
    case ExitCode::RecreateBlock: return "RecreateBlock";
    case ExitCode::RecreateTree: return "RecreateTree";
    case ExitCode::EncodeBlock: return "EncodeBlock";
    case ExitCode::InvalidCompressedWrapper: return "InvalidCompressedWrapper";
    case ExitCode::ZstdError: return "ZstdError";
    case ExitCode::InvalidParameterHeader: return "InvalidParameterHeader";
    case ExitCode::ShortRead: return "ShortRead";
    case ExitCode::OsError: return "OsError";
    case ExitCode::GeneralFailure: return "GeneralFailure";
    case ExitCode::InvalidIDat: return "InvalidIDat";
    case ExitCode::MatchNotFound: return "MatchNotFound";
    case ExitCode::InvalidDeflate: return "InvalidDeflate";
    case ExitCode::NoCompressionCandidates: return "NoCompressionCandidates";
    case ExitCode::InvalidParameter: return "InvalidParameter";
    case ExitCode::AssertionFailure: return "AssertionFailure";
    case ExitCode::NonZeroPadding: return "NonZeroPadding";
    case ExitCode::PredictionFailure: return "PredictionFailure";
    case ExitCode::PlainTextLimit: return "PlainTextLimit";
  }
  return "Unknown";
}

BrindletError::BrindletError(ExitCode exit_code, std::string message)
    : inner_(std::make_unique<BrindletErrorInternal>(BrindletErrorInternal{exit_code, std::move(message)})) {}

// Copying duplicates the heap record, so a later add_context on either copy leaves the other
// unchanged.
BrindletError::BrindletError(const BrindletError& other)
    : inner_(std::make_unique<BrindletErrorInternal>(*other.inner_)) {}

BrindletError& BrindletError::operator=(const BrindletError& other) {
  if (this != &other) inner_ = std::make_unique<BrindletErrorInternal>(*other.inner_);
  return *this;
}

BrindletError& BrindletError::add_context(SourceLocation loc) & {
  inner_->message += fmt::format("\n at {}:{}:{}", short_file_name(loc.file_name()), loc.line(), loc.column());
  return *this;
}

BrindletError&& BrindletError::add_context(SourceLocation loc) && {
  // The rvalue form reuses the lvalue one, then moves the error out. This lets a temporary be
  // extended and returned in one expression, as BRINDLET_TRY_CTX does.
  add_context(loc);
  return std::move(*this);
}

BrindletError BrindletError::from_io(const zub::Error& io, SourceLocation loc) {
  // Only UnexpectedEof maps to ShortRead; every other kind becomes OsError.
  const ExitCode code = io.kind() == zub::ErrorKind::UnexpectedEof ? ExitCode::ShortRead : ExitCode::OsError;
  BrindletError e(code, io.display());
  e.add_context(loc);
  return e;
}

BrindletError from_io_error(IoError io, SourceLocation loc) {
  // A wrapped brindlet error is returned as it is, with no new context line. Only plain I/O errors
  // gain a line, through from_io.
  if (auto* wrapped = std::get_if<BrindletError>(&io)) return std::move(*wrapped);
  return BrindletError::from_io(std::get<zub::Error>(io), loc);
}

std::string BrindletError::debug() const {
  // debug_quoted escapes the message, so each context line's newline shows as a backslash and n.
  return fmt::format("BrindletErrorInternal {{ exit_code: {}, message: {} }}", exit_code_name(exit_code()),
                     zub::debug_quoted(message()));
}

std::string BrindletError::debug_pretty() const {
  return fmt::format("BrindletErrorInternal {{\n    exit_code: {},\n    message: {},\n}}",
                     exit_code_name(exit_code()), zub::debug_quoted(message()));
}

// The context line is added at creation, so the first "at" line names the place that raised the
// error.
BrindletError err_exit_code(ExitCode exit_code, std::string message, SourceLocation loc) {
  BrindletError e(exit_code, std::move(message));
  e.add_context(loc);
  return e;
}

}  // namespace brindlet
