// Test helpers for the S3 storage: the fault-injecting stub server
// (testdata/s3_stub.py) and the radosgw that the CTest fixture starts.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/s3/http_client.h"
#include "backup/s3/s3_storage.h"
#include "backup/storage/testing.h"

namespace backup::s3::testing {

// The tests talk to 127.0.0.1 only: no proxy of the machine may sit between.
inline const bool kProxiesCleared = [] {
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                        "no_proxy"})
    unsetenv(v);
  return true;
}();

inline std::string source_dir() {
  const char* s = std::getenv("ZUB_SOURCE_DIR");
  return s && *s ? s : ZUB_SOURCE_DIR_DEFAULT;
}

inline zub::ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// A fresh stub process on a free port, killed with the object.
class Stub {
 public:
  // With a certificate and key file the stub speaks TLS.
  explicit Stub(const std::string& tls_files = "") {
    const std::string port_file = dir_.path() + "/port", pid_file = dir_.path() + "/pid";
    if (!tls_files.empty()) scheme_ = "https";
    const std::string cmd = fmt::format("/usr/bin/python3 {}/src/backup/s3/testdata/s3_stub.py {} {} & echo $! > {}",
                                        source_dir(), port_file, tls_files, pid_file);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot start the stub");
    for (int i = 0; i < 200 && port_.empty(); ++i) {
      std::ifstream f(port_file);
      std::getline(f, port_);
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream p(pid_file);
    p >> pid_;
    if (port_.empty()) throw std::runtime_error("the stub did not start");
  }
  ~Stub() {
    if (pid_ > 0) kill(pid_, SIGKILL);
  }
  std::string endpoint() const { return scheme_ + "://127.0.0.1:" + port_; }

  // A list of answers, or one answer.
  void script(const nlohmann::json& answers) {
    control("/__script", (answers.is_array() ? answers : nlohmann::json::array({answers})).dump());
  }
  void options(const nlohmann::json& o) { control("/__options", o.dump()); }
  nlohmann::json log() { return nlohmann::json::parse(zub::as_text(control("", "", "GET", "/__log"))); }

  // A storage on this stub: bucket "b", the given prefix, small retry delays.
  S3Config config(const std::string& prefix = "home", std::chrono::milliseconds delay = std::chrono::milliseconds(5)) {
    S3Config c;
    c.endpoint = endpoint();
    c.region = "us-east-1";
    c.bucket = "b";
    c.prefix = prefix;
    c.access_key_id = "AKIDSTUB";
    c.secret_access_key = "stub-secret-never-sent";
    c.retry_base_delay = delay;
    return c;
  }

 private:
  zub::Bytes control(const std::string& path, const std::string& body, const std::string& method = "PUT",
                     const std::string& get_path = "") {
    HttpFailure failure{};
    const auto r = client_.send(method, endpoint() + (get_path.empty() ? path : get_path), {}, view(body),
                                [](std::uint16_t) { return std::uint64_t{64} << 20; }, failure);
    if (r.status != 200) throw std::runtime_error("stub control failed: " + failure.message);
    return r.body;
  }

  storage::testing::TempDir dir_;
  std::string port_;
  std::string scheme_ = "http";
  pid_t pid_ = 0;
  HttpClient client_;
};

// The radosgw of the CTest fixture: its settings, or why it is not there.
inline zub::Result<S3Config> radosgw_config() {
  const char* dir = std::getenv("ZUB_TEST_RADOSGW_DIR");
#ifdef ZUB_TEST_RADOSGW_DIR_DEFAULT
  if (!dir || !*dir) dir = ZUB_TEST_RADOSGW_DIR_DEFAULT;
#endif
  if (!dir || !*dir) return zub::Error::unsupported("ZUB_TEST_RADOSGW_DIR is not set (run through ctest)");
  std::ifstream why(std::string(dir) + "/unavailable");
  if (std::string reason; std::getline(why, reason)) return zub::Error::unsupported("radosgw: " + reason);
  std::ifstream env(std::string(dir) + "/s3.env");
  if (!env) return zub::Error::unsupported(fmt::format("radosgw is not running ({} has no s3.env)", dir));
  S3Config c;
  c.region = "us-east-1";
  for (std::string line; std::getline(env, line);) {
    const auto eq = line.find('=');
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "ZUB_TEST_S3_ENDPOINT") c.endpoint = v;
    if (k == "ZUB_TEST_S3_ACCESS_KEY") c.access_key_id = v;
    if (k == "ZUB_TEST_S3_SECRET_KEY") c.secret_access_key = v;
    if (k == "ZUB_TEST_S3_BUCKET") c.bucket = v;
  }
  // every storage gets a prefix of its own, so tests never see each other
  static std::mt19937_64 random{std::random_device{}()};
  c.prefix = fmt::format("t{:016x}/repo", random());
  c.retry_base_delay = std::chrono::milliseconds(20);
  return c;
}

}  // namespace backup::s3::testing
