// The file store over the folder-copy stand-in for `zub backup`: staging,
// every check of begin, chunk and end, the per-file repositories, the index in
// the vault's snapshots and get_file's pages.
#include "vault/files.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "util/process/testing.h"
#include "vault/canonical.h"
#include "vault/lock.h"
#include "vault/testing.h"
#include "vault/text_clean.h"

namespace zub::vault::files {
namespace {

using nlohmann::json;
using process::testing::exists;
using process::testing::read_text;
using process::testing::ScopedEnv;
using process::testing::TempDir;
using process::testing::write_text;

// kPng carries the full PNG signature so sniff accepts it; kPdf only needs "%PDF-", as pdf_text is
// stubbed.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png body bytes";
const std::string kPdf = "%PDF-1.4 not really a pdf";

// sodium's encoded length counts the terminating NUL, which is trimmed off.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Used to show that end accepts an upper-case digest while get_file refuses an upper-case id.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Counts whole lines equal to line in the fake archiver's calls log.
int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  std::size_t at = 0;
  while ((at = text.find(line + "\n", at)) != std::string::npos) ++n, at += line.size() + 1;
  return n;
}

// Each test gets a vault over the fake archiver, initialised, and a store whose clock and PDF
// reader the test controls.
class FileStoreTest : public ::testing::Test {
 protected:
  FileStoreTest() {
    auto v = Vault::make(dir / "data/vault-data", testing::fake_backup(), "vault password");
    EXPECT_TRUE(v.ok());
    vault.emplace(std::move(v).value());
    EXPECT_TRUE(vault->engine({"init", vault->repo()}, true).ok());
    store.emplace(*vault, Options{.clock = [this] { return clock; },
                                  .pdf_text = [this](const std::string& p) {
                                    pdf_calls.push_back(read_text(p));
                                    return pdf_answer;
                                  }});
  }

  // Sends bytes in pieces of `piece` bytes (5 by default) and ends with the right size and digest;
  // the padded title with "\r" exercises clean.
  Result<json> upload(const std::string& id, const std::string& bytes, const std::string& mime,
                      const std::string& name = "pic.png", std::size_t piece = 5) {
    ZUB_TRY(store->begin({{"upload_id", id}, {"size", bytes.size()}, {"mime", mime}, {"name", name},
                          {"title", " A title\r "}, {"description", "about it"}}));
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      ZUB_TRY(store->chunk({{"upload_id", id}, {"data", b64(bytes.substr(at, piece))}}));
    }
    return store->end({{"upload_id", id}, {"size", bytes.size()}, {"sha256", identifier(bytes)}});
  }

  std::string message(const Result<json>& r) { return r.ok() ? "ok " + r->dump() : r.error().message(); }

  // Snapshot count from the archiver's list, -1 when listing fails.
  int vault_snapshots() {
    auto l = vault->engine({"list", vault->repo()}, true);
    return l.ok() ? static_cast<int>((*l)["snapshots"].size()) : -1;
  }

  // Relies on the fake numbering snapshots from 1, so the count names the latest snapshot folder.
  json latest_index() {
    const std::string snaps = vault->repo() + "/snapshots/" + std::to_string(vault_snapshots());
    return json::parse(read_text(snaps + "/files-index.json"));
  }

  std::vector<std::string> staging() { return testing::entries_with_prefix(tmp.path(), "zub-file-"); }

  // Members are destroyed in reverse order, so the store and its staging folders go before TMPDIR
  // is restored and tmp is removed.
  TempDir dir;
  TempDir tmp;
  ScopedEnv tmpdir{"TMPDIR", tmp.path()};
  // Starts at 1000 s; tests move it forward by hand.
  std::chrono::nanoseconds clock{std::chrono::seconds(1000)};
  std::string pdf_answer;
  std::vector<std::string> pdf_calls;
  std::optional<Vault> vault;
  std::optional<FileStore> store;
};

TEST_F(FileStoreTest, FolderBesideTheVault) {
  EXPECT_EQ(store->folder(), dir / "data/files");
  ScopedEnv local("LOCALAPPDATA", dir / "local");
  // A bucket vault, made without a password, keeps its files folder beside its control path under
  // LOCALAPPDATA.
  auto bucket = Vault::make("s3://bucket/chats", "zub");
  ASSERT_TRUE(bucket.ok());
  EXPECT_EQ(FileStore(*bucket).folder(), dir / "local/ZUB-Talvo-Vault/state/files");
}

