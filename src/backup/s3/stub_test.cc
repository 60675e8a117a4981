// What no real server does on purpose, against the fault-injecting stub.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "backup/s3/testing.h"
#include "backup/storage/counted.h"
#include "backup/storage/lock.h"

namespace backup::s3 {
namespace {

using nlohmann::json;
using testing::Stub;
using testing::view;
using zub::ErrorKind;

zub::Bytes bytes_of(std::string_view s) { return zub::Bytes(s.begin(), s.end()); }

json answer(int status, std::string body = "") { return {{"status", status}, {"body", body}}; }

struct Fixture : ::testing::Test {
  Stub stub;
  S3Storage s{stub.config(), stub.endpoint().substr(7)};
};

TEST_F(Fixture, RetriesWithDoublingSleeps) {
  S3Storage slow(stub.config("home", std::chrono::milliseconds(500)), stub.endpoint().substr(7));
  stub.script({answer(503), answer(503), answer(503), answer(200, "body")});
  const auto got = slow.get("config");
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(got.value(), bytes_of("body"));
  const auto log = stub.log();
  ASSERT_EQ(log.size(), 4u);
  const double expected[] = {0.5, 1.0, 2.0};
  for (int i = 0; i < 3; ++i) {
    const double gap = log[i + 1]["time"].get<double>() - log[i]["time"].get<double>();
    EXPECT_GE(gap, expected[i]);
    EXPECT_LT(gap, expected[i] + 0.4);
  }
  // every attempt is signed afresh
  EXPECT_NE(log[0]["headers"]["authorization"], nullptr);
}

TEST_F(Fixture, StatusTable) {
  struct Case {
    const char* what;
    json answers;
    std::function<zub::Result<void>(S3Storage&)> op;
    std::optional<ErrorKind> kind;  // none: success
    std::string message;            // "" = not checked
    std::size_t requests;
  };
  const auto get = [](const char* key) {
    return [key](S3Storage& s) -> zub::Result<void> { ZUB_TRY(s.get(key)); return zub::ok(); };
  };
  const auto range = [](std::uint64_t offset, std::uint32_t length, std::string want = "") {
    return [=](S3Storage& s) -> zub::Result<void> {
      const auto got = ZUB_TRY(s.get_range("packs/p", offset, length));
      if (zub::as_text(got) != want) return zub::Error::other("wrong bytes " + std::string(zub::as_text(got)));
      return zub::ok();
    };
  };
  const auto del = [](S3Storage& s) { return s.remove("locks/writer"); };
  const std::string hundred = [] {
    std::string t;
    for (int i = 0; i < 100; ++i) t += static_cast<char>('A' + i % 26);
    return t;
  }();
  const Case table[] = {
      {"six 503", json::array({answer(503), answer(503), answer(503), answer(503), answer(503), answer(503)}),
       get("config"), ErrorKind::Other, "S3 get config: HTTP 503", 6},
      {"429 retried", json::array({answer(429), answer(200, "x")}), get("config"), std::nullopt, "", 2},
      {"408 500 502 504 retried", json::array({answer(408), answer(500), answer(502), answer(504), answer(200)}),
       get("config"), std::nullopt, "", 5},
      {"501 not retried", json::array({answer(501)}), get("config"), ErrorKind::Other, "S3 get config: HTTP 501", 1},
      {"404 with message", json::array({answer(404, "<Error><Message>gone</Message></Error>")}), get("config"),
       ErrorKind::NotFound, "S3 get config: HTTP 404 gone", 1},
      {"403", json::array({answer(403, "<Error><Message>Access Denied</Message></Error>")}), get("config"),
       ErrorKind::PermissionDenied, "S3 get config: HTTP 403 Access Denied", 1},
      {"401", json::array({answer(401)}), get("config"), ErrorKind::PermissionDenied, "S3 get config: HTTP 401", 1},
      {"get 204", json::array({answer(204)}), get("config"), ErrorKind::Other, "S3 get config: HTTP 204", 1},
      {"get 206", json::array({answer(206, "x")}), get("config"), ErrorKind::Other, "", 1},
      {"delete 404", json::array({answer(404)}), del, std::nullopt, "", 1},
      {"delete 403", json::array({answer(403)}), del, ErrorKind::PermissionDenied, "S3 delete locks/writer: HTTP 403",
       1},
      {"200 long instead of 206", json::array({answer(200, hundred)}), range(10, 5, hundred.substr(10, 5)),
       std::nullopt, "", 1},
      {"200 short instead of 206", json::array({answer(200, hundred.substr(0, 12))}), range(10, 5),
       ErrorKind::UnexpectedEof, "", 1},
      {"206 short", json::array({answer(206, "abcd")}), range(0, 5), ErrorKind::UnexpectedEof, "", 1},
      {"206 long", json::array({answer(206, "abcdef")}), range(0, 5), ErrorKind::UnexpectedEof, "", 1},
      {"206 exact", json::array({answer(206, "abcde")}), range(7, 5, "abcde"), std::nullopt, "", 1},
      {"416", json::array({answer(416, "<Error><Message>InvalidRange</Message></Error>")}), range(1000, 5),
       ErrorKind::UnexpectedEof, "S3 get packs/p: HTTP 416 InvalidRange", 1},
      {"cut mid-body retried", json::array({{{"status", 200}, {"body", hundred}, {"cut", 40}}, answer(200, hundred)}),
       get("config"), std::nullopt, "", 2},
      {"put 412", json::array({answer(412)}),
       [](S3Storage& s) { return s.put_new("locks/writer", view("x")); }, ErrorKind::AlreadyExists,
       "S3 put locks/writer: HTTP 412", 1},
      {"put 201", json::array({answer(201)}), [](S3Storage& s) { return s.put("config", view("x")); }, std::nullopt,
       "", 1},
      {"truncated without token", json::array({answer(200, "<IsTruncated>true</IsTruncated>")}),
       [](S3Storage& s) -> zub::Result<void> { ZUB_TRY(s.list("")); return zub::ok(); }, ErrorKind::InvalidData,
       "S3 listing is truncated but has no continuation token", 1},
      {"listing 500 then 403", json::array({answer(500), answer(403)}),
       [](S3Storage& s) -> zub::Result<void> { ZUB_TRY(s.list("packs/")); return zub::ok(); },
       ErrorKind::PermissionDenied, "S3 list packs/: HTTP 403", 2},
  };
  for (const auto& c : table) {
    Stub fresh;
    S3Storage st(fresh.config(), fresh.endpoint().substr(7));
    fresh.script(c.answers);
    const auto r = c.op(st);
    if (!c.kind) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().kind(), *c.kind) << c.what << ": " << r.error().display();
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().message(), c.message) << c.what;
      }
      EXPECT_EQ(r.error().message().find("stub-secret"), std::string::npos);
    }
    EXPECT_EQ(fresh.log().size(), c.requests) << c.what;
  }
}

