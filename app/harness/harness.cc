// zub-app-harness: the page commands without a window, for the page's browser
// tests. Test-only; never installed.
//
//   zub-app-harness [--ui DIR]
//
// Listens on 127.0.0.1 on an ephemeral port and prints one line on standard
// output, "ws://127.0.0.1:PORT/", once it accepts connections. It serves the
// real dispatcher (the same one the window uses) with the real `zub`
// (ZUB_BIN) and `zub-vault` (ZUB_VAULT_BIN) behind it, in the data folder of
// ZUB_APP_DIR. With --ui, plain HTTP GETs on the same port serve the files of
// DIR ("/" is index.html), so the page and the socket share one origin. Stop it
// with SIGTERM or SIGINT to its pid: a live relay session is stopped first.
//
// Wire format: WebSocket text frames, one JSON object each. Requests carry a
// number "id" of the client's choosing, echoed in the one reply:
//
//   {"type":"invoke","id":1,"cmd":"get_state","args":{...}}
//       -> {"type":"reply","id":1,"ok":true,"value":<the command's value>}
//       -> {"type":"reply","id":1,"ok":false,"error":"<the error text>"}
//   "args" may be left out (no keys). Values keep the native side's key order.
//
//   {"type":"open","id":2,"options":{"directory":true,"title":"..","filters":[..]}}
//       -> {"type":"reply","id":2,"ok":true,"value":"/chosen/path"}  (or null)
//   The file chooser: answers the oldest queued answer and removes it; with
//   the queue empty it answers null (the user cancelled). Every request's
//   options are logged.
//
//   {"type":"queue_open","id":3,"answers":["/a/path",null,...]}
//       -> {"type":"reply","id":3,"ok":true,"value":null}
//   Appends chooser answers (a text is a chosen path, null a cancel). The
//   queue is shared by all connections.
//
//   {"type":"open_log","id":4}    -> value: [options of every "open", in order]
//   {"type":"tooltips","id":5}    -> value: [every tooltip text set, in order;
//                                           "ZUB Backup" first, as at start]
//
// Events go to every connected client as they happen:
//
//   {"type":"event","event":"run-finished","payload":{"id":..,"record":{..}}}
//
// A frame that is not such an object gets {"type":"reply","id":null,"ok":false,
// "error":"<why>"}. bridge_init.js (beside this file) builds window.__zub on
// top of this protocol for Playwright's addInitScript.
#include <signal.h>
#include <unistd.h>

#include <utility>  // before Boost: its awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/invoke.h"
#include "commands/loop_runtime.h"
#include "engine/sidecar.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using commands::Value;

std::string write_compact(const Value& v) {
  auto t = zub::json::write(v, zub::json::kCompact);
  return t.ok() ? t.value() : std::string("null");
}

// The tooltip texts the dispatcher set, in order.
class RecordingTray : public commands::Tray {
 public:
  void set_tooltip(const std::string& text) override {
    std::lock_guard lock(mu_);
    texts_.push_back(text);
  }
  Value texts() const {
    std::lock_guard lock(mu_);
    return Value(texts_);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_{"ZUB Backup"};
};

// The chooser's queued answers and the requests it met.
class Chooser {
 public:
  void queue(const Value& answers) {
    std::lock_guard lock(mu_);
    if (!answers.is_array()) return;
    for (const auto& a : answers) answers_.push_back(a.is_string() ? a : Value());
  }
  Value open(const Value& options) {
    std::lock_guard lock(mu_);
    log_.push_back(options);
    if (answers_.empty()) return Value();
    Value a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }
  Value log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Value> answers_;
  Value log_ = Value::array();
};

class Session;

// What every connection shares.
struct Hub {
  asio::io_context& io;
  std::string ui_dir;
  RecordingTray tray;
  Chooser chooser;
  commands::TaskRuntime* runtime = nullptr;
  commands::Dispatcher* dispatcher = nullptr;
  std::mutex mu;
  std::set<std::shared_ptr<Session>> sessions;

  void broadcast(const std::string& text);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Hub& hub) : stream_(std::move(socket)), hub_(hub) {}

  void start() { read_request(); }

  // Any thread: queues a frame for this client.
  void send(std::string text) {
    asio::post(hub_.io, [self = shared_from_this(), text = std::move(text)]() mutable {
      if (!self->ws_) return;
      self->outbox_.push_back(std::move(text));
      if (self->outbox_.size() == 1) self->write_next();
    });
  }

