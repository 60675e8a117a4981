// The stand-in relay service for the relay tests (testdata/test_relay/
// relay.js, Node with the `ws` package that scripts/setup installs): HTTPS
// endpoints and the device channel behind a test CA that tests trust only
// through SSL_CERT_FILE, and a plain-HTTP control service that scripts it.
#pragma once

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "util/keychain/testing.h"
#include "util/process/child.h"
#include "util/process/testing.h"
#include "vault/relay_connection.h"
#include "vault/testing.h"

namespace zub::vault::relay::testing {

class TestRelay {
 public:
  explicit TestRelay(const std::string& folder, const std::string& cert = "server") : folder_(folder) {
    ::unlink((folder + "/port").c_str());
    ::unlink((folder + "/control").c_str());
    const std::string program = vault::testing::source_dir() + "/vault/testdata/test_relay/relay.js";
    auto c = process::start({.program = "node", .args = {program, folder}, .env = {{"TEST_RELAY_CERT", cert}}});
    if (!c.ok()) throw std::runtime_error("cannot start the test relay: " + c.error().message());
    child_.emplace(std::move(c).value());
    for (int i = 0; i < 300 && !process::testing::exists(folder + "/port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    port_ = process::testing::read_text(folder + "/port");
    control_ = process::testing::read_text(folder + "/control");
    if (port_.empty() || control_.empty()) {
      throw std::runtime_error("the test relay did not start (is node_modules installed? run scripts/setup)");
    }
  }

  std::string origin(const std::string& host = "localhost") const { return "https://" + host + ":" + port_; }
  std::string requests() const { return process::testing::read_text(folder_ + "/requests"); }
  void script(const nlohmann::json& s) const { process::testing::write_text(folder_ + "/script", s.dump()); }

  // One call of the control service (see relay.js).
  nlohmann::json control(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) const {
    CURL* curl = curl_easy_init();
    std::string out;
    const std::string url = "http://127.0.0.1:" + control_ + path;
    const std::string data = body.dump();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) throw std::runtime_error("the test relay's control service failed");
    return nlohmann::json::parse(out);
  }
  nlohmann::json state() const { return control("/state"); }
  void mode(const nlohmann::json& m) const { control("/mode", m); }
  // Sends one message on the open channel and waits for the client's next one.
  nlohmann::json send(const nlohmann::json& message, int wait_ms = 10'000) const {
    return control("/send", {{"text", message.is_string() ? message.get<std::string>() : message.dump()},
                             {"wait", wait_ms}});
  }
  // Waits until `ok(state())` holds, at most `limit`.
  template <class F>
  bool await(F ok, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ok(state())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ok(state());
  }

 private:
  std::string folder_;
  std::string port_;
  std::string control_;
  std::optional<process::Child> child_;
};

// Shortened timings of the protocol.
inline ConnectionOptions fast_options() {
  ConnectionOptions o;
  o.open_timeout = std::chrono::seconds(3);
  o.ping_period = std::chrono::milliseconds(500);
  o.pong_deadline = std::chrono::milliseconds(500);
  o.first_backoff = std::chrono::milliseconds(100);
  o.max_backoff = std::chrono::milliseconds(400);
  o.ready_wait = std::chrono::seconds(5);
  o.join_wait = std::chrono::seconds(3);
  o.file_options.pdf_text = [](const std::string&) { return std::string(); };
  return o;
}

// A vault (the folder-copy stand-in for `zub`) in a memory keychain, served
// through a running stand-in relay.
class ConnectionTest : public ::testing::Test {
 protected:
  static ConnectionOptions fast() { return fast_options(); }
  Vault make_vault(const std::string& name) {
    auto v = Vault::make(vault_dir / name, vault::testing::fake_backup(), "vault password");
    if (!v.ok() || !v->engine({"init", v->repo()}, true).ok()) throw std::runtime_error("cannot make the vault");
    return std::move(v).value();
  }
  // Lines of the relay's request log that contain `part`.
  int logged(const std::string& part) const {
    const std::string log = relay.requests();
    int n = 0;
    for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }

  process::testing::TempDir relay_dir;
  TestRelay relay{relay_dir.path()};
  process::testing::ScopedEnv trust{"SSL_CERT_FILE", relay_dir / "ca.pem"};
  process::testing::TempDir vault_dir;
  process::testing::TempDir tmp;
  process::testing::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
  keychain::testing::MemoryKeychain keys;
  keychain::ScopedKeychain use_keys{keys};
  Vault vault = make_vault("a/vault-data");
};

}  // namespace zub::vault::relay::testing
