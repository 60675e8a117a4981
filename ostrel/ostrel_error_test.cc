/*
 * Checks how an error travels: one message line per propagation level with the innermost location
 * first, and context leaving successes alone. It also checks that an error wrapped for I/O comes
 * back unchanged, how I/O failures and narrowing overflows map to codes, the printed name of every
 * code, and the escaping in the debug form.
 */
#include "ostrel/ostrel_error.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ostrel {
namespace {

// One line comes from err_exit_code; pass_once and pass_twice each add one through OSTREL_TRY,
// giving three context lines in all.
Result<void> raise_short() { return err_exit_code(ExitCode::BadOstrelFile, "Too big compressed header"); }
Result<void> pass_once() {
  OSTREL_TRY(raise_short());
  return ok();
}
Result<int> pass_twice() {
  OSTREL_TRY(pass_once());
  return 1;
}

// The first message line has no newline before it, so this counts only the context lines.
std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(OstrelErrorTest, DisplayCarriesOneLinePerLevel) {
  auto r = pass_twice();
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().display();
  // rfind at position 0 is a prefix test: the first context line must name this file, shortened to
  // start at ostrel/.
  EXPECT_EQ(text.rfind("BadOstrelFile: Too big compressed header\n at ostrel/ostrel_error_test.cc:", 0), 0u) << text;
  EXPECT_EQ(count_lines(text), 3u);
  EXPECT_EQ(r.error().exit_code(), ExitCode::BadOstrelFile);
}

TEST(OstrelErrorTest, ContextOnSuccessChangesNothing) {
  Result<int> r = context(Result<int>(7));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 7);
  Result<void> failed = context(raise_short());
  // The location from err_exit_code plus the one added by context.
  EXPECT_EQ(count_lines(failed.error().message()), 2u);
}

TEST(OstrelErrorTest, WrappedErrorComesBackUnchanged) {
  OstrelError inner = err_exit_code(ExitCode::InvalidResetCode, "invalid reset ff 12 code found in stream");
  const std::string before = inner.message();
  OstrelError back = from_io(IoError::wrap(std::move(inner)));
  EXPECT_EQ(back.exit_code(), ExitCode::InvalidResetCode);
  // Equal messages show that from_io added no line for the carried error.
  EXPECT_EQ(back.message(), before);
}

TEST(OstrelErrorTest, IoConversions) {
  OstrelError eof = from_io(IoError::short_read());
  EXPECT_EQ(eof.exit_code(), ExitCode::ShortRead);
  EXPECT_EQ(eof.message().substr(0, eof.message().find('\n')), "failed to fill whole buffer");
  // short_read carries no payload, so from_io adds exactly its own location.
  EXPECT_EQ(count_lines(eof.message()), 1u);

  // A kind other than unexpected end of data maps to OsError.
  OstrelError capped = from_error(zub::Error::invalid_data("transform output exceeds limit"));
  EXPECT_EQ(capped.exit_code(), ExitCode::OsError);
  EXPECT_EQ(capped.message().substr(0, capped.message().find('\n')), "transform output exceeds limit");
  EXPECT_EQ(from_error(zub::Error::unexpected_eof("cut")).exit_code(), ExitCode::ShortRead);

  // 300 does not fit in uint8_t, while 255 does and comes back as it was.
  auto cast = checked_cast<std::uint8_t>(300);
  ASSERT_FALSE(cast.ok());
  EXPECT_EQ(cast.error().display().substr(0, cast.error().display().find('\n')),
            "IntegerCastOverflow: out of range integral type conversion attempted");
  EXPECT_EQ(count_lines(cast.error().message()), 1u);
  EXPECT_EQ(checked_cast<std::uint8_t>(255).value(), 255);

  // The 46 characters are the 16 of "ChannelFailure: ", the 29 of the message and the newline that
  // starts the context line.
  EXPECT_EQ(channel_receive_failed().display().substr(0, 46), "ChannelFailure: receiving on a closed channel\n");
  EXPECT_EQ(channel_send_failed().message().substr(0, 27), "sending on a closed channel");
}

TEST(OstrelErrorTest, EveryCodeDisplaysAsItsName) {
  const std::vector<std::pair<ExitCode, std::string>> table = {
      {ExitCode::AssertionFailure, "AssertionFailure"},
      {ExitCode::ShortRead, "ShortRead"},
      {ExitCode::Unsupported4Colors, "Unsupported4Colors"},
      {ExitCode::CoefficientOutOfRange, "CoefficientOutOfRange"},
      {ExitCode::StreamInconsistent, "StreamInconsistent"},
      {ExitCode::ProgressiveUnsupported, "ProgressiveUnsupported"},
      {ExitCode::SamplingBeyondTwoUnsupported, "SamplingBeyondTwoUnsupported"},
      {ExitCode::VersionUnsupported, "VersionUnsupported"},
      {ExitCode::OsError, "OsError"},
      {ExitCode::UnsupportedJpeg, "UnsupportedJpeg"},
      {ExitCode::UnsupportedJpegWithZeroIdct0, "UnsupportedJpegWithZeroIdct0"},
      {ExitCode::InvalidResetCode, "InvalidResetCode"},
      {ExitCode::InvalidPadding, "InvalidPadding"},
      {ExitCode::BadOstrelFile, "BadOstrelFile"},
      {ExitCode::ChannelFailure, "ChannelFailure"},
      {ExitCode::IntegerCastOverflow, "IntegerCastOverflow"},
      {ExitCode::VerificationLengthMismatch, "VerificationLengthMismatch"},
      {ExitCode::VerificationContentMismatch, "VerificationContentMismatch"},
      {ExitCode::SyntaxError, "SyntaxError"},
      {ExitCode::FileNotFound, "FileNotFound"},
      {ExitCode::ExternalVerificationFailed, "ExternalVerificationFailed"},
  };
  for (const auto& [code, name] : table) {
    EXPECT_EQ(exit_code_name(code), name);
    // A directly constructed error has no context line, so display is just the name, a colon and
    // the message.
    EXPECT_EQ(OstrelError(code, "m").display(), name + ": m");
  }
  // The numeric values are checked as well, since the table is sparse.
  EXPECT_EQ(static_cast<int>(ExitCode::BadOstrelFile), 102);
  EXPECT_EQ(static_cast<int>(ExitCode::ExternalVerificationFailed), 1008);
}

TEST(OstrelErrorTest, DebugForm) {
  // Built directly, so the embedded quote and newline are the only things debug has to escape.
  const OstrelError e(ExitCode::StreamInconsistent, "say \"hi\"\n at x");
  EXPECT_EQ(e.debug(),
            "OstrelError { i: OstrelErrorInternal { exit_code: StreamInconsistent, message: \"say \\\"hi\\\"\\n at x\" } }");
  EXPECT_NE(e.debug(true).find("\n        exit_code: StreamInconsistent,\n"), std::string::npos);
}

}  // namespace
}  // namespace ostrel
