/*
 * Checks that BRINDLET_TRY_CTX stacks context lines innermost first, and that both debug forms
 * quote and escape the message. It also checks that I/O errors map to ShortRead or OsError, that a
 * wrapped brindlet error passes through unchanged, and that the codes keep their fixed numbers and
 * names.
 */
#include "brindlet/brindlet_error.h"

#include <gtest/gtest.h>

#include <regex>

namespace brindlet {
namespace {

// inner adds the first context line where it creates the error, and middle and outer each add one
// more, three lines in all.
Result<int> inner() { return err_exit_code(ExitCode::InvalidDeflate, "Invalid length code"); }
Result<int> middle() { return BRINDLET_TRY_CTX(inner()); }
Result<int> outer() { return BRINDLET_TRY_CTX(middle()); }

TEST(BrindletError, DebugFormShowsCodeAndEscapedContextLines) {
  const Result<int> r = outer();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code(), ExitCode::InvalidDeflate);
  // the message, then three lines: where it was made and the two layers, innermost first
  const std::regex debug_form(
      R"(BrindletErrorInternal \{ exit_code: InvalidDeflate, message: "Invalid length code)"
      R"((\\n at brindlet/brindlet_error_test\.cc:\d+:\d+){3}" \})");
  // The regex expects the escaped "\n at" lines exactly three times, each followed by line and
  // column numbers.
  EXPECT_TRUE(std::regex_match(r.error().debug(), debug_form)) << r.error().debug();
  const std::string& m = r.error().message();
  const size_t first = m.find("\n at ");
  const size_t second = m.find("\n at ", first + 1);
  const size_t third = m.find("\n at ", second + 1);
  ASSERT_NE(third, std::string::npos);
  // Reads the number after the first colon past a line's start, so "\n at
  // brindlet/brindlet_error_test.cc:585:…" gives 585, because stoi stops at the next colon.
  auto line_of = [&](size_t at) { return std::stoi(m.substr(m.find(':', at) + 1)); };
  // inner() sits above middle() which sits above outer()
  EXPECT_LT(line_of(first), line_of(second));
  EXPECT_LT(line_of(second), line_of(third));
}

TEST(BrindletError, PrettyDebugAndEscapes) {
  const BrindletError e(ExitCode::ShortRead, "a\"b\\c\td\x01");
  EXPECT_EQ(e.debug(), R"(BrindletErrorInternal { exit_code: ShortRead, message: "a\"b\\c\td\u{1}" })");
  EXPECT_EQ(e.debug_pretty(),
            "BrindletErrorInternal {\n    exit_code: ShortRead,\n    message: \"a\\\"b\\\\c\\td\\u{1}\",\n}");
}

TEST(BrindletError, IoConversion) {
  struct Case {
    zub::ErrorKind kind;
    ExitCode expected;
  };
  for (const Case c : {Case{zub::ErrorKind::UnexpectedEof, ExitCode::ShortRead},
                       Case{zub::ErrorKind::InvalidData, ExitCode::OsError}}) {
    // The zub::Error converts implicitly to the IoError variant.
    const BrindletError e = from_io_error(zub::Error(c.kind, "failed to fill whole buffer"));
    EXPECT_EQ(e.exit_code(), c.expected);
    EXPECT_TRUE(e.message().starts_with("failed to fill whole buffer\n at brindlet/")) << e.message();
  }
  // a brindlet error travelling through an I/O error comes back unchanged
  const BrindletError original = err_exit_code(ExitCode::PlainTextLimit, "Plain text limit exceeded");
  const BrindletError back = from_io_error(original);
  EXPECT_EQ(back.exit_code(), ExitCode::PlainTextLimit);
  // Equal messages show that from_io_error added no context line.
  EXPECT_EQ(back.message(), original.message());
}

TEST(BrindletError, CodesHaveTheirNumbers) {
  EXPECT_EQ(static_cast<int>(ExitCode::ReadDeflate), 1);
  EXPECT_EQ(static_cast<int>(ExitCode::ZstdError), 14);
  EXPECT_EQ(static_cast<int>(ExitCode::PlainTextLimit), 27);
  EXPECT_STREQ(exit_code_name(ExitCode::NoCompressionCandidates), "NoCompressionCandidates");
}

}  // namespace
}  // namespace brindlet
