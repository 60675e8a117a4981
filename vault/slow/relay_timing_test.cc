// The relay channel's real timings, a minute of waiting in all: the back-off
// series 1, 2, 4, 8 s and a connection lost 20 s after an unanswered ping.
#include <gtest/gtest.h>

#include "vault/relay_connection.h"
#include "vault/relay_testing.h"

namespace zub::vault::relay {
namespace {

using nlohmann::json;

class RelayTimingTest : public testing::ConnectionTest {
 protected:
  static ConnectionOptions real() {
    ConnectionOptions o;
    o.file_options.pdf_text = [](const std::string&) { return std::string(); };
    return o;
  }
};

TEST_F(RelayTimingTest, BackOffSeries) {
  PublicConnection c(real());
  ASSERT_TRUE(c.start(vault, relay.origin()).ok());
  relay.mode({{"channel", "drop"}});
  relay.control("/drop");
  ASSERT_TRUE(relay.await([](const json& s) { return s["attempts"].size() >= 5; }, std::chrono::seconds(25)));
  const json s = relay.state();
  const auto at = [&](std::size_t i) { return s["attempts"][i].get<long>(); };
  const long gaps[] = {at(1) - s["closes"][0].get<long>(), at(2) - at(1), at(3) - at(2), at(4) - at(3)};
  const long expected[] = {1000, 2000, 4000, 8000};
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(gaps[i], expected[i] - 50) << i;
    EXPECT_LE(gaps[i], expected[i] + 700) << i;
  }
  EXPECT_EQ(c.stop(), (json{{"revoked", true}}));
}

TEST_F(RelayTimingTest, AnUnansweredPingLosesTheConnection) {
  PublicConnection c(real());
  relay.mode({{"pong", false}});
  ASSERT_TRUE(c.start(vault, relay.origin()).ok());
  const long opened = relay.state()["attempts"][0];
  ASSERT_TRUE(relay.await([](const json& s) { return s["opens"].get<int>() >= 2; }, std::chrono::seconds(50)));
  const json s = relay.state();
  EXPECT_EQ(s["pings"], 1);
  const long lost = s["closes"][0].get<long>() - opened;  // the ping at 20 s, no pong by 40 s
  EXPECT_GE(lost, 39'500);
  EXPECT_LE(lost, 42'000);
  EXPECT_EQ(c.stop(), (json{{"revoked", true}}));
}

}  // namespace
}  // namespace zub::vault::relay
