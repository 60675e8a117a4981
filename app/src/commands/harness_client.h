// A client of the headless harness for tests: starts the program, speaks its
// WebSocket protocol and stops it by its pid.
#pragma once

#include <utility>  // before Boost: its awaitable.hpp needs std::exchange

#include <signal.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vaultbridge/helper_process.h"

namespace commands::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

inline std::string harness_path() {
  const char* dir = std::getenv("ZUB_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/app/harness/zub-app-harness";
}

class Harness {
 public:
  Harness() {
    auto p = vaultbridge::HelperProcess::start({.program = harness_path()});
    if (!p.ok()) throw std::runtime_error(p.error().message());
    process_.emplace(std::move(p).value());
    auto line = process_->read_output_line();
    if (!line.ok() || line->at_end) throw std::runtime_error("the harness printed no address");
    url_ = line->text.substr(0, line->text.find('\n'));
    const auto colon = url_.rfind(':');
    const std::string port = url_.substr(colon + 1, url_.size() - colon - 2);
    tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", port));
    ws_.handshake("127.0.0.1", "/");
  }

  const std::string& url() const { return url_; }

  // Sends a request and returns its reply, keeping the events met on the way.
  Json request(Json message) {
    message["id"] = ++next_id_;
    send_text(message.dump());
    for (;;) {
      Json m = receive();
      if (m["type"] == "event") {
        events.push_back(m);
        continue;
      }
      if (m["id"] == next_id_) return m;
    }
  }
  Json invoke(const std::string& cmd, Json args = Json::object()) {
    return request({{"type", "invoke"}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  void send_text(const std::string& text) { ws_.write(asio::buffer(text)); }
  Json receive() {
    beast::flat_buffer b;
    ws_.read(b);
    last_text = beast::buffers_to_string(b.data());
    return Json::parse(last_text);
  }

  // SIGTERM, then the exit status.
  int stop() {
    ::kill(process_->pid(), SIGTERM);
    process_->wait();
    return 0;
  }

  std::vector<Json> events;
  std::string last_text;

 private:
  std::optional<vaultbridge::HelperProcess> process_;
  std::string url_;
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  int next_id_ = 0;
};

}  // namespace commands::testing
