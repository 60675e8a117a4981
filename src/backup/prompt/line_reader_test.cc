/*
 * Tests the line reader through real pipes. A writer thread feeds the input while read_all_lines
 * or next_line consumes it. The cases cover the trimming rules, the refusal of bytes that are not
 * UTF-8, the 1 MiB line cap, and the deep copying and clearing of SecretText.
 */
#include "backup/prompt/line_reader.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace backup::prompt {
namespace {

// The lines that read_all_lines gives for `input` written to a pipe.
zub::Result<std::vector<SecretText>> lines_of(const std::string& input) {
  ::signal(SIGPIPE, SIG_IGN);  // the writer of a refused line meets a closed pipe
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The writer runs on its own thread because an input larger than the pipe's buffer would block a
  // write made before any reading.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fds[1], input.data() + done, input.size() - done);
      // A failed write ends the loop; it happens once the reader has closed its end after refusing
      // a long line.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0]);
  auto lines = read_all_lines(reader);
  ::close(fds[0]);  // a writer still blocked on a refused long line gets EPIPE
  // Joined only after the read end is closed, so a writer blocked on a refused line cannot hang
  // the test.
  writer.join();
  return lines;
}

std::vector<std::string> texts(const std::vector<SecretText>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.emplace_back(l.view());
  return out;
}

TEST(StdinLines, LineRules) {
  // Notable cases: `pw\r` loses its carriage return without a feed, `pw\n\r\n` keeps an empty
  // second line, and a carriage return inside a line stays.
  const struct {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"pw\n", {"pw"}},
      {"pw\r\n", {"pw"}},
      {"pw\r\r\n", {"pw"}},
      {"pw\r", {"pw"}},
      {"a b  \t\n", {"a b  \t"}},
      {"last without feed", {"last without feed"}},
      {"one\n\nthree\n", {"one", "", "three"}},
      {"\n", {""}},
      {"pw\n\r\n", {"pw", ""}},
      {"\r\npw\n", {"", "pw"}},
      {"p\rw\n", {"p\rw"}},
      {"caf\xc3\xa9\n", {"caf\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    auto lines = lines_of(c.input);
    ASSERT_TRUE(lines.ok()) << c.input;
    EXPECT_EQ(texts(lines.value()), c.lines) << c.input;
  }
}

TEST(StdinLines, RefusesBytesThatAreNotUtf8) {
  // The first line is valid and the second is not, and the whole read fails instead of giving the
  // good line.
  auto lines = lines_of("good\n\xff\xfe\n");
  ASSERT_FALSE(lines.ok());
  EXPECT_EQ(lines.error().message(), "stream did not contain valid UTF-8");
}

TEST(StdinLines, CapsEachLineAtOneMebibyte) {
  const std::string at_cap(MAX_LINE_BYTES, 'x');
  // A line of exactly MAX_LINE_BYTES plus its feed is kept at full length.
  auto fits = lines_of("short\n" + at_cap + "\n");
  ASSERT_TRUE(fits.ok());
  ASSERT_EQ(fits.value().size(), 2u);
  EXPECT_EQ(fits.value()[1].size(), MAX_LINE_BYTES);

  // One byte over the cap fails with or without a line feed, and so does a long line that follows
  // a good one.
  for (const std::string& input : {at_cap + "y\n", at_cap + "yz", "a\n" + std::string(3 * MAX_LINE_BYTES, 'q')}) {
    auto over = lines_of(input);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind(), zub::ErrorKind::InvalidInput);
    EXPECT_EQ(over.error().message(), "--password-stdin: a line of standard input is longer than 1 MiB");
  }
}

TEST(LineReader, LeavesTheRestForTheNextReader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Read with next_line and the prompt trim, a CRLF line, an empty line and a last line without a
  // feed come out as four texts.
  const std::string input = "first\r\nsecond\n\nlast";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  LineReader reader(fds[0]);
  std::vector<std::string> got;
  for (;;) {
    SecretText line;
    auto more = reader.next_line(line, 100);
    ASSERT_TRUE(more.ok());
    if (!more.value()) break;
    trim_prompt_line(line);
    got.emplace_back(line.view());
  }
  ::close(fds[0]);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "", "last"}));
}

TEST(SecretText, GrowsCopiesAndClears) {
  SecretText t;
  for (int i = 0; i < 1000; ++i) t.push_back(static_cast<char>('a' + i % 26));
  // The copy keeps its 1000 bytes after the original is cleared, so the two do not share a buffer.
  SecretText copy = t;
  EXPECT_EQ(copy, t);
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(copy.size(), 1000u);
  SecretText moved = std::move(copy);
  EXPECT_EQ(moved.view().substr(0, 3), "abc");
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from text is empty by contract
}

}  // namespace
}  // namespace backup::prompt
