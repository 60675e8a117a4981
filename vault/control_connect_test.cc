// The connect session's loop over a scripted relay connection: the order of
// its events, the session lines, and the ends (stop, end of input, signal).
#include "vault/control_connect.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "util/json_writer.h"

namespace zub::vault::control {
namespace {

using nlohmann::json;

// A scripted connection. calls records each call in order, start fails with start_error when that
// is set, and stop reports the revoked field.
class FakeSession : public RelaySession {
 public:
  Result<json> start() override {
    calls += "start;";
    if (!start_error.empty()) return Error::other(start_error);
    return json{{"url", "https://relay/mcp/1"}, {"code", "111-111"}};
  }
  Result<json> new_pairing() override {
    calls += "pair;";
    // Only the second pairing fails; the others return "222-" and their ordinal, so the third call
    // gives "222-3".
    if (++pairings == 2) return Error::other("The public service is unavailable or did not allow this action (HTTP 503).");
    return json{{"url", "https://relay/mcp/2"}, {"code", "222-" + std::to_string(pairings)}};
  }
  json stop() override {
    calls += "stop;";
    return json{{"revoked", revoked}};
  }
  std::string calls;
  std::string start_error;
  bool revoked = true;
  int pairings = 0;
};

// The pipe stands for standard input. Signals are blocked in the test thread, so a SIGTERM sent to
// it reaches the session's signalfd.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(fds), 0);
    block_stop_signals();
  }
  void TearDown() override {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  // Closing the write end is the end of the input; with close_after false the session keeps
  // waiting, which the signal test needs. A write larger than the pipe can hold blocks until the
  // session reads.
  void feed(std::string_view text, bool close_after = true) {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (close_after) {
      ::close(fds[1]);
      fds[1] = -1;
    }
  }
  Result<SessionEnd> run() {
    // Each event becomes one spaced JSON line in lines, and this emit never fails.
    return run_session(session, fds[0], [&](const nlohmann::ordered_json& e) -> Result<void> {
      lines += zub::json::write(e, zub::json::kSpaced).value() + "\n";
      return ok();
    });
  }
  int fds[2] = {-1, -1};
  FakeSession session;
  std::string lines;
};

TEST_F(Session, LinesAreComparedTrimmedAndOthersIgnored) {
  // Traced: "hello" and "NEW-CODE" ask for nothing and pairing 1 gives "222-1". The tab-and-CR
  // line trims to new-code and is pairing 2, which fails; the next line gives "222-3". Then " stop
  // " ends the session before the last line.
  feed("hello\nnew-code\n  new-code\t\r\nNEW-CODE\nnew-code\n stop \nnew-code\n");
  const auto end = run();
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->signal, 0);
  EXPECT_EQ(lines,
            "{\"event\": \"connected\", \"url\": \"https://relay/mcp/1\", \"code\": \"111-111\"}\n"
            "{\"event\": \"code\", \"code\": \"222-1\"}\n"
            "{\"event\": \"error\", \"message\": \"The public service is unavailable or did not allow this action "
            "(HTTP 503).\"}\n"
            "{\"event\": \"code\", \"code\": \"222-3\"}\n"
            "{\"event\": \"stopped\", \"revoked\": true}\n");
  EXPECT_EQ(session.calls, "start;pair;pair;pair;stop;") << "nothing after the stop line is read";
}

TEST_F(Session, EndOfInputEndsLikeStop) {
  session.revoked = false;
  // With no line feed before the end, the final line is still taken.
  feed("new-code");  // an unterminated last line still counts
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(lines,
            "{\"event\": \"connected\", \"url\": \"https://relay/mcp/1\", \"code\": \"111-111\"}\n"
            "{\"event\": \"code\", \"code\": \"222-1\"}\n"
            "{\"event\": \"stopped\", \"revoked\": false}\n");
}

TEST_F(Session, AFailedStartStopsAndIsReturnedAfterTheStoppedEvent) {
  // Even a failed start is followed by stop, and the start's error is what run returns.
  session.start_error = "Vault is locked. Run the unlock command in a terminal first.";
  session.revoked = false;
  feed("new-code\n");
  const auto end = run();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().message(), session.start_error);
  EXPECT_EQ(lines, "{\"event\": \"stopped\", \"revoked\": false}\n");
  EXPECT_EQ(session.calls, "start;stop;");
}

TEST_F(Session, AStopSignalEndsTheSessionThroughStop) {
  // The input stays open, so only the SIGTERM sent after 200 ms can end run; "ignored" asks for
  // nothing.
  feed("ignored\n", false);
  const pthread_t main_thread = pthread_self();
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pthread_kill(main_thread, SIGTERM);
  });
  const auto end = run();
  sender.join();
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end->signal, SIGTERM);
  EXPECT_EQ(session.calls, "start;stop;");
  // The substring from the last "{" is the final event.
  EXPECT_EQ(lines.substr(lines.rfind("{")), "{\"event\": \"stopped\", \"revoked\": true}\n");
}

TEST_F(Session, AnOverlongLineIsDroppedWhole) {
  // 200 KiB of "x" runs into "stop" on the same line. The writer thread is needed because the pipe
  // cannot take all of it before run starts reading. Only the following "new-code" counts, giving
  // one pairing.
  std::string text(200 * 1024, 'x');
  text += "stop\nnew-code\n";
  std::thread writer([&] { feed(text); });
  ASSERT_TRUE(run().ok());
  writer.join();
  EXPECT_EQ(session.calls, "start;pair;stop;") << "the tail of the long line is no stop line";
}

}  // namespace
}  // namespace zub::vault::control
