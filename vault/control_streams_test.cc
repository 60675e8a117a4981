// The control streams: what the process prints goes to standard error, the
// emitted lines alone to standard output; secrets read line by line.
#include "vault/control_streams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "util/process/testing.h"
#include "vault/testing.h"

namespace zub::vault::control {
namespace {

// Run in a child of the test below.
TEST(ControlStreams, DISABLED_PrintsOfTheProcessGoToStandardError) {
  std::fputs("before-claim\n", stdout);
  claim_streams();
  claim_streams();  // a second call changes nothing
  std::fputs("printf-noise\n", stdout);
  std::fflush(stdout);
  std::cout << "cout-noise" << std::endl;
  ASSERT_EQ(::write(STDOUT_FILENO, "fd-noise\n", 9), 9);
  ASSERT_TRUE(emit(nlohmann::ordered_json{{"z", "\xC3\xA4"}, {"a", {1, nullptr}}}).ok());
}

TEST(ControlStreams, OnlyEmittedLinesReachStandardOutput) {
  auto c = testing::start_self("ControlStreams.DISABLED_PrintsOfTheProcessGoToStandardError");
  const auto o = c.communicate({.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->exit_code, 0) << o->out << o->err;
  const std::string after = o->out.substr(o->out.find("before-claim\n") + 13);
  // gtest's own lines before the claim stay on standard output; after it only the emitted line does
  EXPECT_NE(after.find("{\"z\": \"\xC3\xA4\", \"a\": [1, null]}\n"), std::string::npos) << o->out;
  for (const char* noise : {"printf-noise", "cout-noise", "fd-noise"}) {
    EXPECT_EQ(o->out.find(noise), std::string::npos) << noise;
    EXPECT_NE(o->err.find(noise), std::string::npos) << noise;
  }
  EXPECT_EQ(after.find("[       OK ]"), std::string::npos) << "gtest's later lines went to standard error too";
}

TEST(LineReader, LinesAndTheUnterminatedLast) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "one\r\n\ntwo\n" + std::string(LineReader::kMaxLine + 10, 'x') + "\nthree";
  std::thread writer([&] {
    [[maybe_unused]] const ssize_t n = ::write(fds[1], text.data(), text.size());
    ::close(fds[1]);
  });
  LineReader r(fds[0]);
  std::vector<std::string> got;
  while (auto line = r.next()) got.push_back(*line);
  writer.join();
  ::close(fds[0]);
  ASSERT_EQ(got.size(), 4u) << "the over-long line is dropped";
  EXPECT_EQ(got, (std::vector<std::string>{"one\r", "", "two", "three"}));
  EXPECT_TRUE(r.at_end());
}

}  // namespace
}  // namespace zub::vault::control
