// `zub c` and `zub a` run as a program: errors that name their path, names that
// cannot reach the terminal raw, ordinary names with ":" and "\\", and a file
// that a writer grows while it is packed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/testing.h"
#include "util/platform.h"

namespace cli {
namespace {

using cli::testing::run_program;
using cli::testing::run_zub;

// Each test gets its own temp folder, which TearDown removes.
class PackCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& os = zub::platform::current();
    dir_ = os.make_temp_dir(os.temp_dir(), "zub-pack-cmd-").value();
  }
  // chmod -R u+rwx runs first because tests set files and folders to mode 0, which rm -rf could
  // not otherwise enter.
  void TearDown() override { std::system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  // Binary mode writes the content byte for byte. A fatal assertion inside this void helper ends
  // only the helper, not the calling test.
  void write(const std::string& rel, const std::string& content) const {
    std::ofstream f(path(rel), std::ios::binary);
    f << content;
    ASSERT_TRUE(f.good()) << rel;
  }
  std::string read(const std::string& rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Fails the helper if the folder already exists or cannot be made.
  void mkdir(const std::string& rel) const { ASSERT_EQ(::mkdir(path(rel).c_str(), 0755), 0) << rel; }
  std::string dir_;
};

TEST_F(PackCommands, AMissingInputIsNamed) {
  // The input does not exist. All of stderr must be exactly one line, naming the path as given
  // with the OS text and error number.
  const auto r = run_zub({"c", path("nothing-here"), path("a.zub")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: " + path("nothing-here") + ": No such file or directory (os error 2)\n");
}

// Run as an unprivileged user: root reads everything.
TEST_F(PackCommands, AnUnreadableFileOrFolderIsNamed) {
  // Root is needed to drop to another user; without it the test is skipped, not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user with setpriv";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  // Mode 0777 on the temp folder lets uid 65534 reach the inputs and write into `out`.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  mkdir("file-in");
  write("file-in/readable.txt", "fine");
  write("file-in/secret.txt", "hidden");
  // With mode 0, the unprivileged user cannot read secret.txt, while root could.
  ASSERT_EQ(::chmod(path("file-in/secret.txt").c_str(), 0), 0);
  mkdir("folder-in");
  write("folder-in/readable.txt", "fine");
  mkdir("folder-in/locked");
  write("folder-in/locked/inner.txt", "hidden");
  // The unprivileged user can neither list nor enter `locked`.
  ASSERT_EQ(::chmod(path("folder-in/locked").c_str(), 0), 0);
  mkdir("out");
  ASSERT_EQ(::chmod(path("out").c_str(), 0777), 0);
  // an archive of the unprivileged user's own, for `a`
  mkdir("ok-in");
  write("ok-in/a.txt", "a");
  // The archive is made by root, then handed to uid 65534 so that `a` can open it as that user.
  // Its bytes are saved to prove that a failed `a` leaves it unchanged.
  ASSERT_EQ(run_zub({"c", "--fast", path("ok-in"), path("out/owned.zub")}).status, 0);
  ASSERT_EQ(::chown(path("out/owned.zub").c_str(), 65534, 65534), 0);
  const std::string owned_before = read("out/owned.zub");

  // setpriv sets the real and effective uid and gid to 65534 and clears the supplementary groups
  // before it runs zub.
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           cli::testing::zub_path()};
  struct Case {
    std::string command, input, archive, named;
  };
  // `named` is the path the last error line must mention. `c` must not leave its archive behind,
  // and `a` must fail without changing owned.zub.
  const Case cases[] = {
      {"c", path("file-in"), path("out/f.zub"), path("file-in/secret.txt")},
      {"c", path("folder-in"), path("out/d.zub"), path("folder-in/locked")},
      {"a", path("file-in"), path("out/owned.zub"), path("file-in/secret.txt")},
      {"a", path("folder-in"), path("out/owned.zub"), path("folder-in/locked")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.input);
    std::vector<std::string> argv = nobody;
    argv.insert(argv.end(), {c.command, "--fast", c.input, c.archive});
    const auto r = run_program(argv);
    EXPECT_EQ(r.status, 1) << r.out;
    // Only the text from the last "error: " on is compared, so other output may come before it.
    EXPECT_EQ(r.err.substr(r.err.rfind("error: ")), "error: " + c.named + ": Permission denied (os error 13)\n")
        << r.err;
  }
  EXPECT_NE(::access(path("out/f.zub").c_str(), F_OK), 0);
  EXPECT_NE(::access(path("out/d.zub").c_str(), F_OK), 0);
  EXPECT_EQ(read("out/owned.zub"), owned_before);
}

TEST_F(PackCommands, ControlCharactersInNamesNeverReachTheTerminal) {
  mkdir("in");
  const std::vector<std::string> names = {
      "esc\x1b[2J\x1b[Hclear", "cr\rfake line", "lf\n     0  shadow", "csi\xc2\x9b" "2J", "del\x7f", "bell\x07"};
  for (const std::string& n : names) write("in/" + n, "content of a file");
  // A FIFO is a special file and is not archived. Its name holds an escape sequence ending in BEL,
  // which must appear escaped in the warning.
  ASSERT_EQ(::mkfifo(path("in/fifo\x1b]0;title\x07").c_str(), 0644), 0);  // not archived: a warning names it

  const auto c = run_zub({"c", "--fast", path("in"), path("a.zub")});
  ASSERT_EQ(c.status, 0) << c.err;
  const auto l = run_zub({"l", path("a.zub")});
  ASSERT_EQ(l.status, 0) << l.err;
  // None of the four outputs of `c` and `l` may contain the raw bytes.
  for (const auto* text : {&c.out, &c.err, &l.out, &l.err}) {
    EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
    EXPECT_EQ(text->find('\x07'), std::string::npos) << *text;
    EXPECT_EQ(text->find('\x7f'), std::string::npos) << *text;
    EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos) << *text;
  }
  EXPECT_NE(c.err.find("warning: not archived (special file): fifo\\x1b]0;title\\x07\n"), std::string::npos) << c.err;
  // every name on one line of its own, none able to start a fake one
  EXPECT_EQ(l.out.find('\r'), std::string::npos);
  for (const char* shown : {"  esc\\x1b[2J\\x1b[Hclear\n", "  cr\\rfake line\n", "  lf\\n     0  shadow\n",
                            "  csi\\u{9b}2J\n", "  del\\x7f\n", "  bell\\x07\n"})
    EXPECT_NE(l.out.find(shown), std::string::npos) << shown << "\n" << l.out;
  // The embedded line feed must not begin a new line that looks like a listing row.
  EXPECT_EQ(l.out.find("\n     0  shadow"), std::string::npos);
  // the names on disk stay as they were
  ASSERT_EQ(run_zub({"x", path("a.zub"), path("out")}).status, 0);
  // Extraction restores the raw names unchanged.
  for (const std::string& n : names) EXPECT_EQ(read("out/" + n), "content of a file") << n;
}

TEST_F(PackCommands, ColonsAndBackslashesArePackedListedAndRestored) {
  mkdir("in");
  // "C:" is an ordinary folder name here, holding `inside`.
  mkdir("in/C:");
  // On Linux these are ordinary names; the colon and the backslash are not treated as a drive or a
  // separator.
  const std::vector<std::string> names = {"Algorithm::Diff.3pm", "back\\slash", "C:/inside", "..\\not-up"};
  for (const std::string& n : names) write("in/" + n, "file " + n);
  const auto c = run_zub({"c", "--fast", path("in"), path("a.zub")});
  ASSERT_EQ(c.status, 0) << c.err;
  const auto l = run_zub({"l", path("a.zub")});
  ASSERT_EQ(l.status, 0) << l.err;
  for (const std::string& n : names) EXPECT_NE(l.out.find("  " + n + "\n"), std::string::npos) << n << l.out;
  // The folder C: is listed with a trailing slash.
  EXPECT_NE(l.out.find("  C:/\n"), std::string::npos) << l.out;
  const auto x = run_zub({"x", path("a.zub"), path("out")});
  ASSERT_EQ(x.status, 0) << x.err;
  for (const std::string& n : names) EXPECT_EQ(read("out/" + n), "file " + n) << n;
  // "..\\not-up" stays a file inside `out`; nothing named not-up appears next to `out`.
  EXPECT_NE(::access(path("not-up").c_str(), F_OK), 0);
}

// A real writer appending to a file for as long as `zub c` reads it: both
// readings are torn, so the copy is kept with a warning; once the writer has
// stopped the file packs without one.
TEST_F(PackCommands, AFileGrowingWhileItIsPackedIsReadTwiceAndWarnedAbout) {
  mkdir("in");
  write("in/small.txt", "an unchanged neighbour");
  std::string start;
  while (start.size() < (16u << 20)) start += "an early line of the log " + std::to_string(start.size()) + "\n";
  write("in/growing.log", start);

  std::atomic<bool> stop{false};
  // Only the writer thread changes `appended`; the main thread reads it after join, which orders
  // the two.
  std::uint64_t appended = 0;
  std::thread writer([&] {
    // With O_APPEND, every write lands at the end of the file, even while zub is reading it.
    const int fd = ::open(path("in/growing.log").c_str(), O_WRONLY | O_APPEND);
    if (fd < 0) return;
    const std::string block(16384, 'w');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // bounded: 192 MiB or 20 s at the most
    while (!stop && appended < (192u << 20) && std::chrono::steady_clock::now() < deadline) {
      // A short or failed write ends the loop, so `appended` counts only whole blocks.
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
      appended += block.size();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ::close(fd);
  });
  // `stop` is set only after zub returns, so the writer keeps appending, within its limits, for
  // the whole read.
  const auto torn = run_zub({"c", "--fast", "-j", "2", path("in"), path("torn.zub")});
  stop = true;
  writer.join();
  ASSERT_EQ(torn.status, 0) << torn.err;
  const std::string warning = "warning: " + path("in/growing.log") +
                              " changed while it was read; the archived copy may not match any moment of the file\n";
  EXPECT_NE(torn.err.find(warning), std::string::npos) << torn.err;
  // The summary counts one changed file; small.txt does not change.
  EXPECT_NE(torn.out.find("\n  1 files changed while they were read (see the warnings above)\n"), std::string::npos)
      << torn.out;
  // what was stored is consistent in itself
  const auto t = run_zub({"t", path("torn.zub")});
  EXPECT_EQ(t.status, 0) << t.err;

  // The writer has stopped by now, so this run sees a file that no longer changes.
  const auto stable = run_zub({"c", "--fast", path("in"), path("stable.zub")});
  ASSERT_EQ(stable.status, 0) << stable.err;
  EXPECT_EQ(stable.err.find("changed while it was read"), std::string::npos) << stable.err;
  EXPECT_EQ(stable.out.find("changed while they were read"), std::string::npos) << stable.out;
  ASSERT_EQ(run_zub({"x", path("stable.zub"), path("out")}).status, 0);
  EXPECT_EQ(read("out/growing.log"), read("in/growing.log"));
  // The restored size is the starting content plus every block the writer appended.
  EXPECT_EQ(read("out/growing.log").size(), start.size() + appended);
}

}  // namespace
}  // namespace cli
