// PDF text through the separate program, on PDFs made by reportlab, qpdf and
// img2pdf, and on damaged ones; a hung program is killed after its deadline.
#include "vault/pdf_text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "util/process/child.h"
#include "util/process/testing.h"
#include "util/text.h"
#include "vault/testing.h"

namespace zub::vault::files {
namespace {

using process::testing::read_text;
using process::testing::TempDir;
using process::testing::write_text;

// Takes the program from $ZUB_BUILD_DIR, or from build relative to the working directory when that
// variable is unset.
std::string program() {
  const char* build = std::getenv("ZUB_BUILD_DIR");
  return std::string(build ? build : "build") + "/zub-vault-pdf-text";
}

// Makes fixtures and throws on any failure, so SetUpTestSuite stops instead of running the tests
// with missing files.
void run_tool(const std::string& name, std::vector<std::string> args) {
  auto r = process::run({.program = name, .args = std::move(args)}, {.timeout = std::chrono::seconds(60)});
  if (!r.ok() || r->exit_code != 0) {
    throw std::runtime_error(name + " failed: " + (r.ok() ? r->err : r.error().message()));
  }
}

class PdfTextTest : public ::testing::Test {
 protected:
  // Fixtures are made once for the whole suite. The PDFs with text come from make_pdfs.py, qpdf
  // adds one copy that needs a user password and one with only an owner password, and img2pdf adds
  // a page that holds only an image.
  static void SetUpTestSuite() {
    dir = new TempDir;
    run_tool("/usr/bin/python3", {testing::source_dir() + "/vault/testdata/make_pdfs.py", dir->path()});
    run_tool("qpdf", {"--encrypt", "user-pw", "owner-pw", "256", "--", *dir / "one.pdf", *dir / "enc_user.pdf"});
    run_tool("qpdf", {"--encrypt", "", "owner-pw", "256", "--", *dir / "one.pdf", *dir / "enc_owner.pdf"});
    run_tool("convert", {"-size", "40x30", "xc:red", *dir / "red.png"});
    run_tool("img2pdf", {*dir / "red.png", "-o", *dir / "image.pdf"});
    const std::string one = read_text(*dir / "one.pdf");
    // Half of a valid file, and a PDF header followed by control bytes, give two damaged inputs.
    write_text(*dir / "truncated.pdf", one.substr(0, one.size() / 2));
    write_text(*dir / "garbage.pdf", "%PDF-1.4\n" + std::string(5000, '\x07') + "trailer<<>>");
  }
  static void TearDownTestSuite() { delete dir; }

  static std::string text(const std::string& name, std::chrono::milliseconds deadline = EXTRACT_SECONDS) {
    return pdf_text(*dir / name, program(), deadline);
  }

  static TempDir* dir;
};
TempDir* PdfTextTest::dir = nullptr;

TEST_F(PdfTextTest, KnownText) {
  EXPECT_EQ(text("one.pdf"), "Known text on the only page.");
  const std::string long_text = text("long.pdf");
  // The test checks a range rather than an exact size, since the cleaned text may differ slightly
  // from what was written.
  EXPECT_GT(long_text.size(), 39'000u);
  EXPECT_LE(long_text.size(), 40'010u);
  EXPECT_EQ(long_text.substr(0, 20), "abcdefghijabcdefghij");
}

// MAX_PAGES is 200, so text from page 201 of the 250 pages must be absent; pages are joined by a
// single newline.
TEST_F(PdfTextTest, ReadsTwoHundredPages) {
  const std::string t = text("pages250.pdf");
  EXPECT_NE(t.find("Page 1 of many.\nPage 2 of many."), std::string::npos);
  EXPECT_NE(t.find("Page 200 of many."), std::string::npos);
  EXPECT_EQ(t.find("Page 201"), std::string::npos);
}

TEST_F(PdfTextTest, NothingFromEncryptedDamagedOrImageFiles) {
  // missing.pdf is never created, so a file that fails to load also gives an empty string.
  for (const char* name : {"enc_user.pdf", "enc_owner.pdf", "truncated.pdf", "garbage.pdf", "image.pdf", "missing.pdf"}) {
    EXPECT_EQ(text(name), "") << name;
  }
}

TEST_F(PdfTextTest, CutAtACharacterBoundary) {
  const std::string t = text("wide.pdf");
  EXPECT_LE(t.size(), MAX_TEXT);
  // A UTF-8 character takes at most four bytes, so a cut at a character boundary lands within four
  // bytes below MAX_TEXT.
  EXPECT_GT(t.size(), MAX_TEXT - 4);
  EXPECT_TRUE(is_utf8(t));
}

// A 200 ms deadline must finish well within 3 seconds. Whatever text arrives must be a prefix of
// the full text, which shows that pages stop cleanly.
TEST_F(PdfTextTest, AShortDeadlineStopsEarly) {
  const std::string full = text("pages250.pdf");
  const auto start = std::chrono::steady_clock::now();
  const std::string t = text("pages250.pdf", std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(full.substr(0, t.size()), t);  // what came is the start of the whole
}

// A script that prints and then sleeps acts as a hung program. The parent waits the deadline plus
// one second, so at least 1.1 s, and drops the partial output.
TEST_F(PdfTextTest, AHungProgramIsKilledAfterTheDeadline) {
  TempDir bin;
  const std::string hang = bin / "hang";
  write_text(hang, "#!/bin/sh\necho partial text\nexec sleep 60\n");
  ASSERT_EQ(::chmod(hang.c_str(), 0700), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(pdf_text(*dir / "one.pdf", hang, std::chrono::milliseconds(200)), "");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1100));
  EXPECT_LT(took, std::chrono::seconds(5));
  // a crash is taken as nothing too, and the caller carries on
  write_text(hang, "#!/bin/sh\necho partial\nkill -SEGV $$\n");
  EXPECT_EQ(pdf_text(*dir / "one.pdf", hang, std::chrono::milliseconds(200)), "");
  // The real program still works after the killed and crashed runs.
  EXPECT_EQ(text("one.pdf"), "Known text on the only page.");
}

// 600,000 bytes exceed MAX_TEXT of 512,000, so output over the cap counts as a failure and gives
// nothing, not a truncated prefix.
TEST_F(PdfTextTest, OutputOverTheCapIsNothing) {
  TempDir bin;
  const std::string chatty = bin / "chatty";
  write_text(chatty, "#!/bin/sh\nhead -c 600000 /dev/zero | tr '\\0' a\n");
  ASSERT_EQ(::chmod(chatty.c_str(), 0700), 0);
  EXPECT_EQ(pdf_text(*dir / "one.pdf", chatty, std::chrono::milliseconds(5000)), "");
}

}  // namespace
}  // namespace zub::vault::files
