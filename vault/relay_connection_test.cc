// The relay connection against the stand-in relay: enrolment once, the
// channel's life (back-off, pings, stop at any point), every method over the
// channel, the start failures and their texts, and trust that is always
// checked.
#include "vault/relay_connection.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "vault/canonical.h"
#include "vault/relay_http.h"
#include "vault/relay_testing.h"

namespace zub::vault::relay {
namespace {

using nlohmann::json;
using process::testing::ScopedEnv;
using process::testing::TempDir;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Each test uses the fixture's vault, relay, keychain store and directories; fast() supplies the
// options most tests start from.
class RelayConnectionTest : public testing::ConnectionTest {};

// Elapsed steady-clock milliseconds since t, truncated; used for the upper and lower bounds on how
// long stop or start may take.
long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t).count());
}

TEST_F(RelayConnectionTest, EnrolsOnceThenReusesTheIdentityAndRevokesAtStop) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::string texts;  // every text the connection gave
  {
    PublicConnection c(fast());
    // The origin here has a trailing slash; the second start below passes it without one and still
    // gets the same device, so both forms name one identity.
    auto first = c.start(vault, relay.origin() + "/");
    ASSERT_TRUE(first.ok()) << first.error().message();
    texts += first->dump();
    EXPECT_EQ((*first)["code"], "123-456");
    const std::string url = (*first)["url"];
    EXPECT_EQ(url.rfind("https://127.0.0.1/mcp/dev-", 0), 0u) << url;
    EXPECT_EQ(c.url(), url);
    auto state = relay.state();
    EXPECT_EQ(state["enrolments"], 1);
    EXPECT_EQ(state["opens"], 1);
    EXPECT_TRUE(state["connected"]);

    // Refused with kStopFirst while the channel thread lives; start checks this before it even
    // parses the origin.
    auto again = c.start(vault, relay.origin());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), kStopFirst);
    auto pairing = c.new_pairing();
    ASSERT_TRUE(pairing.ok()) << pairing.error().message();
    // A further pairing for the running connection keeps the same url, and this relay hands out
    // the same code again.
    EXPECT_EQ(*pairing, (json{{"url", url}, {"code", "123-456"}}));

    const json stopped = c.stop();
    texts += stopped.dump();
    EXPECT_EQ(stopped, (json{{"revoked", true}}));
    EXPECT_EQ(c.url(), "");
    EXPECT_TRUE(relay.await([](const json& s) { return !s["connected"].get<bool>(); }));
    // The revoke sent by stop brought the relay's pairing count for this device down to zero.
    EXPECT_EQ(relay.state()["pairings"].begin().value(), 0);  // the revoke ended the pairings
    // stop cleared the identity, so new_pairing reports that the connection is not running.
    EXPECT_FALSE(c.new_pairing().ok());

    auto second = c.start(vault, relay.origin());
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ((*second)["url"], url);  // the same device
    state = relay.state();
    // enrolments stays at 1: the second start loaded the stored identity instead of enrolling
    // again, while opens counts one channel per start.
    EXPECT_EQ(state["enrolments"], 1);
    EXPECT_EQ(state["opens"], 2);
    EXPECT_EQ(c.stop(), (json{{"revoked", true}}));
    // The first stop already cleared the identity, so this one skips the revoke and reports false.
    EXPECT_EQ(c.stop(), (json{{"revoked", false}}));  // nothing left to revoke
  }
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  // Across both starts the relay saw one enrolment, two authenticated channel openings and two
  // revokes.
  EXPECT_EQ(logged(R"("path": "/devices",)"), 1);
  // The relay's pairings are keyed by device id, which gives the path of the channel openings.
  const std::string device = relay.state()["pairings"].begin().key();
  EXPECT_EQ(logged(R"({"method": "GET", "path": "/devices/)" + device + R"(/channel", "auth": true})"), 2);
  EXPECT_EQ(logged("/revoke"), 2);
  // the secret went only into the keychain and the Authorization headers
  auto stored = keys.find(std::string(kDeviceService), identity_account(relay.origin(), vault.repo()));
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // The secret is read back from the stored identity's JSON so it can be looked for in the output,
  // the returned texts and the relay's request record.
  const std::string secret = json::parse((*stored)->view())["device_secret"];
  ASSERT_FALSE(secret.empty());
  EXPECT_EQ(out.find(secret), std::string::npos);
  EXPECT_EQ(texts.find(secret), std::string::npos);
  EXPECT_EQ(relay.requests().find(secret), std::string::npos);
}

