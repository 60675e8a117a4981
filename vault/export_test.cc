/*
 * Tests the export renderers against golden files and export_conversation's file handling. The
 * cases cover each format, the mode left to the umask, refusal of existing names and links,
 * unknown and malformed ids, removal after a failed write, and path resolution. The fixture saves
 * one fixed conversation into the VaultFixture's vault and exports it by its new id.
 */
#include "vault/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include "util/platform.h"
#include "vault/conv_testing.h"
#include "vault/retrieve.h"
#include "vault/save.h"

namespace zub::vault {
namespace {

using testing::conversation;

// One fixed conversation with a non-ASCII title and content, a two-line message and one message
// carrying a timestamp, so both golden files cover each case.
Conversation golden_conversation() {
  Conversation c = conversation("Café notes", {}, "short");
  c.messages = {{"user", "Hi 日本", std::nullopt}, {"assistant", "Line\nTwo", "2026-01-01"}};
  return c;
}

std::string golden(const std::string& name) {
  return testing::read_all(testing::source_dir() + "/vault/testdata/export/" + name);
}

TEST(ExportFormatTest, JsonAndMarkdownBytes) {
  std::string id;
  // A 64-character id built from 32 repetitions of "ab" and a fixed timestamp make the record, and
  // so the golden bytes, reproducible.
  for (int i = 0; i < 32; ++i) id += "ab";
  const auto record = conversation_record(golden_conversation(), id, std::nullopt, "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(export_json(record).value(), golden("record.json"));
  EXPECT_EQ(export_markdown(record), golden("record.md"));
  auto no_summary = record;
  // A null summary reads as empty text, so the "## Summary (derived)" section is left out.
  no_summary["summary"] = nullptr;
  EXPECT_EQ(export_markdown(no_summary).find("Summary"), std::string::npos);
}

class ExportTest : public testing::VaultFixture {
 protected:
  // Saves the fixed conversation, optionally with original source bytes. It returns the first
  // saved id, or an empty string after recording the failure.
  std::string saved_id(std::optional<std::string_view> original = std::nullopt) {
    auto r = save_many(*vault, {golden_conversation()}, original);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? (*r)["conversations"][0]["id"].get<std::string>() : std::string();
  }
};

TEST_F(ExportTest, WritesEachFormatToANewFile) {
  const std::string id = saved_id();
  // With umask 027, the 0666 used at creation becomes 0640. The old mask is restored right after
  // the call so later tests are unaffected.
  const mode_t old = ::umask(027);
  auto r = export_conversation(*vault, id, dir / "out.md", "markdown");
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["path"], dir / "out.md");
  EXPECT_EQ((*r)["plaintext"], true);
  EXPECT_EQ(testing::read_all(dir / "out.md"), golden("record.md"));
  EXPECT_EQ((*r)["bytes"], golden("record.md").size());
  struct stat st;
  ASSERT_EQ(::stat((dir / "out.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the user's umask";

  auto json = export_conversation(*vault, id, dir / "out.json", "json");
  ASSERT_TRUE(json.ok()) << json.error().message();
  const std::string bytes = testing::read_all(dir / "out.json");
  // The JSON export has no final line feed, and non-ASCII text stays raw inside the indented
  // output.
  EXPECT_EQ(bytes.back(), '}');
  EXPECT_NE(bytes.find("\n  \"title\": \"Café notes\"\n}"), std::string::npos);

  auto original = export_conversation(*vault, id, dir / "out.bin", "original");
  ASSERT_FALSE(original.ok());
  EXPECT_EQ(original.error().message(), kNoOriginal);
  // The missing original is reported before the destination is opened, so no empty file is left at
  // that name.
  EXPECT_NE(::access((dir / "out.bin").c_str(), F_OK), 0);
}

TEST_F(ExportTest, OriginalGivesTheImportedBytes) {
  // The length constructor keeps the embedded NUL, so all 10 bytes, 0xff included, must come back
  // unchanged.
  const std::string bytes("raw\0bytes\xff", 10);
  const std::string id = saved_id(bytes);
  auto r = export_conversation(*vault, id, dir / "orig", "original");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(testing::read_all(dir / "orig"), bytes);
  EXPECT_EQ((*r)["bytes"], 10);
}

TEST_F(ExportTest, NeverReplacesOrFollowsAnExistingName) {
  const std::string id = saved_id();
  testing::write_all(dir / "exists", "keep me");
  auto r = export_conversation(*vault, id, dir / "exists", "json");
  ASSERT_FALSE(r.ok());
  // The error is the system's own text from the exclusive create, and the existing file keeps its
  // content.
  EXPECT_NE(r.error().message().find("File exists"), std::string::npos) << r.error().message();
  EXPECT_EQ(testing::read_all(dir / "exists"), "keep me");
  // a link in place, even one to a missing file, is refused rather than followed
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  auto l = export_conversation(*vault, id, dir / "link", "markdown");
  ASSERT_FALSE(l.ok());
  // A dangling link is refused too, and its target is never created.
  EXPECT_NE(::access((dir / "target").c_str(), F_OK), 0);

  // A well-formed but unknown id gets past validation and fails only when the record is read.
  auto unknown = export_conversation(*vault, std::string(64, '0'), dir / "x", "json");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Conversation not found.");
  auto bad = export_conversation(*vault, "../etc", dir / "x", "json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), kInvalidId);
}

// Fails every write to descriptors opened for `path`.
class FullDisk : public platform::PlatformWrapper {
 public:
  // Remembers the descriptor opened for `path` and fails every write to it with ENOSPC. All other
  // descriptors pass through, so the vault's own reads and writes still work.
  explicit FullDisk(std::string path) : path_(std::move(path)) {}
  Result<int> open(const std::string& p, int f, mode_t m) override {
    auto fd = PlatformWrapper::open(p, f, m);
    if (fd.ok() && p == path_) fd_ = *fd;
    return fd;
  }
  Result<std::size_t> write(int fd, std::span<const std::uint8_t> b) override {
    if (fd == fd_) return Error::from_errno(ENOSPC);
    return PlatformWrapper::write(fd, b);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The exclusive create succeeds, the write fails, and the export unlinks the new file, so none
// remains.
TEST_F(ExportTest, AFailedWriteLeavesNoFile) {
  const std::string id = saved_id();
  FullDisk full(dir / "out.json");
  platform::ScopedPlatform use(full);
  auto r = export_conversation(*vault, id, dir / "out.json", "json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), ENOSPC);
  EXPECT_NE(::access((dir / "out.json").c_str(), F_OK), 0);
}

TEST_F(ExportTest, ResolvesTheDestinationPath) {
  const std::string id = saved_id();
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
  // The kernel resolves "alias/.." physically (alias to real, then up to dir), so the result names
  // the real folder, not the link.
  auto r = export_conversation(*vault, id, dir / "alias/../alias/x.md", "markdown");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["path"], dir / "real/x.md");
}

}  // namespace
}  // namespace zub::vault
