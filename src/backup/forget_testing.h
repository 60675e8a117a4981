// The fixture of the forget and prune command tests: a repository with
// backups of generated files, and the soundness judgement (check --read-data
// clean, every snapshot restores equal to its source files).
#pragma once

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "backup/testing.h"

namespace backup::testing {

inline const std::string LINE = std::string(PASSWORD) + "\n";

struct ForgetTest : ProgramTest {
  std::string src = dir / "src";
  int files = 0;

  void SetUp() override {
    std::filesystem::create_directories(src);
    ASSERT_EQ(zub({"init", repo, "--password-stdin"}, LINE).status, 0);
  }

  // A new file of `kib` KiB of varied bytes, then a backup run of it alone
  // (with `alone`) or beside every earlier one; every file written is kept
  // under store/ to compare restores with.
  void backup(int kib = 64, bool alone = false) {
    std::filesystem::create_directories(dir / "store");
    if (alone)
      for (const auto& e : std::filesystem::directory_iterator(src)) std::filesystem::remove(e.path());
    const std::string name = "/f" + std::to_string(files++);
    std::ofstream f(dir / "store" + name, std::ios::binary);
    std::uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(files);
    for (int i = 0; i < kib * 128; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      f.write(reinterpret_cast<const char*>(&x), 8);
    }
    f.close();
    std::filesystem::copy_file(dir / "store" + name, src + name);
    const auto o = zub({"run", repo, src, "--password-stdin"}, LINE);
    ASSERT_EQ(o.status, 0) << o.err;
  }

  cli::testing::Outcome z(std::vector<std::string> args,
                          std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    args.push_back("--password-stdin");
    return zub(std::move(args), LINE, std::move(env));
  }

  // check --read-data clean, and every snapshot restores equal to what it was
  // made from
  void expect_sound() {
    const auto c = z({"check", repo, "--read-data"});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_NE(c.out.find("no problems found"), std::string::npos) << c.out;
    const auto list = z({"list", repo});
    std::regex seq_re("#(\\d+) ");
    for (std::sregex_iterator it(list.out.begin(), list.out.end(), seq_re), end; it != end; ++it) {
      const std::string seq = (*it)[1];
      const std::string dest = dir / ("restore-" + seq + "-" + std::to_string(restores++));
      const auto d = z({"drill", repo, seq, "--full"});
      EXPECT_EQ(d.status, 0) << d.out << d.err;
      const auto r = z({"restore", repo, seq, dest});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      // the source files never change once written, so each restored one must equal its source
      std::size_t restored = 0;
      for (const auto& e : std::filesystem::directory_iterator(dest)) {
        const auto diff = run_program({"/usr/bin/cmp", dir / "store/" + e.path().filename().string(), e.path().string()});
        EXPECT_EQ(diff.status, 0) << "snapshot " << seq << " " << e.path();
        ++restored;
      }
      EXPECT_GE(restored, 1u) << "snapshot " << seq;
    }
  }

  std::size_t count(const std::string& folder) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(repo + "/" + folder))
      n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  void age_everything() { (void)run_program({"/usr/bin/find", repo, "-exec", "touch", "-d", "3 hours ago", "{}", ";"}); }

  int restores = 0;
};

}  // namespace backup::testing
