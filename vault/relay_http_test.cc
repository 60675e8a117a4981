// The relay client's HTTPS side against the stand-in relay (relay_testing.h)
// behind a test CA trusted only through SSL_CERT_FILE.
#include "vault/relay_http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "util/keychain/testing.h"
#include "util/process/testing.h"
#include "vault/relay_device.h"
#include "vault/relay_testing.h"
#include "vault/testing.h"

namespace zub::vault::relay {
namespace {

using nlohmann::json;
using process::testing::read_text;
using process::testing::ScopedEnv;
using process::testing::TempDir;
using process::testing::write_text;
using testing::TestRelay;

// Members are built in declaration order: the folder, then the relay started in it, then
// SSL_CERT_FILE pointing at the CA file in that folder, then a memory keychain installed for the
// test's lifetime.
class RelayHttpTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestRelay relay{dir.path()};
  ScopedEnv trust{"SSL_CERT_FILE", dir / "ca.pem"};
  keychain::testing::MemoryKeychain keys;
  keychain::ScopedKeychain use_keys{keys};
};

// Every rejected form gets the one message naming the default origin. For a good origin the scheme
// matches in any case, the text keeps its case minus the trailing "/", IPv6 brackets are dropped
// and the port defaults to 443.
TEST(Origin, Rules) {
  for (const char* bad : {"http://relay.example", "ftp://relay.example", "https://", "https://relay.example/x",
                          "https://relay.example?x=1", "https://relay.example#f", "https://me@relay.example",
                          "https://me:pw@relay.example", "https://relay.example:", "https://relay.example:99999",
                          "https://relay.example:0", "https://relay.example:8x", "https://rel ay.example",
                          "https://[::1", "relay.example", ""}) {
    const auto r = parse_origin(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "Use an HTTPS service address, for example " + std::string(default_origin()) + ".");
  }
  const auto o = parse_origin("HTTPS://Relay.Example:8443/");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->text, "HTTPS://Relay.Example:8443");
  EXPECT_EQ(o->host, "Relay.Example");
  EXPECT_EQ(o->port, 8443);
  EXPECT_EQ(parse_origin("https://relay.example")->port, 443);
  EXPECT_EQ(parse_origin("https://[::1]:9000")->host, "::1");
  EXPECT_TRUE(parse_origin(default_origin()).ok());
}

// The code decides the text whatever the status, even 200. An unknown code, a non-object body, an
// empty body or a non-string code falls back to the generic text carrying the status.
TEST(Refusal, Table) {
  EXPECT_EQ(refusal_message(429, R"({"code":"daily_limit"})"), "The daily limit was reached. Try again tomorrow.");
  EXPECT_EQ(refusal_message(200, R"({"code":"rate_limited"})"), "Too many attempts. Try again in an hour.");
  EXPECT_EQ(refusal_message(403, R"({"code":"enrollment_closed"})"),
            "Registration is closed right now. Try again later.");
  for (const char* body : {R"({"code":"other"})", "<html>", "", R"(["daily_limit"])", R"({"code":5})"}) {
    EXPECT_EQ(refusal_message(503, body),
              "The public service is unavailable or did not allow this action (HTTP 503).");
  }
}

// The second call must come from the keychain: the log shows a single unauthenticated POST
// /devices.
TEST_F(RelayHttpTest, EnrolsOnceThenReusesTheIdentity) {
  const std::string origin = relay.origin();
  auto first = enrol_or_load(origin, "/v/vault-data");
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = enrol_or_load(origin, "/v/vault-data");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->device_id, second->device_id);
  EXPECT_EQ(first->device_secret.view(), second->device_secret.view());
  const std::string log = relay.requests();
  EXPECT_EQ(log, R"({"method": "POST", "path": "/devices", "auth": false})" "\n");
  // the keychain item's form
  auto stored = keys.find("zub-vault-public-device", identity_account(origin, "/v/vault-data"));
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(std::string((*stored)->view()), "{\"device_id\": \"" + first->device_id + "\", \"device_secret\": \"" +
                                                std::string(first->device_secret.view()) + "\"}");
  // The account name is 64 characters long.
  EXPECT_EQ(identity_account(origin, "/v/vault-data").size(), 64u);
  // another vault has its own identity
  auto other = enrol_or_load(origin, "/w/vault-data");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->device_id, first->device_id);

  // Pairing and revoke use the enrolled identity as the bearer. A wrong secret gets the generic
  // 401 text, which leaves the secret out.
  auto pairing = new_pairing(origin, *first);
  ASSERT_TRUE(pairing.ok()) << pairing.error().message();
  EXPECT_EQ((*pairing)["code"], "123-456");
  EXPECT_TRUE(revoke(origin, *first));
  // a wrong secret is refused by the relay: the status text, the secret not in it
  DeviceIdentity wrong{first->device_id, keychain::Secret("sec-wrong-secret-value")};
  auto refused = new_pairing(origin, wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "The public service is unavailable or did not allow this action (HTTP 401).");
  EXPECT_FALSE(revoke(origin, wrong));
}