// Every case fails one check in begin's order: upload id, then size, then type.
TEST_F(FileStoreTest, BeginChecksItsArguments) {
  const struct {
    json args;
    std::string_view error;
  } cases[] = {
      {{{"upload_id", "abc"}, {"size", 5}, {"mime", "image/png"}}, kInvalidUploadId},
      {{{"upload_id", std::string(65, 'a')}, {"size", 5}, {"mime", "image/png"}}, kInvalidUploadId},
      {{{"upload_id", "abc defgh"}, {"size", 5}, {"mime", "image/png"}}, kInvalidUploadId},
      {{{"upload_id", 12345678}, {"size", 5}, {"mime", "image/png"}}, kInvalidUploadId},
      {{{"size", 5}, {"mime", "image/png"}}, kInvalidUploadId},
      {{{"upload_id", "abcdefgh"}, {"size", 0}, {"mime", "image/png"}}, kBadSize},
      {{{"upload_id", "abcdefgh"}, {"size", 26'214'401}, {"mime", "image/png"}}, kBadSize},
      {{{"upload_id", "abcdefgh"}, {"size", -1}, {"mime", "image/png"}}, kBadSize},
      {{{"upload_id", "abcdefgh"}, {"size", "5"}, {"mime", "image/png"}}, kBadSize},
      {{{"upload_id", "abcdefgh"}, {"size", 5.0}, {"mime", "image/png"}}, kBadSize},
      {{{"upload_id", "abcdefgh"}, {"size", true}, {"mime", "image/png"}}, kBadSize},
      {{{"upload_id", "abcdefgh"}, {"mime", "image/png"}}, kBadSize},
      {{{"upload_id", "abcdefgh"}, {"size", 5}, {"mime", "image/svg+xml"}}, kBadType},
      {{{"upload_id", "abcdefgh"}, {"size", 5}, {"mime", "IMAGE/PNG"}}, kBadType},
      {{{"upload_id", "abcdefgh"}, {"size", 5}}, kBadType},
  };
  for (const auto& c : cases) EXPECT_EQ(message(store->begin(c.args)), c.error) << c.args.dump();
  // Refusals open no upload and create no staging folder.
  EXPECT_EQ(store->open_uploads(), 0u);
  EXPECT_TRUE(staging().empty());
  // The accepted edges: a 10-character id using every allowed class, a 64-character id, size 1 and
  // MAX_FILE.
  for (const json& good : {json{{"upload_id", "aZ09_-aZ09"}, {"size", 1}, {"mime", "image/gif"}},
                           json{{"upload_id", std::string(64, 'x')}, {"size", 26'214'400}, {"mime", "application/pdf"}}}) {
    EXPECT_EQ(message(store->begin(good)), R"(ok {"ok":true})");
  }
  EXPECT_EQ(staging().size(), 2u);
}

TEST_F(FileStoreTest, FourOpenUploadsRestartsAndExpiry) {
  // Uploads begin at 1000, 1100, 1200 and 1300 s; the clock ends at 1400 s.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store->begin({{"upload_id", "upload-" + std::to_string(i)}, {"size", 9}, {"mime", "image/png"}}).ok());
    clock += std::chrono::seconds(100);
  }
  // A fifth distinct id is refused while four are open.
  EXPECT_EQ(message(store->begin({{"upload_id", "upload-4"}, {"size", 9}, {"mime", "image/png"}})), kTooMany);
  // a restart under an open id is no fifth upload
  ASSERT_TRUE(store->chunk({{"upload_id", "upload-0"}, {"data", b64("abc")}}).ok());
  EXPECT_TRUE(store->begin({{"upload_id", "upload-0"}, {"size", 9}, {"mime", "image/png"}}).ok());
  EXPECT_EQ(store->open_uploads(), 4u);
  EXPECT_EQ(staging().size(), 4u);
  // upload-1 began 300 s before upload-0 restarted: 301 s on it is past 600 s
  clock += std::chrono::seconds(301);
  // At 1701 s upload-1 is 601 s old and expires, freeing the slot for upload-4; upload-2, 501 s
  // old, stays.
  EXPECT_TRUE(store->begin({{"upload_id", "upload-4"}, {"size", 9}, {"mime", "image/png"}}).ok());
  EXPECT_EQ(message(store->chunk({{"upload_id", "upload-1"}, {"data", b64("abc")}})), kUnknownUpload);
  EXPECT_TRUE(store->chunk({{"upload_id", "upload-2"}, {"data", b64("abc")}}).ok());
  // upload-1's folder is gone and upload-4's added, so four remain.
  EXPECT_EQ(staging().size(), 4u);
}

