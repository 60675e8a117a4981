/*
 * Tests RelayState against FakeVault, a fake helper that testing.h sets up through environment
 * variables, so each test picks the helper's behaviour by its mode. Each test checks the returned
 * results, the order of tooltip changes, the `connect` processes still alive, and the calls and
 * violations the fake records. The concurrency tests start work with std::async and use sleeps
 * timed against the fake's delays, so that a second call lands while the first is still inside the
 * helper.
 */
#include "vaultbridge/relay_state.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "vaultbridge/testing.h"
#include "vaultbridge/vault_bridge.h"

namespace vaultbridge {
namespace {

using testing::FakeVault;

// The tooltip changes, in order.
struct Tooltips {
  // The sink runs on whatever thread changes the state, while get() runs on the test thread, so
  // both lock this mutex; get() returns a copy.
  std::mutex mu;
  std::vector<bool> seen;
  std::function<void(bool)> sink() {
    // The lambda captures this, so each test declares its Tooltips before its RelayState, which
    // then outlives every call into the sink.
    return [this](bool c) {
      std::lock_guard lock(mu);
      seen.push_back(c);
    };
  }
  std::vector<bool> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(Relay, StartCodeStop) {
  FakeVault v;
  Tooltips t;
  RelayState relay(t.sink());
  auto info = relay.start(default_relay_origin());
  ASSERT_TRUE(info.ok()) << info.error().message();
  // In "ok" mode the fake answers the start with CODE-0, and each later code request counts up, so
  // the next one is CODE-1.
  EXPECT_EQ(info->to_json().dump(), R"({"connected":true,"url":"https://relay.test/mcp/1","code":"CODE-0"})");

  auto again = relay.start("https://other.test");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Already connected. Disconnect first.");

  auto code = relay.new_code();
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, "CODE-1");
  EXPECT_EQ(relay.info().code, "CODE-1");

  EXPECT_TRUE(relay.stop());
  EXPECT_EQ(relay.info().to_json().dump(), R"({"connected":false,"url":"","code":""})");
  // the process had ended before the answer
  EXPECT_TRUE(v.live().empty());
  // Exactly one change to connected and one back, in that order, even though a second start was
  // tried in between.
  EXPECT_EQ(t.get(), (std::vector<bool>{true, false}));
  // one start only, with the origin as one argument
  EXPECT_NE(v.calls().find(R"(["--origin", ")" + default_relay_origin() + R"(", "connect"])"), std::string::npos)
      << v.calls();
  EXPECT_EQ(v.calls().find("other.test"), std::string::npos);
  EXPECT_EQ(v.violations(), "");
}

TEST(Relay, AFailedStartGivesTheHelpersReason) {
  FakeVault v("fail");
  Tooltips t;
  RelayState relay(t.sink());
  auto info = relay.start(default_relay_origin());
  ASSERT_FALSE(info.ok());
  // The helper's "Could not connect to the public service" is turned into this fixed text by
  // helper_error_text.
  EXPECT_EQ(info.error().message(),
            "Could not reach the ZUB connection service. Check your internet connection and try again.");
  EXPECT_FALSE(relay.connected());
  // A start that fails never sets the tooltip.
  EXPECT_TRUE(t.get().empty());
  EXPECT_TRUE(v.live().empty());
}

TEST(Relay, ADeadHelperFailsTheCodeAndStaysUntilStopped) {
  FakeVault v("die");
  Tooltips t;
  RelayState relay(t.sink());
  ASSERT_TRUE(relay.start(default_relay_origin()).ok());
  ASSERT_TRUE(v.wait_none_live());
  // By now the helper has exited, so the code request writes to a closed pipe and fails.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto code = relay.new_code();
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error().message(), "Broken pipe (os error 32)");
  EXPECT_TRUE(relay.connected());
  // The session stays in the slot until it is stopped; this stop returns false, which is the
  // revoked flag from stop_relay.
  EXPECT_FALSE(relay.stop());
  EXPECT_FALSE(relay.connected());
}

TEST(Relay, ErrorEventsAndMissingCodes) {
  {
    FakeVault v("code_error");
    RelayState relay({});
    ASSERT_TRUE(relay.start(default_relay_origin()).ok());
    auto code = relay.new_code();
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error().message(),
              "The ZUB connection service is closed or restarting right now. Try again in a few minutes.");
    // A failed code request leaves the code that was shown before.
    EXPECT_EQ(relay.info().code, "CODE-0");
    EXPECT_TRUE(relay.stop());
  }
  {
    FakeVault v("no_code");
    RelayState relay({});
    auto info = relay.start(default_relay_origin());
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->code, "");
    EXPECT_EQ(info->url, "https://relay.test/mcp/1");
  }
  RelayState idle({});
  auto code = idle.new_code();
  ASSERT_FALSE(code.ok());
  // With no session, new_code is refused, while stop still returns true.
  EXPECT_EQ(code.error().message(), "Not connected.");
  EXPECT_TRUE(idle.stop());
}

