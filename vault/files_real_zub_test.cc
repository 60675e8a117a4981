// The file store against the archiver this project builds: a real per-file
// repository and a real vault snapshot that holds the index entry.
#include <gtest/gtest.h>

#include "util/process/testing.h"
#include "vault/canonical.h"
#include "vault/files.h"
#include "vault/testing.h"
#include "vault/workspace.h"

namespace zub::vault::files {
namespace {

using nlohmann::json;
using process::testing::read_text;
using process::testing::ScopedEnv;
using process::testing::TempDir;

TEST(FilesRealZub, StoreAndReadTheIndexBack) {
  const std::string zub = testing::real_zub();
  // Skipped when the archiver is not built or lacks the run or restore subcommand.
  if (zub.empty()) GTEST_SKIP() << "the real zub is not built in $ZUB_BUILD_DIR (ninja zub first)";
  for (const char* sub : {"run", "restore"}) {
    const std::string missing = testing::missing_subcommand(zub, sub);
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  TempDir dir;
  // TMPDIR and HOME point into the test folder so staging folders and anything written under HOME
  // stay inside it.
  ScopedEnv tmpdir{"TMPDIR", dir.path()};
  ScopedEnv home{"HOME", dir / "home"};
  auto v = Vault::make(dir / "data/vault-data", zub, "a vault password");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v->engine({"init", v->repo()}, true).ok());
  // pdf_text is stubbed, though a JPEG never reaches it.
  FileStore store(*v, Options{.pdf_text = [](const std::string&) { return ""; }});
  // A JPEG signature plus 3000 filler bytes, sent as one piece.
  const std::string bytes = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'j');
  std::string b64(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // sodium's encoded length counts the terminating NUL, which is trimmed to leave plain Base64.
  b64.resize(b64.size() - 1);
  ASSERT_TRUE(store.begin({{"upload_id", "upload-1"}, {"size", bytes.size()}, {"mime", "image/jpeg"}}).ok());
  ASSERT_TRUE(store.chunk({{"upload_id", "upload-1"}, {"data", b64}}).ok());
  const std::string id = identifier(bytes);
  auto r = store.end({{"upload_id", "upload-1"}, {"size", bytes.size()}, {"sha256", id}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // the file's repository restores to exactly file.bin
  auto repo = Vault::make(dir / ("data/files/" + id), zub, "a vault password");
  ASSERT_TRUE(repo.ok());
  ASSERT_TRUE(repo->engine({"restore", repo->repo(), "latest", dir / "out"}).ok());
  EXPECT_EQ(read_text(dir / "out/file.bin"), bytes);
  auto got = store.get_file({{"file_id", id}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  // get_file finds the entry that the real vault snapshot recorded.
  EXPECT_EQ((*got)["size"], bytes.size());
}

}  // namespace
}  // namespace zub::vault::files