 private:
  void read_request() {
    req_ = {};
    http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (websocket::is_upgrade(self->req_)) return self->accept();
      self->serve_file();
    });
  }

  void serve_file() {
    http::response<http::string_body> res;
    res.version(req_.version());
    res.keep_alive(false);
    std::string target(req_.target());
    if (const auto q = target.find('?'); q != std::string::npos) target.resize(q);
    if (target == "/") target = "/index.html";
    const bool safe = !hub_.ui_dir.empty() && req_.method() == http::verb::get && !target.empty() &&
                      target.front() == '/' &&
                      target.find("..") == std::string::npos && target.find('\0') == std::string::npos;
    std::ifstream f;
    if (safe) f.open(hub_.ui_dir + target, std::ios::binary);
    if (!f) {
      res.result(http::status::not_found);
      res.body() = "not found\n";
    } else {
      std::stringstream s;
      s << f.rdbuf();
      res.result(http::status::ok);
      res.body() = s.str();
      res.set(http::field::content_type, content_type(target));
      res.set(http::field::cache_control, "no-store");
    }
    res.prepare_payload();
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  static const char* content_type(const std::string& path) {
    auto ends = [&](const char* ext) {
      const std::string e(ext);
      return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
  }

  void accept() {
    ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(stream_));
    ws_->read_message_max(4 << 20);
    ws_->async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->hub_.mu);
        self->hub_.sessions.insert(self);
      }
      self->read_frame();
    });
  }

  void read_frame() {
    ws_->async_read(frame_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(self->hub_.mu);
        self->hub_.sessions.erase(self);
        return;
      }
      const std::string text = beast::buffers_to_string(self->frame_.data());
      self->frame_.consume(self->frame_.size());
      self->handle(text);
      self->read_frame();
    });
  }

  void write_next() {
    ws_->text(true);
    ws_->async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->outbox_.pop_front();
      if (ec) {
        self->outbox_.clear();
        return;
      }
      if (!self->outbox_.empty()) self->write_next();
    });
  }

  static std::string reply_ok(const Value& id, Value value) {
    Value r = Value::object();
    r["type"] = "reply";
    r["id"] = id;
    r["ok"] = true;
    r["value"] = std::move(value);
    return write_compact(r);
  }

  static std::string reply_error(const Value& id, const std::string& error) {
    Value r = Value::object();
    r["type"] = "reply";
    r["id"] = id;
    r["ok"] = false;
    r["error"] = error;
    return write_compact(r);
  }

  void handle(const std::string& text) {
    auto parsed = zub::json::parse_limited_ordered(text, 127);
    if (!parsed.ok() || !parsed->is_object() || !(*parsed)["type"].is_string()) {
      return send(reply_error(Value(), "a request is a JSON object with a \"type\""));
    }
    Value m = std::move(parsed).value();
    const Value id = m.contains("id") ? m["id"] : Value();
    const std::string type = m["type"].get<std::string>();
    if (type == "invoke") {
      if (!m["cmd"].is_string()) return send(reply_error(id, "invoke needs a \"cmd\" text"));
      const std::string cmd = m["cmd"].get<std::string>();
      Value args = m.contains("args") ? m["args"] : Value::object();
      auto self = shared_from_this();
      hub_.runtime->run_on_main([self, id, cmd, args = std::move(args)] {
        self->hub_.dispatcher->invoke_handler(cmd, args, [self, id](zub::Result<Value> r) {
          self->send(r.ok() ? reply_ok(id, std::move(r).value()) : reply_error(id, r.error().message()));
        });
      });
    } else if (type == "open") {
      send(reply_ok(id, hub_.chooser.open(m.contains("options") ? m["options"] : Value::object())));
    } else if (type == "queue_open") {
      hub_.chooser.queue(m["answers"]);
      send(reply_ok(id, Value()));
    } else if (type == "open_log") {
      send(reply_ok(id, hub_.chooser.log()));
    } else if (type == "tooltips") {
      send(reply_ok(id, hub_.tray.texts()));
    } else {
      send(reply_error(id, "unknown request type " + type));
    }
  }

  beast::tcp_stream stream_;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws_;
  Hub& hub_;
  beast::flat_buffer buffer_;
  beast::flat_buffer frame_;
  http::request<http::string_body> req_;
  std::deque<std::string> outbox_;
};

void Hub::broadcast(const std::string& text) {
  std::lock_guard lock(mu);
  for (const auto& s : sessions) s->send(text);
}

void accept_loop(tcp::acceptor& acceptor, Hub& hub) {
  acceptor.async_accept([&acceptor, &hub](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<Session>(std::move(socket), hub)->start();
    accept_loop(acceptor, hub);
  });
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string ui_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ui" && i + 1 < argc) {
      ui_dir = argv[++i];
    } else {
      std::cerr << "usage: zub-app-harness [--ui DIR]\n";
      return 2;
    }
  }

  asio::io_context io;
  Hub hub{io, ui_dir};
  commands::LoopRuntime runtime([&hub](const std::string& event, const Value& payload) {
    Value e = Value::object();
    e["type"] = "event";
    e["event"] = event;
    e["payload"] = payload;
    hub.broadcast(write_compact(e));
  });
  commands::LoginItem login_item(engine::current_exe());
  commands::Dispatcher dispatcher({runtime, hub.tray, login_item});
  hub.runtime = &runtime;
  hub.dispatcher = &dispatcher;

  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](beast::error_code, int) { io.stop(); });
  accept_loop(acceptor, hub);

  std::cout << "ws://127.0.0.1:" << acceptor.local_endpoint().port() << "/" << std::endl;
  io.run();

  // a live relay session ends with its zub-vault before the harness does
  dispatcher.on_exit();
  runtime.stop();
  {
    std::lock_guard lock(hub.mu);
    hub.sessions.clear();
  }
  return 0;
}