// Each bad piece ends the upload: a later chunk finds it unknown and its staging folder is gone.
TEST_F(FileStoreTest, BadPiecesEndTheUpload) {
  const struct {
    std::string data;
    std::string_view error;
  } cases[] = {
      {"YWJj ", kBadPiece},
      {"YW Jj", kBadPiece},
      {"YWJ", kBadPiece},
      {"", kTooLarge},
      {b64(std::string(MAX_CHUNK + 1, 'a')), kTooLarge},
      {b64("0123456789a"), kTooLarge},  // past the announced 10 bytes
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store->begin({{"upload_id", "uploadxx"}, {"size", 10}, {"mime", "image/png"}}).ok());
    EXPECT_EQ(message(store->chunk({{"upload_id", "uploadxx"}, {"data", c.data}})), c.error) << c.data.substr(0, 20);
    EXPECT_EQ(message(store->chunk({{"upload_id", "uploadxx"}, {"data", b64("a")}})), kUnknownUpload);
    EXPECT_TRUE(staging().empty());
  }
  ASSERT_TRUE(store->begin({{"upload_id", "uploadxx"}, {"size", 10}, {"mime", "image/png"}}).ok());
  // Non-text data is a bad piece as well.
  EXPECT_EQ(message(store->chunk({{"upload_id", "uploadxx"}, {"data", 5}})), kBadPiece);
  EXPECT_EQ(message(store->chunk({{"upload_id", "unknown1"}, {"data", b64("a")}})), kUnknownUpload);
}

// The second end on the same id is unknown, showing end forgets the upload whatever the outcome.
TEST_F(FileStoreTest, EndChecksAndAlwaysForgetsTheUpload) {
  const std::string id = identifier(kPng);
  const struct {
    std::string bytes, mime;
    json size;
    std::string sha;
    std::string_view error;
  } cases[] = {
      {kPng, "image/png", kPng.size() + 1, id, kSizeMismatch},
      {kPng, "image/png", json("22"), id, kSizeMismatch},
      {kPng, "image/png", kPng.size(), identifier(kPng + "x"), kNotIntact},
      {kPng, "image/png", kPng.size(), "", kNotIntact},
      {kPdf, "image/png", kPdf.size(), identifier(kPdf), kWrongType},
      {"GIF88a-not-a-gif", "image/gif", 16, identifier("GIF88a-not-a-gif"), kWrongType},
      {std::string("RIFF\0\0\0\0WEBX....", 16), "image/webp", 16, identifier(std::string("RIFF\0\0\0\0WEBX....", 16)),
       kWrongType},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store->begin({{"upload_id", "uploadxx"}, {"size", c.bytes.size()}, {"mime", c.mime}}).ok());
    ASSERT_TRUE(store->chunk({{"upload_id", "uploadxx"}, {"data", b64(c.bytes)}}).ok());
    EXPECT_EQ(message(store->end({{"upload_id", "uploadxx"}, {"size", c.size}, {"sha256", c.sha}})), c.error);
    EXPECT_EQ(message(store->end({{"upload_id", "uploadxx"}, {"size", c.size}, {"sha256", c.sha}})), kUnknownUpload);
    EXPECT_TRUE(staging().empty());
  }
  // a size short of the announced one
  ASSERT_TRUE(store->begin({{"upload_id", "uploadxx"}, {"size", 30}, {"mime", "image/png"}}).ok());
  ASSERT_TRUE(store->chunk({{"upload_id", "uploadxx"}, {"data", b64(kPng)}}).ok());
  // Only 22 of the announced 30 bytes arrived.
  EXPECT_EQ(message(store->end({{"upload_id", "uploadxx"}, {"size", 30}, {"sha256", id}})), kSizeMismatch);
  // None of the refused ends wrote a vault snapshot.
  EXPECT_EQ(vault_snapshots(), 0);
  // an upper-case digest is the same digest
  ASSERT_TRUE(store->begin({{"upload_id", "uploadxx"}, {"size", kPng.size()}, {"mime", "image/png"}}).ok());
  ASSERT_TRUE(store->chunk({{"upload_id", "uploadxx"}, {"data", b64(kPng)}}).ok());
  EXPECT_EQ(message(store->end({{"upload_id", "uploadxx"}, {"size", kPng.size()}, {"sha256", upper(id)}})).substr(0, 2),
            "ok");
}