TEST_F(Fixture, WireForm) {
  ASSERT_TRUE(s.put("dir/a b\xc3\xa9", view("hello")).ok());
  ASSERT_TRUE(s.get_range("dir/a b\xc3\xa9", 1, 3).ok());
  ASSERT_TRUE(s.put_new("locks/writer", view("x")).ok());
  EXPECT_TRUE(s.get_range("config", 5, 0).value().empty());  // no request
  const auto log = stub.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/b/home/dir/a%20b%C3%A9");
  EXPECT_EQ(log[0]["length"], 5);
  EXPECT_EQ(log[0]["headers"].count("expect"), 0u);
  EXPECT_EQ(log[0]["headers"].count("content-type"), 0u);
  EXPECT_EQ(log[1]["headers"]["range"], "bytes=1-3");
  EXPECT_NE(log[1]["headers"]["authorization"].get<std::string>().find("SignedHeaders=host;range;"), std::string::npos);
  EXPECT_EQ(log[2]["headers"]["if-none-match"], "*");
  for (const auto& r : log) {
    EXPECT_EQ(r["headers"].dump().find("stub-secret"), std::string::npos);
    EXPECT_EQ(r["headers"].count("x-amz-security-token"), 0u);
  }
}

TEST_F(Fixture, ListingPagesPrefixesAndOddValues) {
  S3Storage deep(stub.config("backups/home"), stub.endpoint().substr(7));
  stub.script({answer(200,
                      "<IsTruncated>true</IsTruncated><NextContinuationToken>tok/1=</NextContinuationToken>"
                      "<Contents><Key>backups/home/snapshots/a</Key><Size>+12</Size>"
                      "<LastModified>2024-05-01T12:34:56.000Z</LastModified></Contents>"
                      "<Contents><Key>elsewhere/snapshots/x</Key><Size>1</Size></Contents>"),
               answer(200,
                      "<IsTruncated>True</IsTruncated><NextContinuationToken>never</NextContinuationToken>"
                      "<Contents><Key>backups/home/snapshots/b</Key><Size>-1</Size>"
                      "<LastModified>yesterday-ish</LastModified></Contents>")});
  const auto listed = storage::testing::objects(deep.list("snapshots/"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "snapshots/a");
  EXPECT_EQ(listed[0].size, 12u);
  EXPECT_EQ(listed[0].modified, 1714566896);
  EXPECT_TRUE(listed[0].is_modified_known);
  EXPECT_EQ(listed[1].name, "snapshots/b");
  EXPECT_EQ(listed[1].size, 0u);
  EXPECT_EQ(listed[1].modified, 0);
  EXPECT_FALSE(listed[1].is_modified_known);
  const auto log = stub.log();
  ASSERT_EQ(log.size(), 2u);  // "True" ends the listing
  EXPECT_EQ(log[0]["path"], "/b/");
  EXPECT_EQ(log[0]["query"], "list-type=2&prefix=backups%2Fhome%2Fsnapshots%2F");
  EXPECT_EQ(log[1]["query"], "continuation-token=tok%2F1%3D&list-type=2&prefix=backups%2Fhome%2Fsnapshots%2F");

  S3Storage flat(stub.config(""), stub.endpoint().substr(7));
  stub.script({answer(200, "<Contents><Key>config</Key><Size>3</Size></Contents>")});
  const auto all = storage::testing::objects(flat.list(""));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "config");
  EXPECT_EQ(flat.describe(), "s3://b");
  EXPECT_EQ(deep.describe(), "s3://b/backups/home");
}

