// Files that change while the pack run reads them: read once more, and kept
// with a warning when the second reading is torn too.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "extract/archive_extract.h"
#include "pack/pipeline.h"
#include "util/platform.h"
#include "walk/testing.h"

namespace pack {
namespace {

using testing::TempDir;
namespace platform = zub::platform;

// A writer at work on one file: during each of the first `torn` readings (opens)
// of it, each of the first three reads is followed by a line appended to it.
class Writer : public platform::PlatformWrapper {
 public:
  Writer(std::string path, int torn) : path_(std::move(path)), torn_(torn) {}
  zub::Result<int> open(const std::string& p, int flags, mode_t mode) override {
    auto r = inner_.open(p, flags, mode);
    if (r.ok() && p == path_ && (flags & O_ACCMODE) == O_RDONLY) {
      const std::lock_guard lock(mutex_);
      if (++opens_ <= torn_) reads_left_[*r] = 3;
    }
    return r;
  }
  zub::Result<void> close(int fd) override {
    {
      const std::lock_guard lock(mutex_);
      reads_left_.erase(fd);
    }
    return inner_.close(fd);
  }
  zub::Result<std::size_t> read(int fd, std::span<std::uint8_t> buf) override {
    auto r = inner_.read(fd, buf);
    bool grow = false;
    {
      const std::lock_guard lock(mutex_);
      const auto it = reads_left_.find(fd);
      if (it != reads_left_.end() && it->second > 0) {
        --it->second;
        grow = true;
      }
    }
    if (grow) append_line();
    return r;
  }
  int opens() {
    const std::lock_guard lock(mutex_);
    return opens_;
  }

 private:
  void append_line() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string line = "appended by the writer " + std::to_string(++lines_) + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  }

  std::string path_;
  int torn_;
  std::mutex mutex_;
  std::map<int, int> reads_left_;
  int opens_ = 0;
  int lines_ = 0;
};

std::string read_text(const std::string& path) {
  const auto b = platform::read_file(path);
  return b.ok() ? std::string(b->begin(), b->end()) : "<missing>";
}

TEST(ChangedWhileRead, ReadAgainAndWarnedOnlyWhenTornTwice) {
  struct Case {
    const char* what;
    std::size_t length;     // above the stream threshold below: streamed
    int torn;               // readings during which the writer appends
    int opens;              // readings the run makes
    bool warned;
  };
  const Case cases[] = {
      {"batch, unchanged", 3000, 0, 1, false},
      {"batch, changed once", 3000, 1, 2, false},
      {"batch, changed twice", 3000, 2, 2, true},
      {"streamed, unchanged", 20000, 0, 1, false},
      {"streamed, changed once", 20000, 1, 2, false},
      {"streamed, changed twice", 20000, 2, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    testing::make_dir(t / "in");
    std::string content;
    while (content.size() < c.length) content += "line " + std::to_string(content.size()) + " of the file\n";
    testing::write_file(t / "in/log.txt", content);
    testing::write_file(t / "in/other.txt", "an unchanged neighbour\n");
    const auto inputs = *collect(t / "in");

    Options options = Options::make(kFast, 2);
    options.stream_threshold = 8192;
    options.stream_piece = 4096;
    Writer writer(t / "in/log.txt", c.torn);
    zub::Result<PackStats> stats = zub::Error::other("not run");
    ::testing::internal::CaptureStderr();
    {
      platform::ScopedPlatform scope(writer);
      stats = pack_to_file(inputs, options, t / "a.zub");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    EXPECT_EQ(writer.opens(), c.opens);
    const std::string warning = "warning: " + (t / "in/log.txt") +
                                " changed while it was read; the archived copy may not match any moment of the file\n";
    EXPECT_EQ(err.find(warning) != std::string::npos, c.warned) << err;
    EXPECT_EQ(stats->changed_files, c.warned ? 1u : 0u);
    EXPECT_EQ(stats->summary(kFast, 1).find("1 files changed while they were read") != std::string::npos, c.warned);
    EXPECT_EQ(stats->files, 2u);

    // what was stored is the last reading: the whole file when it was stable,
    // else a prefix of what the writer left
    const Archive archive = Archive::open(t / "a.zub").value();
    ::testing::internal::CaptureStderr();
    const auto counts = extract_selected(archive, std::nullopt, std::optional<std::string>(t / "out"), 1, {});
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(counts.ok()) << counts.error().message();
    EXPECT_EQ(counts->failed, 0u);
    const std::string now = read_text(t / "in/log.txt");
    const std::string stored = read_text(t / "out/log.txt");
    if (c.warned) {
      EXPECT_GT(stored.size(), c.length);
      EXPECT_EQ(now.compare(0, stored.size(), stored), 0);
    } else {
      EXPECT_EQ(stored, now);
    }
    EXPECT_EQ(read_text(t / "out/other.txt"), "an unchanged neighbour\n");
  }
}

}  // namespace
}  // namespace pack