TEST_F(FileStoreTest, StoresInAFileRepositoryAndTheIndex) {
  const std::string id = identifier(kPng);
  // The Windows path is stripped to its last part.
  auto r = upload("upload-1", kPng, "image/png", "C:\\Users\\me\\cat.png");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (json{{"file_id", id}, {"name", "cat.png"}, {"size", kPng.size()}, {"sha256", id},
                      {"already_saved", false}}));
  // the file's own repository holds exactly file.bin, with the vault's password
  const std::string repo = dir / ("data/files/" + id);
  EXPECT_EQ(read_text(repo + "/snapshots/1/file.bin"), kPng);
  EXPECT_EQ(testing::entries_with_prefix(repo + "/snapshots/1", "f"), std::vector<std::string>{"file.bin"});
  // Three entries: ".", ".." and file.bin.
  EXPECT_EQ(testing::entries_with_prefix(repo + "/snapshots/1", "").size(), 3u);  // with . and ..
  // The fake records the password it was given, which must be the vault's.
  EXPECT_EQ(read_text(repo + "/password"), "vault password");
  // the vault's new snapshot holds the entry, canonical
  ASSERT_EQ(vault_snapshots(), 1);
  const json entry = latest_index()[id];
  EXPECT_EQ(entry["name"], "cat.png");
  EXPECT_EQ(entry["mime"], "image/png");
  EXPECT_EQ(entry["size"], kPng.size());
  // " A title\r " is cleaned to "A title".
  EXPECT_EQ(entry["title"], "A title");
  EXPECT_EQ(entry["description"], "about it");
  EXPECT_EQ(entry["text"], "");
  // Only the prefix of saved_at is checked.
  EXPECT_EQ(entry["saved_at"].get<std::string>().substr(0, 2), "20");
  const std::string raw = read_text(vault->repo() + "/snapshots/1/files-index.json");
  // The stored index equals its own canonical encoding.
  EXPECT_EQ(raw, encoded(json::parse(raw)).value());
  EXPECT_TRUE(pdf_calls.empty());
  EXPECT_TRUE(staging().empty());
  // No folder with the zub-chat- prefix is left in the temp folder either.
  EXPECT_TRUE(testing::entries_with_prefix(tmp.path(), "zub-chat-").empty());

  // the same bytes again: the first entry, nothing written
  r = upload("upload-2", kPng, "image/png", "other.png");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["already_saved"], true);
  EXPECT_EQ((*r)["name"], "cat.png");
  EXPECT_EQ(vault_snapshots(), 1);
  EXPECT_FALSE(exists(repo + "/snapshots/2"));

  auto s = store->summary();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (json{{"count", 1}, {"bytes", kPng.size()}, {"folder", dir / "data/files"}}));
}

TEST_F(FileStoreTest, ARepositoryWithoutItsIndexEntryIsReused) {
  // as after a vault snapshot that failed once the file was in its repository
  const std::string id = identifier(kPng);
  const std::string repo = dir / ("data/files/" + id);
  auto target = Vault::make(repo, testing::fake_backup(), "vault password");
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(target->engine({"init", repo}, true).ok());
  TempDir src;
  write_text(src / "file.bin", kPng);
  ASSERT_TRUE(target->engine({"run", repo, src.path(), "--read-all"}, true).ok());

  auto r = upload("upload-1", kPng, "image/png");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["already_saved"], false);
  const std::string calls = read_text(repo + "/calls");
  // The pre-made repository is not initialised again; it only gets a second run.
  EXPECT_EQ(count_lines(calls, "init"), 1);
  EXPECT_EQ(count_lines(calls, "run"), 2);
  EXPECT_EQ(read_text(repo + "/snapshots/2/file.bin"), kPng);
  EXPECT_TRUE(latest_index().contains(id));
}