TEST_F(Fixture, UnformableRequestsFailAtOnce) {
  auto bad_token = stub.config("home", std::chrono::milliseconds(500));
  bad_token.session_token = "line\nbreak";
  auto bad_scheme = stub.config("home", std::chrono::milliseconds(500));
  bad_scheme.endpoint = "ftp://127.0.0.1:1";
  for (const auto& config : {bad_token, bad_scheme}) {
    S3Storage st(config, endpoint_host(config.endpoint));
    const auto start = std::chrono::steady_clock::now();
    const auto r = st.get("config");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput) << r.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  }
  EXPECT_EQ(stub.log().size(), 0u);
}

TEST_F(Fixture, TransportFailureAfterLastAttempt) {
  auto config = stub.config();
  config.endpoint = "http://127.0.0.1:1";  // nothing listens on port 1
  S3Storage st(config, "127.0.0.1:1");
  const auto r = st.get("config");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  EXPECT_FALSE(r.error().message().empty());
}

TEST_F(Fixture, WholeObjectAnswerBeyondTheLargestObject) {
  S3Storage small(stub.config(), stub.endpoint().substr(7), 1000);
  stub.script({answer(200, std::string(2000, 'x')), answer(200, std::string(1000, 'y'))});
  const auto r = small.get("packs/p");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "S3 get packs/p: the answer is larger than any repository object");
  EXPECT_EQ(small.get("packs/p").value().size(), 1000u);
}

