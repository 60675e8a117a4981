// zub backup init and list through the real program, read back by an
// independent Python reader of the repository format.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup/repo/repo.h"
#include "backup/repo/repo_testing.h"
#include "backup/storage/local_storage.h"
#include "backup/testing.h"

namespace backup {
namespace {

using cli::testing::Outcome;
using cli::testing::run_zub_with;
using testing::TempDir;

using testing::PASSWORD;
using Program = testing::ProgramTest;

using Init = Program;

// Unlocks the text-mode repository through the independent reader with each secret: both must pass
// the MAC, land in their own slots (password 0, recovery 1) and lead to the same key check.
TEST_F(Init, TextShowsAKeyThatOpensTheRepository) {
  const std::string key = init_text();
  const auto by_password = reader("unlock", "password", PASSWORD);
  const auto by_key = reader("unlock", "recovery", key);
  // The reader's size field must be exactly 294, so any change to what init writes shows up here
  // first.
  EXPECT_EQ(by_password["size"], 294);
  EXPECT_EQ(by_password["mac_ok"], true);
  EXPECT_EQ(by_key["mac_ok"], true);
  EXPECT_EQ(by_password["slot"], 0);
  EXPECT_EQ(by_key["slot"], 1);
  EXPECT_EQ(by_password["key_check"], by_key["key_check"]);
  // the local state holds the key check and seq 0
  const std::string state_file = state + "/backup-" + by_password["repo_id"].get<std::string>();
  const auto bytes = zub::platform::read_file(state_file);
  ASSERT_TRUE(bytes.ok());
  // The state file is 40 bytes: a 32-byte key check whose hex equals the reader's key_check, then
  // a little-endian u64 sequence number.
  ASSERT_EQ(bytes.value().size(), 40u);
  EXPECT_EQ(zub::blake3::to_hex(zub::ByteView(bytes.value().data(), 32)), by_key["key_check"]);
  EXPECT_EQ(zub::load_le<std::uint64_t>(bytes.value().data() + 32), 0u);
}

TEST_F(Init, JsonCarriesTheKey) {
  // The password line ends in \r\n here, so this passes only if the carriage return is dropped
  // too, since the reader later unlocks with PASSWORD alone.
  const auto o = zub({"init", repo, "--json", "--password-stdin"}, std::string(PASSWORD) + "\r\n");
  ASSERT_EQ(o.status, 0) << o.err;
  // regex_match must cover the whole output, so any extra text or second line fails; the key is 69
  // characters of digits, capitals and hyphens.
  const std::regex shape(R"re(\{"kind":"backup-init","recovery_key":"([0-9A-Z-]{69})","repository":"(.*)"\}\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(o.out, m, shape)) << o.out;
  EXPECT_EQ(m[2].str(), repo);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(reader("unlock", "recovery", m[1].str())["mac_ok"], true);
  EXPECT_EQ(reader("unlock", "password", PASSWORD)["mac_ok"], true);
}

TEST_F(Init, RefusesAPlaceThatHoldsAnything) {
  std::filesystem::create_directories(repo);
  { std::ofstream(repo + "/notes.txt") << "x"; }
  // One stray file is enough for init to refuse, with exit status 1.
  const auto o = zub({"init", repo, "--password-stdin"}, std::string(PASSWORD) + "\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: " + repo + " is not empty; a repository needs a new or empty place\n");
}

// ZUB_STATE_DIR points beneath a regular file, so making the state folder fails with ENOTDIR. Init
// must then print nothing to stdout and leave no file in the repository place; empty folders are
// not counted.
TEST_F(Init, AStateFolderThatCannotBeMadeLeavesThePlaceEmpty) {
  { std::ofstream(dir / "file") << "x"; }
  const auto o = zub({"init", repo, "--password-stdin"}, std::string(PASSWORD) + "\n",
                     {{"ZUB_STATE_DIR", dir / "file/state"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: Not a directory (os error 20)\n");
  EXPECT_EQ(o.out, "");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(repo))
    if (!e.is_directory()) ++files;
  EXPECT_EQ(files, 0u);
}

using Secrets = Program;

TEST_F(Secrets, StandardInputAndEnvironmentRules) {
  init_text();
  const std::string missing_new = "error: --password-stdin: the new password is missing from standard input\n";
  const std::string nothing = "error: --password-stdin: nothing was written to standard input\n";
  const std::string wrong = "error: wrong password or recovery key (or not the key for this repository)\n";
  const std::string place = dir / "new";
  // Each case runs one command with its stdin and environment and checks the status, and stderr
  // only when err is not empty. The cases show that only the first line is read, trailing carriage
  // returns are dropped but a trailing space is kept, and length is counted in bytes: three
  // two-byte characters are six bytes and fail.
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    int status;
    std::string err;
  } cases[] = {
      {{"init", place, "--password-stdin"}, "", {}, 1, missing_new},
      {{"list", repo, "--password-stdin"}, "", {}, 1, nothing},
      // the storage is opened before the secret is looked at
      {{"list", "s3://bucket/p", "--password-stdin"}, "", {{"AWS_ACCESS_KEY_ID", std::nullopt}}, 1, ""},
      {{"add-password", repo, "--password-stdin"}, std::string(PASSWORD) + "\n", {}, 1, missing_new},
      {{"add-password", repo, "--password-stdin"}, "not it\n", {}, 1, wrong},
      {{"init", place, "--password-stdin"}, "1234567\n", {}, 1, "error: use a password of at least 8 characters\n"},
      {{"init", place, "--password-stdin"}, "\xc3\xa9\xc3\xa9\xc3\xa9\n", {}, 1,
       "error: use a password of at least 8 characters\n"},
      // without --password-stdin: the prompts read one line each; mismatch before length
      {{"init", place}, "abc\nabd\n", {}, 1,
       "New repository password: \nRepeat the password: \nerror: the passwords do not match\n"},
      {{"init", place}, "abc\nabc\n", {}, 1,
       "New repository password: \nRepeat the password: \nerror: use a password of at least 8 characters\n"},
      {{"init", place}, "", {{"ZUB_NEW_PASSWORD", "short"}}, 1, "error: use a password of at least 8 characters\n"},
      {{"list", repo}, "", {{"ZUB_PASSWORD", ""}}, 1, wrong},
      {{"list", repo}, std::string(PASSWORD) + "\n", {}, 0, "Repository password: \n"},
      {{"list", repo, "--password-stdin"}, std::string(PASSWORD) + "\n", {{"ZUB_PASSWORD", "ignored"}}, 0, ""},
      {{"list", repo, "--password-stdin"}, std::string(PASSWORD) + " \n", {}, 1, wrong},
      {{"list", repo, "--password-stdin"}, std::string(PASSWORD) + "\r\r\nsecond\n", {}, 0, ""},
      {{"list", repo, "--password-stdin"}, std::string(1 << 20, 'p') + "p\n", {}, 1,
       "error: --password-stdin: a line of standard input is longer than 1 MiB\n"},
      {{"list", repo, "--password-stdin"}, "\xff\n", {}, 1, "error: stream did not contain valid UTF-8\n"},
      {{"list", repo, "--recovery", "--password-stdin"}, "abc!\n", {}, 1,
       "error: '!' is not a recovery key character\n"},
  };
  for (const auto& c : cases) {
    const auto o = zub(c.args, c.input, c.env);
    EXPECT_EQ(o.status, c.status) << c.args[0] << " " << c.input.substr(0, 40);
    if (!c.err.empty()) EXPECT_EQ(o.err, c.err) << c.args[0] << " " << c.input.substr(0, 40);
    // For the s3 location, stderr may say anything except --password-stdin.
    if (c.args[1].starts_with("s3://")) EXPECT_EQ(o.err.find("--password-stdin"), std::string::npos) << o.err;
  }
  // None of the failing init cases may leave a config at place, which lets the same place be
  // initialised next.
  EXPECT_FALSE(std::filesystem::exists(place + "/config"));
  // four two-byte characters are eight bytes: accepted
  const auto accepted = zub({"init", place, "--password-stdin"}, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n");
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  const auto from_env = zub({"init", dir / "env", "--json"}, "", {{"ZUB_NEW_PASSWORD", "long enough"}});
  EXPECT_EQ(from_env.status, 0) << from_env.err;
  EXPECT_EQ(from_env.err, "");  // no prompt at all
}

using List = Program;

// An empty repository lists as JSON with null drill and verification and empty arrays, and as no
// text at all; a place without config is named in the error.
TEST_F(List, EmptyRepository) {
  init_text();
  const auto json = zub({"list", repo, "--json", "--password-stdin"}, std::string(PASSWORD) + "\n");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"kind\":\"backup-list\",\"last_drill\":null,\"problems\":[],\"snapshots\":[],\"verified\":null}\n");
  EXPECT_EQ(json.err, "");
  const auto text = zub({"list", repo, "--password-stdin"}, std::string(PASSWORD) + "\n");
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "");
  const auto none = zub({"list", dir / "nothing", "--password-stdin"}, std::string(PASSWORD) + "\n");
  EXPECT_EQ(none.err, "error: " + dir / "nothing" + " is not an ZUB backup repository (no config)\n");
}

// Two snapshots are stored through the library, #7 is pinned by an empty pins/ object, and the
// drill and verified state files are written by hand, so list has to merge repository and local
// state.
TEST_F(List, LinesNotesRecordsAndProblems) {
  init_text();
  const std::string state_hex = reader("unlock", "password", PASSWORD)["repo_id"];
  repo::Repo here = open_here();
  repo::Snapshot s;
  s.seq = 7;
  s.time = 1700000000;
  s.host = "mac";
  s.source = "/Users/me/Documents";
  s.skipped = 2;
  const repo::Id seven = repo::testing::store_snapshot(here, s);
  ASSERT_TRUE(here.storage().put("pins/" + repo::hex(seven), zub::Bytes{}).ok());
  repo::Snapshot t;
  t.seq = 8;
  t.time = 1700003600;
  t.host = "q\"b\\t\tü";
  t.source = "/src";
  const repo::Id eight = repo::testing::store_snapshot(here, t);
  {
    std::filesystem::create_directories(state);
    // Judging by the JSON expected below, the drill line reads as seq 7, time 1700000100, a sample
    // drill, 20 files and 4096 bytes.
    std::ofstream(state + "/drill-" + state_hex) << "7 1700000100 sample 20 4096\n";
    zub::Bytes v;
    // The verified file is 16 bytes: a little-endian u64 seq 7, then an i64 time 1700000200.
    zub::put_le<std::uint64_t>(v, 7);
    zub::put_le<std::int64_t>(v, 1700000200);
    std::ofstream(state + "/verified-" + state_hex).write(reinterpret_cast<const char*>(v.data()), 16);
  }
  const auto text = zub({"list", repo, "--password-stdin"}, std::string(PASSWORD) + "\n");
  EXPECT_EQ(text.status, 0) << text.err;
  // Times print in UTC to the minute: 1700000000 is 2023-11-14 22:13 and 1700003600 is an hour
  // later. The host with a quote, backslash, tab and ü is printed raw here but escaped in the
  // JSON.
  EXPECT_EQ(text.out,
            "#7    " + repo::hex(seven).substr(0, 8) +
                "  2023-11-14 22:13 UTC  mac  /Users/me/Documents  (2 files could not be read)  [protected]\n"
                "#8    " + repo::hex(eight).substr(0, 8) + "  2023-11-14 23:13 UTC  q\"b\\t\tü  /src\n"
                "last restore drill: snapshot #7, 20 file(s), sample (2023-11-14 22:15 UTC)\n"
                "latest snapshot #8 is not verified yet; latest verified is #7 (2023-11-14 22:16 UTC)\n");
  const auto json = zub({"list", repo, "--json", "--password-stdin"}, std::string(PASSWORD) + "\n");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"kind\":\"backup-list\",\"last_drill\":{\"bytes\":4096,\"files\":20,\"full\":false,\"seq\":7,"
                      "\"time\":1700000100},\"problems\":[],\"snapshots\":[{\"host\":\"mac\",\"id\":\"" +
                          repo::hex(seven) +
                          "\",\"protected\":true,\"seq\":7,\"skipped\":2,\"source\":\"/Users/me/Documents\","
                          "\"time\":1700000000},{\"host\":\"q\\\"b\\\\t\\tü\",\"id\":\"" +
                          repo::hex(eight) +
                          "\",\"protected\":false,\"seq\":8,\"skipped\":0,\"source\":\"/src\",\"time\":1700003600}],"
                          "\"verified\":{\"seq\":7,\"time\":1700000200}}\n");

  // one damaged snapshot object: the rest is listed, the problem reported, exit 1
  const std::string name = repo + "/snapshots/" + repo::hex(eight);
  { std::fstream(name, std::ios::in | std::ios::out | std::ios::binary).seekp(40).put('\x55'); }
  // Overwriting byte 40 of snapshot #8's object makes it unreadable, so the text output drops to
  // three lines and the problem goes to stderr with the id cut to 12 hex digits.
  const auto damaged = zub({"list", repo, "--password-stdin"}, std::string(PASSWORD) + "\n");
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(std::count(damaged.out.begin(), damaged.out.end(), '\n'), 3);
  EXPECT_EQ(damaged.err, "warning: snapshot " + repo::hex(eight).substr(0, 12) +
                             " is damaged or was modified\n1 snapshot file(s) could not be read; run `zub backup "
                             "check " + repo + "` for details\n");
  // In JSON mode the same problem goes into the problems array instead of stderr, stderr stays
  // empty, and only snapshot #7 remains.
  const auto damaged_json = zub({"list", repo, "--json", "--password-stdin"}, std::string(PASSWORD) + "\n");
  EXPECT_EQ(damaged_json.status, 1);
  EXPECT_EQ(damaged_json.err, "");
  const auto parsed = nlohmann::json::parse(damaged_json.out);
  EXPECT_EQ(parsed["problems"], nlohmann::json::array({"snapshot " + repo::hex(eight).substr(0, 12) +
                                                       " is damaged or was modified"}));
  EXPECT_EQ(parsed["snapshots"].size(), 1u);
}

}  // namespace
}  // namespace backup