TEST_F(FileStoreTest, PdfTextAndItsPages) {
  std::string text;
  // Each turn adds "é" and a digit, 2 characters in 3 bytes, so byte offsets would split the pages
  // differently from character offsets.
  for (int i = 0; i < 20'000; ++i) text += "é" + std::to_string(i % 10);  // 40,000 characters
  pdf_answer = text;
  const std::string pdf = kPdf + " with some more bytes";
  // Pieces of 4 bytes.
  auto r = upload("pdf-upload", pdf, "application/pdf", "doc.pdf", 4);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(pdf_calls, std::vector<std::string>{pdf});  // it saw the staged bytes
  const std::string id = identifier(pdf);
  std::string joined;
  // Three pages of 16,000 characters at most; the last has no next offset.
  for (const auto& [offset, next] : std::vector<std::pair<int, json>>{{0, 16'000}, {16'000, 32'000}, {32'000, nullptr}}) {
    auto page = store->get_file({{"file_id", id}, {"offset", offset}});
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ((*page)["next_offset"], next);
    EXPECT_EQ((*page)["content_is_untrusted"], true);
    EXPECT_EQ((*page)["mime"], "application/pdf");
    joined += (*page)["text"].get<std::string>();
  }
  EXPECT_EQ(joined, text);
  // An offset past the end gives empty text and no next page.
  auto past = store->get_file({{"file_id", id}, {"offset", 50'000}});
  ASSERT_TRUE(past.ok());
  EXPECT_EQ((*past)["text"], "");
  EXPECT_EQ((*past)["next_offset"], nullptr);
  auto first = store->get_file({{"file_id", id}});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["next_offset"], 16'000);

  // An image has no text, so its only page is empty.
  ASSERT_TRUE(upload("png-upload", kPng, "image/png").ok());
  auto image = store->get_file({{"file_id", identifier(kPng)}});
  ASSERT_TRUE(image.ok());
  EXPECT_EQ((*image)["text"], "");
  EXPECT_EQ((*image)["next_offset"], nullptr);
}

// Malformed ids and offsets fail as kInvalidFile before any lookup; only a valid id missing from
// the index gives kFileNotFound.
TEST_F(FileStoreTest, GetFileRefusals) {
  const std::string id = identifier(kPng);
  const struct {
    json args;
    std::string_view error;
  } cases[] = {
      {{{"file_id", upper(id)}}, kInvalidFile},
      {{{"file_id", id.substr(1)}}, kInvalidFile},
      {{{"file_id", "../" + id.substr(3)}}, kInvalidFile},
      {{{"file_id", id}, {"offset", -1}}, kInvalidFile},
      {{{"file_id", id}, {"offset", "1"}}, kInvalidFile},
      {json::object(), kInvalidFile},
      {{{"file_id", id}}, kFileNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(message(store->get_file(c.args)), c.error) << c.args.dump();
}

TEST_F(FileStoreTest, ABusyVaultFailsTheStoreAndDropsTheUpload) {
  // The test holds the vault lock, so store fails at the workspace and end still forgets the
  // upload and removes its folder.
  auto held = vault->locked();
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(message(upload("upload-1", kPng, "image/png")), kLockBusy);
  EXPECT_EQ(store->open_uploads(), 0u);
  EXPECT_TRUE(staging().empty());
}

TEST_F(FileStoreTest, StagingFoldersGoWithTheStore) {
  ASSERT_TRUE(store->begin({{"upload_id", "upload-1"}, {"size", 20}, {"mime", "image/png"}}).ok());
  // The staged data holds written bytes when the folders are removed.
  ASSERT_TRUE(store->chunk({{"upload_id", "upload-1"}, {"data", b64("secret bytes")}}).ok());
  ASSERT_TRUE(store->begin({{"upload_id", "upload-2"}, {"size", 20}, {"mime", "image/png"}}).ok());
  ASSERT_EQ(staging().size(), 2u);
  store->discard_all();
  EXPECT_TRUE(staging().empty());
  ASSERT_TRUE(store->begin({{"upload_id", "upload-3"}, {"size", 20}, {"mime", "image/png"}}).ok());
  // Destroying the store removes upload-3's folder.
  store.reset();
  EXPECT_TRUE(staging().empty());
}

}  // namespace
}  // namespace zub::vault::files
