#include "backup/s3/sign.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/storage/testing.h"

namespace backup::s3 {
namespace {

zub::ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

const Credentials kExample{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt};

std::string signature_of(const std::string& authorization) {
  return authorization.substr(authorization.rfind("Signature=") + 10);
}

struct Published {
  const char* what;
  std::string method, path;
  std::vector<Pair> query, headers;
  std::string body, signature;
};

TEST(Sign, PublishedExamplesByteForByte) {
  const Published table[] = {
      {"GET object", "GET", "/test.txt", {}, {{"range", "bytes=0-9"}}, "",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object", "PUT", "/test$file.text", {},
       {{"date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
       "Welcome to Amazon S3.", "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET lifecycle", "GET", "/", {{"lifecycle", ""}}, {}, "",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket", "GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, "",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& t : table) {
    SignInput in{t.method, "examplebucket.s3.amazonaws.com", t.path, t.query, t.headers, sha256_hex(view(t.body)),
                 "20130524T000000Z", "us-east-1"};
    const auto s = sign(in, kExample);
    EXPECT_EQ(signature_of(s.authorization), t.signature) << t.what << "\n" << s.canonical_request;
  }
  SignInput put{"PUT", "examplebucket.s3.amazonaws.com", "/test$file.text", {}, {}, sha256_hex({}), "20130524T000000Z",
                "us-east-1"};
  EXPECT_EQ(sign(put, kExample).canonical_uri, "/test%24file.text");
}

TEST(Sign, SignedHeaderListsAndOrder) {
  SignInput in{"GET", "h", "/b/k", {}, {}, sha256_hex({}), "20250314T090501Z", "r"};
  EXPECT_EQ(sign(in, kExample).signed_headers, "host;x-amz-content-sha256;x-amz-date");
  EXPECT_NE(sign(in, kExample).canonical_request.find(
                "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"),
            std::string::npos);
  Credentials with_token = kExample;
  with_token.session_token = "TOKEN";
  EXPECT_EQ(sign(in, with_token).signed_headers, "host;x-amz-content-sha256;x-amz-date;x-amz-security-token");
  in.extra_headers = {{"range", "bytes=0-4"}};
  EXPECT_EQ(sign(in, kExample).signed_headers, "host;range;x-amz-content-sha256;x-amz-date");
  in.extra_headers = {{"if-none-match", "*"}};
  EXPECT_EQ(sign(in, kExample).signed_headers, "host;if-none-match;x-amz-content-sha256;x-amz-date");
  in.extra_headers = {};
  in.raw_path = "/b/";
  in.query = {{"list-type", "2"}, {"prefix", "home/packs/"}, {"continuation-token", "a b="}};
  EXPECT_EQ(sign(in, kExample).canonical_query, "continuation-token=a%20b%3D&list-type=2&prefix=home%2Fpacks%2F");
  // the secret is key material only
  EXPECT_EQ(sign(in, kExample).authorization.find(kExample.secret_access_key), std::string::npos);
}

TEST(Sign, SmallFunctions) {
  const std::uint8_t two[] = {0x00, 0xAB};
  EXPECT_EQ(hex(two), "00ab");
  EXPECT_EQ(hex({}), "");
  EXPECT_EQ(encode("a b/c~", true), "a%20b/c~");
  EXPECT_EQ(encode("a b/c~", false), "a%20b%2Fc~");
  EXPECT_EQ(encode("\xc3\xa9-._", false), "%C3%A9-._");
  EXPECT_EQ(xml_tag("<Message>a &amp;lt; b</Message>", "Message"), "a &lt; b");
  EXPECT_EQ(xml_tag("<M>&lt;&gt;&quot;&apos;&amp;</M>", "M"), "<>\"'&");
  EXPECT_EQ(xml_tag("<Error><Code>x</Code></Error>", "Message"), std::nullopt);
  EXPECT_EQ(xml_tag("<Message/>", "Message"), std::nullopt);
  EXPECT_EQ(xml_tag("<Message a=\"1\">x</Message>", "Message"), std::nullopt);
  EXPECT_EQ(xml_tag("<Message>open", "Message"), std::nullopt);
  EXPECT_EQ(amz_date(1741943101), "20250314T090501Z");
  EXPECT_EQ(amz_date(-5), "19700101T000000Z");
  EXPECT_EQ(amz_date(951782400), "20000229T000000Z");
  // RFC 4231 case 6: a 131-byte key is hashed first
  const std::string key(131, '\xaa');
  EXPECT_EQ(hex(hmac(view(key), view("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// botocore signs the same path-style request at the same time
constexpr const char* kBotocore = R"PY(
import json, sys, datetime
import botocore.auth, botocore.credentials, botocore.awsrequest
case = json.loads(sys.argv[1])
class Fixed(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return datetime.datetime(2025, 3, 14, 9, 5, 1)
botocore.auth.datetime.datetime = Fixed
creds = botocore.credentials.Credentials(case["akid"], case["secret"], case.get("token"))
req = botocore.awsrequest.AWSRequest(method=case["method"], url=case["url"], data=b"")
for k, v in case["headers"]:
    req.headers[k] = v
botocore.auth.S3SigV4Auth(creds, "s3", case["region"]).add_auth(req)
print(req.headers["Authorization"])
)PY";

std::string run_botocore(const nlohmann::json& c) {
  storage::testing::TempDir dir;
  const std::string script = dir.path() + "/sign.py", input = dir.path() + "/case.json";
  std::FILE* f = std::fopen(script.c_str(), "w");
  std::fputs(kBotocore, f);
  std::fclose(f);
  std::string arg = c.dump();
  std::string quoted = "'";
  for (char ch : arg) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  quoted += "'";
  std::FILE* p = popen(fmt::format("/usr/bin/python3 {} {}", script, quoted).c_str(), "r");
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Sign, SameAsBotocore) {
  if (std::system("/usr/bin/python3 -c 'import botocore' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-botocore is not installed";
  struct Case {
    std::string path;
    std::vector<Pair> query, headers;
    std::optional<std::string> token;
  };
  const Case table[] = {
      {"/bucket/home/config", {}, {}, {}},
      {"/bucket/home/a b", {}, {}, {}},
      {"/bucket/x~y/\xc3\xa9t\xc3\xa9/deep/er", {}, {{"range", "bytes=100-149"}}, {}},
      {"/bucket/home/locks/writer", {}, {{"if-none-match", "*"}}, {}},
      {"/bucket/", {{"list-type", "2"}, {"prefix", "home/packs/"}}, {}, {}},
      {"/bucket/", {{"prefix", "home/packs/"}, {"list-type", "2"}, {"continuation-token", "1/x+y="}}, {}, {}},
      {"/bucket/home/config", {}, {}, "FwoGZXIvYXdzE+token/=="},
  };
  const Credentials base{"AKIDTEST", "secret/with+chars", std::nullopt};
  for (const auto& t : table) {
    Credentials creds = base;
    creds.session_token = t.token;
    SignInput in{"GET", "127.0.0.1:7480", t.path, t.query, t.headers, sha256_hex({}), "20250314T090501Z", "us-east-1"};
    const auto s = sign(in, creds);
    nlohmann::json headers = nlohmann::json::array();
    headers.push_back({"x-amz-content-sha256", sha256_hex({})});
    for (const auto& [k, v] : t.headers) headers.push_back({k, v});
    nlohmann::json c = {{"akid", creds.access_key_id}, {"secret", creds.secret_access_key},
                        {"method", "GET"},
                        {"url", "http://127.0.0.1:7480" + s.canonical_uri +
                                    (s.canonical_query.empty() ? "" : "?" + s.canonical_query)},
                        {"headers", headers}, {"region", "us-east-1"}};
    if (t.token) c["token"] = *t.token;
    EXPECT_EQ(run_botocore(c), s.authorization) << t.path << "\n" << s.canonical_request;
  }
}

}  // namespace
}  // namespace backup::s3