TEST(Relay, AStderrFloodDoesNotStallTheSession) {
  FakeVault v("flood");
  RelayState relay({});
  ASSERT_TRUE(relay.start(default_relay_origin()).ok());
  auto code = std::async(std::launch::async, [&] { return relay.new_code(); });
  // the fake writes 10 MB to stderr before it answers: without a reader it
  // would block for good
  ASSERT_EQ(code.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto c = code.get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(*c, "CODE-1");
  EXPECT_TRUE(relay.stop());
}

TEST(Relay, AStopDuringAStartStopsThatSession) {
  FakeVault v("slow");
  Tooltips t;
  RelayState relay(t.sink());
  auto start = std::async(std::launch::async, [&] { return relay.start(default_relay_origin()); });
  // the fake takes 0.2 s to answer; the stop arrives in the middle of it
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  // At 80 ms the first start is still inside the 0.2 s helper answer, so the phase is starting and
  // this second start is refused.
  auto second = relay.start(default_relay_origin());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "Already connected. Disconnect first.");
  EXPECT_TRUE(relay.stop());
  // The start itself reports success, but the stop waited for it and then ended that session, so
  // the state ends up not connected.
  ASSERT_TRUE(start.get().ok());
  EXPECT_FALSE(relay.connected());
  EXPECT_TRUE(v.live().empty());
  EXPECT_EQ(t.get(), (std::vector<bool>{true, false}));
}

TEST(Relay, AStopDuringACodeRequestWaitsAndStops) {
  FakeVault v("slow_code");
  Tooltips t;
  RelayState relay(t.sink());
  ASSERT_TRUE(relay.start(default_relay_origin()).ok());
  auto code = std::async(std::launch::async, [&] { return relay.new_code(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // the session is out of the slot for the request, and still live
  EXPECT_TRUE(relay.connected());
  // This stop waits until the request finishes, which is why the request still gets CODE-1.
  EXPECT_TRUE(relay.stop());
  auto c = code.get();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(*c, "CODE-1");
  EXPECT_FALSE(relay.connected());
  EXPECT_TRUE(v.live().empty());
  EXPECT_EQ(t.get(), (std::vector<bool>{true, false}));
}

TEST(Relay, ShutDownStopsASessionStillStarting) {
  FakeVault v("slow");
  RelayState relay({});
  auto start = std::async(std::launch::async, [&] { return relay.start(default_relay_origin()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  relay.shut_down();
  EXPECT_TRUE(v.live().empty());
  (void)start.get();
  EXPECT_FALSE(relay.connected());
  // After shut_down, every start is refused.
  EXPECT_FALSE(relay.start(default_relay_origin()).ok());
}

TEST(Relay, AStormNeverHasTwoSessions) {
  FakeVault v("slow");
  Tooltips t;
  RelayState relay(t.sink());
  std::atomic<bool> done{false};
  std::atomic<int> shown_without_session{0};
  // A sample counts as a fault only when the live list is empty both before and after reading
  // connected(). A process that starts or ends during the read therefore does not give a false
  // alarm.
  std::thread watcher([&] {
    while (!done) {
      const bool before = !v.live().empty();
      const bool shown = relay.connected();
      const bool after = !v.live().empty();
      if (shown && !before && !after) ++shown_without_session;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&relay, i] {
      std::mt19937 rng(i);
      for (int k = 0; k < 3; ++k) {
        // Each of the 16 threads gets its own seed, so the mix of start, code and stop calls
        // repeats from run to run.
        switch ((rng() + i) % 3) {
          case 0: (void)relay.start(default_relay_origin()); break;
          case 1: (void)relay.new_code(); break;
          default: (void)relay.stop(); break;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  (void)relay.stop();
  done = true;
  watcher.join();
  EXPECT_TRUE(v.live().empty());
  EXPECT_EQ(v.violations(), "");
  EXPECT_EQ(shown_without_session.load(), 0);
  EXPECT_FALSE(relay.connected());
  const auto seen = t.get();
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen.back());
}

}  // namespace
}  // namespace vaultbridge