// Each scripted answer to POST /devices must fail enrolment and leave no keychain item. The 302
// carries a well-formed identity in its body, yet fails with the refusal text because the redirect
// is neither followed nor accepted. The 200 with a non-JSON body fails with a message that is not
// checked.
TEST_F(RelayHttpTest, RefusalsRedirectsAndEmptyBodies) {
  const std::string origin = relay.origin();
  const struct {
    json answer;
    std::string error;
  } cases[] = {
      {{{"status", 403}, {"body", R"({"code":"enrollment_closed"})"}}, "Registration is closed right now. Try again later."},
      {{{"status", 429}, {"body", R"({"code":"daily_limit"})"}}, "The daily limit was reached. Try again tomorrow."},
      {{{"status", 503}, {"body", "Service Unavailable"}},
       "The public service is unavailable or did not allow this action (HTTP 503)."},
      {{{"status", 302}, {"body", R"({"device_id":"d","device_secret":"s"})"}, {"headers", {{"Location", origin + "/x"}}}},
       "The public service is unavailable or did not allow this action (HTTP 302)."},
      {{{"status", 200}, {"body", "not json"}}, ""},
  };
  for (const auto& c : cases) {
    relay.script({{"POST /devices", c.answer}});
    auto r = enrol_or_load(origin, "/v/vault-data");
    ASSERT_FALSE(r.ok()) << c.answer.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_FALSE(keys.find("zub-vault-public-device", identity_account(origin, "/v/vault-data"))->has_value());
  }
  // An empty script lets the relay answer with its defaults again, so enrolment succeeds.
  relay.script(json::object());
  auto identity = enrol_or_load(origin, "/v/vault-data");
  ASSERT_TRUE(identity.ok());
  // a success with an empty body is no revoke
  relay.script({{"POST /devices/" + identity->device_id + "/revoke", {{"status", 200}, {"body", ""}}}});
  EXPECT_FALSE(revoke(origin, *identity));
  // The redirect target's path never appears in the request log.
  EXPECT_EQ(relay.requests().find("/x\""), std::string::npos);  // the redirect was not followed
}

TEST_F(RelayHttpTest, Health) {
  // A trailing "/" on the origin is accepted; a plain http origin is refused.
  auto h = health(relay.origin() + "/");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ((*h)["enrollment_open"], true);
  EXPECT_FALSE(health("http://localhost").ok());
}

// Trust failures must stop at the TLS handshake, so the request log stays empty each time.
TEST_F(RelayHttpTest, TrustIsAlwaysChecked) {
  // a CA that did not sign the relay's certificate
  {
    ScopedEnv other("SSL_CERT_FILE", dir / "other.pem");
    EXPECT_FALSE(enrol_or_load(relay.origin(), "/v/vault-data").ok());
    EXPECT_FALSE(health(relay.origin()).ok());
  }
  // the system store knows nothing of the test CA
  {
    ScopedEnv none("SSL_CERT_FILE", std::nullopt);
    EXPECT_FALSE(health(relay.origin()).ok());
  }
  EXPECT_EQ(read_text(dir / "requests"), "");  // nothing reached the relay
  // a certificate for another host name, from the trusted CA
  TempDir other_dir;
  // A second relay needs its own folder holding the same CA and certificates; it is started with
  // the certificate for the wrong host name.
  for (const char* f : {"ca.pem", "ca.key", "other.pem", "other.key", "server.pem", "server.key", "wrong-host.pem",
                        "wrong-host.key"}) {
    write_text(other_dir / f, read_text(dir / f));
  }
  TestRelay wrong_host(other_dir.path(), "wrong-host");
  auto r = health(wrong_host.origin());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(read_text(other_dir / "requests"), "");
  // The same relay reached by its IP address passes, since that name is in its certificate.
  EXPECT_TRUE(health(relay.origin("127.0.0.1")).ok());  // the IP name is in the certificate
}

TEST_F(RelayHttpTest, UnreachableRelayGivesTheClientsText) {
  // Port 1 on the loopback address refuses the connection, and the HTTP client's own text names
  // the host.
  auto r = enrol_or_load("https://127.0.0.1:1", "/v/vault-data");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("127.0.0.1"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace zub::vault::relay
