/*
 * Builds, extends, prints and converts the component's error value. An OstrelError owns one heap
 * block with the code and the message. err_exit_code and the conversion functions create it and
 * add the caller's location as the first context line, and add_context appends each later line
 * with the path shortened by short_path. IoError::wrap lets an OstrelError cross an I/O interface
 * inside the payload, and from_io hands that payload back untouched. An IoError or zub::Error
 * without a payload becomes ShortRead for an unexpected end of data and OsError otherwise.
 */
#include "ostrel/ostrel_error.h"

#include <fmt/format.h>

#include "util/text.h"

namespace ostrel {

namespace {

// Locations are spelt from the component's folder on, so that messages do not
// carry the build machine's paths.
std::string_view short_path(std::string_view path) {
  // rfind takes the last match, and at + 1 drops its leading slash, so
  // "/build/src/ostrel/jpeg/x.cc" becomes "ostrel/jpeg/x.cc"; a path without "/ostrel/" is shown
  // whole.
  const auto at = path.rfind("/ostrel/");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace

std::string_view exit_code_name(ExitCode code) {
  switch (code) {
    case ExitCode::AssertionFailure: return "AssertionFailure";
    case ExitCode::ShortRead: return "ShortRead";
    case ExitCode::Unsupported4Colors: return "Unsupported4Colors";
    case ExitCode::CoefficientOutOfRange: return "CoefficientOutOfRange";
    case ExitCode::StreamInconsistent: return "StreamInconsistent";
    case ExitCode::ProgressiveUnsupported: return "ProgressiveUnsupported";
    case ExitCode::SamplingBeyondTwoUnsupported: return "SamplingBeyondTwoUnsupported";
    case ExitCode::VersionUnsupported: return "VersionUnsupported";
    case ExitCode::OsError: return "OsError";
    case ExitCode::UnsupportedJpeg: return "UnsupportedJpeg";
    case ExitCode::UnsupportedJpegWithZeroIdct0: return "UnsupportedJpegWithZeroIdct0";
    case ExitCode::InvalidResetCode: return "InvalidResetCode";
    case ExitCode::InvalidPadding: return "InvalidPadding";
    case ExitCode::BadOstrelFile: return "BadOstrelFile";
    case ExitCode::ChannelFailure: return "ChannelFailure";
    case ExitCode::IntegerCastOverflow: return "IntegerCastOverflow";
    case ExitCode::VerificationLengthMismatch: return "VerificationLengthMismatch";
    case ExitCode::VerificationContentMismatch: return "VerificationContentMismatch";
    case ExitCode::SyntaxError: return "SyntaxError";
    case ExitCode::FileNotFound: return "FileNotFound";
    case ExitCode::ExternalVerificationFailed: return "ExternalVerificationFailed";
  }
  // Reached only for a value cast into ExitCode that no case names.
  return "unknown";
}

OstrelError::OstrelError(ExitCode exit_code, std::string_view message)
    : i(std::make_unique<OstrelErrorInternal>(OstrelErrorInternal{exit_code, std::string(message)})) {}

// Each call adds exactly one line, for example "\n at ostrel/jpeg/x.cc:12:5", so the count of
// newlines equals the number of levels passed.
void OstrelError::add_context(const SourceLocation& location) {
  i->message += fmt::format("\n at {}:{}:{}", short_path(location.file_name()), location.line(),
                            location.column());
}

std::string OstrelError::display() const {
  return fmt::format("{}: {}", exit_code_name(i->exit_code), i->message);
}

std::string OstrelError::debug(bool alternate) const {
  if (alternate) {
    // Braces are doubled because fmt reads single ones as fields; the message goes through
    // debug_quoted so its quotes and newlines appear escaped.
    return fmt::format(
        "OstrelError {{\n    i: OstrelErrorInternal {{\n        exit_code: {},\n        message: {},\n    }},\n}}",
        exit_code_name(i->exit_code), zub::debug_quoted(i->message));
  }
  return fmt::format("OstrelError {{ i: OstrelErrorInternal {{ exit_code: {}, message: {} }} }}",
                     exit_code_name(i->exit_code), zub::debug_quoted(i->message));
}

OstrelError err_exit_code(ExitCode code, std::string_view message, const SourceLocation& location) {
  OstrelError e(code, message);
  e.add_context(location);
  return e;
}

IoError IoError::wrap(OstrelError error) {
  IoError io;
  io.kind = zub::ErrorKind::Other;
  // The text is the full display string, so a reader that sees only the I/O error still gets the
  // code name and the trace.
  io.text = error.display();
  io.payload = std::make_unique<OstrelError>(std::move(error));
  return io;
}

IoError IoError::short_read() {
  IoError io;
  io.kind = zub::ErrorKind::UnexpectedEof;
  io.text = "failed to fill whole buffer";
  return io;
}

OstrelError from_io(IoError error, const SourceLocation& location) {
  // A carried error returns without this call site, so its trace stays exactly as it was when it
  // was wrapped.
  if (error.payload) return std::move(*error.payload);
  OstrelError e(error.kind == zub::ErrorKind::UnexpectedEof ? ExitCode::ShortRead : ExitCode::OsError, error.text);
  e.add_context(location);
  return e;
}

OstrelError from_error(const zub::Error& error, const SourceLocation& location) {
  OstrelError e(error.kind() == zub::ErrorKind::UnexpectedEof ? ExitCode::ShortRead : ExitCode::OsError,
                error.display());
  e.add_context(location);
  return e;
}

OstrelError cast_overflow(const SourceLocation& location) {
  return err_exit_code(ExitCode::IntegerCastOverflow, "out of range integral type conversion attempted", location);
}

OstrelError channel_receive_failed(const SourceLocation& location) {
  return err_exit_code(ExitCode::ChannelFailure, "receiving on a closed channel", location);
}

OstrelError channel_send_failed(const SourceLocation& location) {
  return err_exit_code(ExitCode::ChannelFailure, "sending on a closed channel", location);
}

}  // namespace ostrel