// The client keeps its own list of the sockets it opened: every one of them,
// also those of connections ended early, is closed with the client.
TEST_F(Fixture, NoSocketOutlivesTheClient) {
  const auto open_fds = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // the stub's own client holds its connection in the same state at both counts
  stub.log();
  const std::size_t before = open_fds();
  {
    S3Storage own(stub.config(), stub.endpoint().substr(7), 1000);
    ASSERT_TRUE(own.put("packs/p", view("0123456789")).ok());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(zub::as_text(own.get_range("packs/p", 2, 3).value()), "234");
    // stopped over the limit: that connection is dropped, the next opens anew
    stub.script({answer(200, std::string(2000, 'x'))});
    EXPECT_FALSE(own.get("packs/p").ok());
    EXPECT_EQ(zub::as_text(own.get_range("packs/p", 0, 2).value()), "01");
    EXPECT_GT(open_fds(), before);
  }
  stub.log();
  EXPECT_EQ(open_fds(), before);
}

TEST_F(Fixture, LockTakenWhenTheAnswerToAStoredCreateWasLost) {
  // the first create lands but its answer is a 500; the retry then meets 412
  stub.script({{{"status", 500}, {"store", true}}});
  auto lock = repo::Lock::take(s);
  ASSERT_TRUE(lock.ok()) << lock.error().display();
  EXPECT_EQ(zub::as_text(s.get("locks/writer").value()), lock.value().text());
  lock.value().release();
  EXPECT_EQ(s.get("locks/writer").error().kind(), ErrorKind::NotFound);
  // and a lock of someone else is still refused
  ASSERT_TRUE(s.put("locks/writer", view("pid 1 since then\ntoken 00\n")).ok());
  const auto second = repo::Lock::take(s);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::WouldBlock);
}

TEST_F(Fixture, ServerIgnoringIfNoneMatchIsRefused) {
  stub.options({{"ignore_if_none_match", true}});
  const auto lock = repo::Lock::take(s);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(s.get("locks/writer").error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(storage::testing::objects(s.list("")).empty());
}

TEST_F(Fixture, RetriedPutCountedOnce) {
  storage::Counted counted(std::make_shared<S3Storage>(stub.config(), stub.endpoint().substr(7)),
                           std::make_shared<storage::RequestCounts>());
  stub.script({{{"status", 503}}, {{"status", 503}}});
  ASSERT_TRUE(counted.put("packs/p", view("0123456789")).ok());
  EXPECT_EQ(stub.log().size(), 3u);
  EXPECT_EQ(counted.counts().puts.load(), 1u);
  EXPECT_EQ(counted.counts().bytes_up.load(), 10u);
}

// Certificates are always checked: against the test CA when SSL_CERT_FILE
// names it, and a server signed by another CA is refused.
TEST(Tls, VerifiedAgainstTheTrustedCaOnly) {
  storage::testing::TempDir dir;
  const std::string d = dir.path();
  const std::string make = fmt::format(
      "cd {0} && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=zub-test-ca "
      "2>/dev/null && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 "
      "-subj /CN=other-ca 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req "
      "-in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext 2>/dev/null",
      d);
  ASSERT_EQ(std::system(make.c_str()), 0);
  Stub stub(fmt::format("{0}/server.pem {0}/server.key", d));
  S3Storage s(stub.config(), stub.endpoint().substr(8));
  setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  const auto put = s.put("config", view("over tls"));
  EXPECT_TRUE(put.ok()) << put.error().display();
  EXPECT_EQ(zub::as_text(s.get("config").value()), "over tls");
  setenv("SSL_CERT_FILE", (d + "/other.pem").c_str(), 1);
  S3Storage untrusted(stub.config("home", std::chrono::milliseconds(1)), stub.endpoint().substr(8));
  const auto refused = untrusted.get("config");
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Other) << refused.error().display();
}

TEST(Open, PlainHttpWarnsOffLoopbackOnly) {
  const std::pair<const char*, bool> table[] = {{"http://10.1.2.3:9000", true},  {"http://127.0.0.1:7480", false},
                                                {"http://localhost", false},       {"http://[::1]:80", false},
                                                {"https://s3.example.com", false}, {"http://s3.lan", true}};
  for (const auto& [endpoint, warns] : table) {
    S3Config c;
    c.endpoint = endpoint;
    c.bucket = "b";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(make_storage(c, endpoint_host(endpoint)).ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, warns ? fmt::format("warning: {} is not encrypted: object names and listings travel in clear\n",
                                       endpoint)
                         : "")
        << endpoint;
  }
}

}  // namespace
}  // namespace backup::s3