TEST_F(RelayConnectionTest, EveryMethodOverTheChannel) {
  PublicConnection c(fast());
  ASSERT_TRUE(c.start(vault, relay.origin()).ok());
  // Sends a request, waits up to 30 s, and parses the reply; when no reply arrives it returns null
  // json, so later checks fail as expectations instead of throwing.
  const auto call = [&](const json& request) {
    const json r = relay.send(request, 30'000);
    EXPECT_TRUE(r["sent"]) << r.dump();
    EXPECT_TRUE(r["reply"].is_string()) << request.dump() << " -> " << r.dump();
    return r["reply"].is_string() ? json::parse(r["reply"].get<std::string>()) : json();
  };
  const json conversation = {{"title", "Garden notes"}, {"source", "claude"},
                             {"messages", {{{"role", "user"}, {"content", "tomatoes need sun \xc3\xa9"}}}}};
  const json saved = call({{"id", 1}, {"method", "save"}, {"args", {{"conversation", conversation}}}});
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  EXPECT_EQ(saved["id"], 1);
  // The saved conversation's id is what search must find and retrieve must take as cid.
  const std::string cid = saved["result"]["conversations"][0]["id"];
  EXPECT_TRUE(saved["result"].contains("snapshot"));

  const json found = call({{"id", "s"}, {"method", "search"}, {"args", {{"query", "tomatoes"}}}});
  EXPECT_EQ(found["result"]["total"], 1) << found.dump();
  EXPECT_EQ(found["result"]["results"][0]["id"], cid);
  const json read = call({{"id", "r"}, {"method", "retrieve"}, {"args", {{"cid", cid}}}});
  EXPECT_NE(read.dump().find("tomatoes need sun"), std::string::npos) << read.dump();

  // An 8-byte PNG signature plus 100 bytes is 108 bytes; in base64 that is 144 characters plus the
  // terminator, which fits in the 256-byte buffer.
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');
  char b64[256];
  sodium_bin2base64(b64, sizeof b64, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The same value is passed as sha256 to file_end and must come back as the file id.
  const std::string file_id = identifier(bytes);
  // begin declares the full 108-byte size, one chunk carries all the data, and end repeats the
  // size together with the hash.
  EXPECT_EQ(call({{"id", 2}, {"method", "file_begin"},
                  {"args", {{"upload_id", "upload-1"}, {"size", bytes.size()}, {"mime", "image/png"}, {"name", "p.png"}}}}),
            (json{{"id", 2}, {"result", {{"ok", true}}}}));
  EXPECT_EQ(call({{"id", 3}, {"method", "file_chunk"}, {"args", {{"upload_id", "upload-1"}, {"data", b64}}}}),
            (json{{"id", 3}, {"result", {{"ok", true}}}}));
  const json ended = call({{"id", 4}, {"method", "file_end"},
                           {"args", {{"upload_id", "upload-1"}, {"size", bytes.size()}, {"sha256", file_id}}}});
  EXPECT_EQ(ended["result"]["file_id"], file_id) << ended.dump();
  // file_get returns the name that was given at file_begin.
  const json got = call({{"id", 5}, {"method", "file_get"}, {"args", {{"file_id", file_id}}}});
  EXPECT_EQ(got["result"]["name"], "p.png") << got.dump();
  // Every request above was served on the first and only opening.
  EXPECT_EQ(relay.state()["opens"], 1);  // all on one connection
}

TEST_F(RelayConnectionTest, BackOffDoublesWhileTheRelayDropsAndEveryOpenResetsIt) {
  auto o = fast();
  // With 250 ms first and a 1000 ms cap, the waits go 250, 500, 1000, 1000, 1000.
  o.first_backoff = milliseconds(250);
  o.max_backoff = milliseconds(1000);
  PublicConnection c(o);
  ASSERT_TRUE(c.start(vault, relay.origin()).ok());
  // In drop mode the relay refuses every new opening, and /drop ends the current channel.
  relay.mode({{"channel", "drop"}});
  relay.control("/drop");
  // attempts[0] is the original opening, so six attempts give five waits; about 2.75 s of waiting
  // in all fits well inside 15 s.
  ASSERT_TRUE(relay.await([](const json& s) { return s["attempts"].size() >= 6; }, std::chrono::seconds(15)))
      << relay.state().dump();
  json s = relay.state();
  const auto at = [&](std::size_t i) { return s["attempts"][i].get<long>(); };
  // the wait before each attempt: from the drop, then between failed attempts
  const long gaps[] = {at(1) - s["closes"][0].get<long>(), at(2) - at(1), at(3) - at(2), at(4) - at(3), at(5) - at(4)};
  const long expected[] = {250, 500, 1000, 1000, 1000};
  for (int i = 0; i < 5; ++i) {
    // Each wait may be at most 30 ms early or 400 ms late.
    EXPECT_GE(gaps[i], expected[i] - 30) << i;
    EXPECT_LE(gaps[i], expected[i] + 400) << i;
  }
  // an open starts the series again
  relay.mode({{"channel", "accept"}});
  // Once the relay accepts again, the next attempt opens the channel, the second opening in total.
  ASSERT_TRUE(relay.await([](const json& s) { return s["opens"] == 2 && s["connected"].get<bool>(); }));
  relay.mode({{"channel", "drop"}});
  const std::size_t before = relay.state()["attempts"].size();
  relay.control("/drop");
  ASSERT_TRUE(relay.await([&](const json& s) { return s["attempts"].size() > before; }));
  s = relay.state();
  // After an open the next wait is the first step again, about 250 ms rather than the 1000 ms cap.
  const long reset_gap = s["attempts"][before].get<long>() - s["closes"].back().get<long>();
  EXPECT_GE(reset_gap, 220);
  EXPECT_LE(reset_gap, 650);
  EXPECT_EQ(c.stop(), (json{{"revoked", true}}));
}

TEST_F(RelayConnectionTest, UnansweredPingsMeanTheConnectionIsLost) {
  auto o = fast();
  o.ping_period = milliseconds(200);
  o.pong_deadline = milliseconds(200);
  PublicConnection c(o);
  // Pongs are switched off before start, so even the first connection goes unanswered.
  relay.mode({{"pong", false}});
  ASSERT_TRUE(c.start(vault, relay.origin()).ok());
  // With 200 ms between pings and 200 ms to answer, a silent connection is lost in roughly 400 ms,
  // so a second opening follows within the 5 s.
  ASSERT_TRUE(relay.await([](const json& s) { return s["opens"].get<int>() >= 2; }, std::chrono::seconds(5)));
  EXPECT_GE(relay.state()["pings"].get<int>(), 1);
  // with pongs the connection stays
  relay.mode({{"pong", true}});
  const int silent = relay.state()["opens"];
  ASSERT_TRUE(relay.await([&](const json& s) { return s["opens"].get<int>() > silent && s["connected"].get<bool>(); }));
  const int opens = relay.state()["opens"];
  // At a 200 ms ping period, 1.5 s gives about seven pings; at least five are required, with no
  // new opening in between.
  std::this_thread::sleep_for(milliseconds(1500));
  const json s = relay.state();
  EXPECT_EQ(s["opens"], opens);
  EXPECT_TRUE(s["connected"]);
  EXPECT_GE(s["pings"].get<int>(), 5);
}

TEST_F(RelayConnectionTest, StopDuringABackOffWaitOrAHungOpeningIsQuick) {
  auto o = fast();
  // A 30 s wait that stop has to cut short; if it did not, stop would take far longer than the 1 s
  // allowed.
  o.first_backoff = std::chrono::seconds(30);
  o.max_backoff = std::chrono::seconds(30);
  {
    PublicConnection c(o);
    ASSERT_TRUE(c.start(vault, relay.origin()).ok());
    relay.mode({{"channel", "drop"}});
    relay.control("/drop");
    ASSERT_TRUE(relay.await([](const json& s) { return !s["closes"].empty(); }));
    // The pause gives the loop time to enter its back-off wait before stop is called.
    std::this_thread::sleep_for(milliseconds(200));
    const auto t = Clock::now();
    EXPECT_EQ(c.stop(), (json{{"revoked", true}}));
    EXPECT_LT(ms_since(t), 1000);
  }
  {
    o.first_backoff = milliseconds(100);
    // The opening limit (15 s) is longer than the bound checked below, so stop cannot simply be
    // waiting for the opening to time out.
    o.open_timeout = std::chrono::seconds(15);
    relay.mode({{"channel", "accept"}});
    PublicConnection c(o);
    ASSERT_TRUE(c.start(vault, relay.origin()).ok());
    relay.mode({{"channel", "hang"}});
    // The attempt count is taken before the drop, so the await below sees the retry that hangs.
    const std::size_t before = relay.state()["attempts"].size();
    relay.control("/drop");
    ASSERT_TRUE(relay.await([&](const json& s) { return s["attempts"].size() > before; }));
    const auto t = Clock::now();
    EXPECT_EQ(c.stop(), (json{{"revoked", true}}));
    // The 6 s matches the default join_wait, plus 2 s of slack.
    EXPECT_LT(ms_since(t), 6000 + 2000);
  }
}

TEST_F(RelayConnectionTest, StopAwaitsTheOperationInFlightAndLeavesNoPlaintext) {
  PublicConnection c(fast());
  ASSERT_TRUE(c.start(vault, relay.origin()).ok());
  // an open upload has a staging folder
  const json begun = relay.send({{"id", 1}, {"method", "file_begin"},
                                 {"args", {{"upload_id", "upload-1"}, {"size", 5}, {"mime", "image/png"}}}});
  ASSERT_EQ(begun["reply"], R"({"id":1,"result":{"ok":true}})");
  EXPECT_EQ(vault::testing::entries_with_prefix(tmp.path(), "zub-file-").size(), 1u);
  // a save whose archiver calls take a while
  ScopedEnv slow("FAKE_BACKUP_SLEEP_ON", "list");
  ScopedEnv seconds("FAKE_BACKUP_SLEEP", "1.5");
  const json conversation = {{"title", "t"}, {"source", "s"}, {"messages", {{{"role", "user"}, {"content", "x"}}}}};
  // Waiting only 300 ms for the reply makes send return while the slowed save is still running.
  const json sent = relay.send({{"id", 2}, {"method", "save"}, {"args", {{"conversation", conversation}}}}, 300);
  ASSERT_TRUE(sent["sent"]);
  ASSERT_TRUE(sent["reply"].is_null());
  // While the save runs there is exactly one staging entry for it.
  EXPECT_EQ(vault::testing::entries_with_prefix(tmp.path(), "zub-chat-").size(), 1u);
  const auto t = Clock::now();
  EXPECT_EQ(c.stop(), (json{{"revoked", true}}));
  // stop blocks until the save finishes, which takes at least about 0.8 s here.
  EXPECT_GE(ms_since(t), 800);  // it waited for the save
  // After stop, the save's staging and the open upload's staging are both gone.
  EXPECT_TRUE(vault::testing::entries_with_prefix(tmp.path(), "zub-chat-").empty());
  EXPECT_TRUE(vault::testing::entries_with_prefix(tmp.path(), "zub-file-").empty());
  // the save itself completed; its reply was dropped with the channel
  EXPECT_TRUE(process::testing::exists(vault_dir / "a/vault-data/snapshots/1"));
}

// No explicit stop: the destructor runs it, which removes the upload staging and sends exactly one
// revoke.
TEST_F(RelayConnectionTest, TheDestructorRemovesOpenUploads) {
  {
    PublicConnection c(fast());
    ASSERT_TRUE(c.start(vault, relay.origin()).ok());
    const json begun = relay.send({{"id", 1}, {"method", "file_begin"},
                                   {"args", {{"upload_id", "upload-1"}, {"size", 5}, {"mime", "image/png"}}}});
    ASSERT_EQ(begun["reply"], R"({"id":1,"result":{"ok":true}})");
    EXPECT_EQ(vault::testing::entries_with_prefix(tmp.path(), "zub-file-").size(), 1u);
  }
  EXPECT_TRUE(vault::testing::entries_with_prefix(tmp.path(), "zub-file-").empty());
  EXPECT_EQ(logged("/revoke"), 1);
}

TEST_F(RelayConnectionTest, StartFailures) {
  // refused before anything is opened or sent
  for (const std::string& origin : std::vector<std::string>{"http://localhost", relay.origin() + "/x", relay.origin() + "?q", "https://u@x"}) {
    PublicConnection c(fast());
    auto r = c.start(vault, origin);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), bad_origin_message());
  }
  {
    // With the vault held locked, the workspace step fails with the vault's own text before any
    // channel is tried.
    auto held = vault.locked();
    ASSERT_TRUE(held.ok());
    PublicConnection c(fast());
    auto r = c.start(vault, relay.origin());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message(), kCouldNotConnect);
  }
  // Neither origin checks nor vault checks reach the relay; no request was made.
  EXPECT_EQ(relay.requests(), "");

  // a refused identity: one attempt, no retry, the revoke still sent
  relay.mode({{"channel", "refuse"}});
  {
    // This start enrols the device for the first time; its channel opening is then refused, so
    // start returns kCouldNotConnect and its stop revokes.
    PublicConnection c(fast());
    auto r = c.start(vault, relay.origin());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kCouldNotConnect);
    EXPECT_EQ(c.url(), "");
  }
  // Half a second later there is still only one attempt: a failed first attempt is not retried.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(relay.state()["attempts"].size(), 1u);
  EXPECT_EQ(logged("/revoke"), 1);

  // an opening that never finishes: the opening limit, or the start's own
  relay.mode({{"channel", "hang"}});
  {
    auto o = fast();
    // A 500 ms opening limit ends the hung first attempt, giving kCouldNotConnect well under 3 s.
    o.open_timeout = milliseconds(500);
    PublicConnection c(o);
    const auto t = Clock::now();
    auto r = c.start(vault, relay.origin());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kCouldNotConnect);
    EXPECT_LT(ms_since(t), 3000);
  }
  {
    auto o = fast();
    // Here start's own 300 ms wait runs out before the opening limit, so the text is kTimedOut.
    o.ready_wait = milliseconds(300);
    PublicConnection c(o);
    auto r = c.start(vault, relay.origin());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kTimedOut);
  }

  // a refused pairing
  relay.mode({{"channel", "accept"}});
  auto stored = keys.find(std::string(kDeviceService), identity_account(relay.origin(), vault.repo()));
  ASSERT_TRUE(stored.ok() && stored->has_value());
  const std::string device = json::parse((*stored)->view())["device_id"];
  // The device id from the keychain addresses the pair request, which the relay answers with 429
  // and daily_limit; start turns that into the daily-limit text.
  relay.script({{"POST /devices/" + device + "/pair", {{"status", 429}, {"body", R"({"code":"daily_limit"})"}}}});
  {
    PublicConnection c(fast());
    auto r = c.start(vault, relay.origin());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "The daily limit was reached. Try again tomorrow.");
  }
  // The stop on the failed pairing closed the channel; through every case the device was enrolled
  // only once.
  EXPECT_TRUE(relay.await([](const json& s) { return !s["connected"].get<bool>(); }));
  EXPECT_EQ(relay.state()["enrolments"], 1);
}

