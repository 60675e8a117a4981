// Reading channel messages: the whole-number rule, ids copied back, requests
// without an id carried out never, frames that are not objects dropped.
#include "vault/relay_dispatch.h"

#include <gtest/gtest.h>

namespace zub::vault::relay {
namespace {

using nlohmann::json;

// Each case pairs a value with the expected whole number, or with nullopt where whole_number must
// fail. The table covers both signed limits and the first values past them, in JSON and in text
// form.
TEST(WholeNumber, Table) {
  const struct {
    json value;
    std::optional<std::int64_t> want;
  } cases[] = {
      {7, 7},
      {-7, -7},
      {1.9, 1},
      {-1.9, -1},
      {1e300, std::nullopt},
      {9223372036854775807LL, 9223372036854775807LL},
      {json(std::uint64_t{9223372036854775808ULL}), std::nullopt},
      {" 7 ", 7},
      {"+7", 7},
      {"-7", -7},
      {"1_000", 1000},
      {"1__000", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"99999999999999999999999", std::nullopt},
      {"0x10", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::object(), std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = whole_number(c.value);
    if (c.want) {
      // ASSERT stops the test before a failed result would be dereferenced.
      ASSERT_TRUE(r.ok()) << c.value.dump();
      EXPECT_EQ(*r, *c.want) << c.value.dump();
    } else {
      EXPECT_FALSE(r.ok()) << c.value.dump();
    }
  }
}

TEST(Answer, RepliesAndDrops) {
  int runs = 0;
  // Counts calls so each case can check whether the request ran. "fail" returns an error with its
  // own detail and "throw" escapes as an exception, and the expected replies show that neither
  // reaches the reply text.
  const Execute echo = [&](const json& request) -> Result<json> {
    ++runs;
    if (request.value("method", "") == "fail") return Error::other("secret detail /home/me/vault");
    if (request.value("method", "") == "throw") throw std::runtime_error("boom");
    return json{{"text", "é"}};
  };
  const struct {
    std::string message;
    std::optional<std::string> reply;
    int runs;
  } cases[] = {
      {R"({"id":1,"method":"x"})", R"({"id":1,"result":{"text":"\u00e9"}})", 1},
      {R"({"id":{"a":[1]},"method":"x"})", R"({"id":{"a":[1]},"result":{"text":"\u00e9"}})", 1},
      {R"({"id":[1,"b"],"method":"x"})", R"({"id":[1,"b"],"result":{"text":"\u00e9"}})", 1},
      {R"({"id":1.5,"method":"x"})", R"({"id":1.5,"result":{"text":"\u00e9"}})", 1},
      {R"({"id":"r1","method":"fail"})", R"({"error":"Vault operation failed.","id":"r1"})", 1},
      {R"({"id":"r1","method":"throw"})", R"({"error":"Vault operation failed.","id":"r1"})", 1},
      // no id: nothing runs, and the failure reply says so
      {R"({"method":"save"})", R"({"error":"Vault operation failed.","id":null})", 0},
      {R"({"id":null,"method":"x"})", R"({"id":null,"result":{"text":"\u00e9"}})", 1},
      {R"([1,2])", std::nullopt, 0},
      {R"("text")", std::nullopt, 0},
      {R"(not json)", std::nullopt, 0},
      {R"({"id":1,)", std::nullopt, 0},
      {std::string(100, '[') + std::string(100, ']'), std::nullopt, 0},
  };
  // runs is reset for each case because echo captures one counter for the whole table.
  for (const auto& c : cases) {
    runs = 0;
    // Arrays, bare texts and broken JSON all expect nullopt and never call echo.
    EXPECT_EQ(answer(c.message, echo), c.reply) << c.message;
    EXPECT_EQ(runs, c.runs) << c.message;
  }
}

}  // namespace
}  // namespace zub::vault::relay