TEST_F(RelayConnectionTest, AnUnreachableRelay) {
  // Nothing listens on port 1 of the loopback address.
  const std::string origin = "https://127.0.0.1:1";
  {
    PublicConnection c(fast());
    // With no stored identity the enrolment request fails, and the HTTP client's text names the
    // host.
    auto r = c.start(vault, origin);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("127.0.0.1"), std::string::npos) << r.error().message();
  }
  // With an identity stored, enrolment is skipped, and the channel's failed first attempt yields
  // kCouldNotConnect.
  ASSERT_TRUE(store_identity(origin, vault.repo(), DeviceIdentity{"dev-1", keychain::Secret("sec-1")}).ok());
  {
    PublicConnection c(fast());
    auto r = c.start(vault, origin);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kCouldNotConnect);
  }
  // the stored identity stays
  EXPECT_TRUE(keys.find(std::string(kDeviceService), identity_account(origin, vault.repo()))->has_value());
}

TEST_F(RelayConnectionTest, AnUntrustedCertificateFailsBeforeAnythingIsSent) {
  {
    PublicConnection c(fast());
    // A baseline start by IP address succeeds, which also stores the identity used below.
    ASSERT_TRUE(c.start(vault, relay.origin("127.0.0.1")).ok());  // the IP is in the certificate
    c.stop();
  }
  const std::string before = relay.requests();
  {
    // Once SSL_CERT_FILE is replaced, the relay's certificate is no longer trusted; the TLS
    // failure comes before any request, so the relay's record stays unchanged.
    ScopedEnv other("SSL_CERT_FILE", relay_dir / "other.pem");
    PublicConnection c(fast());
    auto r = c.start(vault, relay.origin("127.0.0.1"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kCouldNotConnect);
  }
  EXPECT_EQ(relay.requests(), before);

  // The relay files are copied into a new directory for a second relay that serves the wrong-host
  // certificate.
  TempDir other_dir;
  for (const char* f : {"ca.pem", "ca.key", "other.pem", "other.key", "server.pem", "server.key", "wrong-host.pem",
                        "wrong-host.key"}) {
    process::testing::write_text(other_dir / f, process::testing::read_text(relay_dir / f));
  }
  testing::TestRelay wrong_host(other_dir.path(), "wrong-host");
  // The identity is stored beforehand so no enrolment is needed; the host-name check must fail
  // before this relay records any request.
  ASSERT_TRUE(store_identity(wrong_host.origin(), vault.repo(), DeviceIdentity{"dev-1", keychain::Secret("sec-1")}).ok());
  PublicConnection c(fast());
  auto r = c.start(vault, wrong_host.origin());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kCouldNotConnect);
  EXPECT_EQ(wrong_host.requests(), "");
}

// Runs inside the keyring session started below: the identity in the real
// Secret Service, enrolled once and found again by the next start.
TEST(RelayKeyring, DISABLED_IdentityInTheSecretService) {
  TempDir relay_dir, vault_dir, tmp;
  testing::TestRelay relay(relay_dir.path());
  ScopedEnv trust("SSL_CERT_FILE", relay_dir / "ca.pem");
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  auto vault = Vault::make(vault_dir / "vault-data", vault::testing::fake_backup(), "vault password");
  ASSERT_TRUE(vault.ok() && vault->engine({"init", vault->repo()}, true).ok());
  // Two start and stop rounds with the identity in the real keyring; there must be one enrolment
  // only.
  PublicConnection c(testing::fast_options());
  for (int i = 0; i < 2; ++i) {
    auto r = c.start(*vault, relay.origin());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(c.stop(), (json{{"revoked", true}}));
  }
  EXPECT_EQ(relay.state()["enrolments"], 1);
  // secret-tool reads the stored entry by service and account, the same keys the connection writes
  // under.
  auto looked = process::run({.program = "secret-tool",
                              .args = {"lookup", "service", std::string(kDeviceService), "account",
                                       identity_account(relay.origin(), vault->repo())}});
  ASSERT_TRUE(looked.ok());
  const json stored = json::parse(looked->out);
  EXPECT_EQ(stored["device_id"].get<std::string>().rfind("dev-", 0), 0u);
  EXPECT_NE(looked->out.find("\"device_id\": \""), std::string::npos);  // written with ": "
}

TEST(RelayKeyring, IdentityInTheSecretService) {
  if (!keychain::testing::keyring_tools_present()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (scripts/setup installs them)";
  }
  TempDir home;
  // Runs the disabled test in a child process inside a fresh keyring session; it passes only if
  // the child exits with 0 and reports exactly one passed test.
  const auto o = keychain::testing::run_self_in_keyring(home.path(), "keyring password",
                                                        "RelayKeyring.DISABLED_IdentityInTheSecretService");
  EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << o.out << o.err;
}

}  // namespace
}  // namespace zub::vault::relay
