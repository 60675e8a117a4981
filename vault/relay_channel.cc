// Boost.Beast lives in this translation unit only: it is heavy to compile.
#include "vault/relay_channel.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "vault/relay_http.h"

namespace zub::vault::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

// Largest message read from the relay: 4 × 1,048,576 bytes. A larger message fails the read, which
// ends the session.
constexpr std::size_t kMaxMessage = 4'194'304;
// Messages read ahead while one is served (the reads go on so that pongs and
// the relay's pings are seen during a long operation); more ends the
// connection.
constexpr std::size_t kMaxWaiting = 4;
// How long a closing handshake may take before the socket is simply closed.
constexpr milliseconds kCloseGrace{1'000};

// Runs jobs one after the other on a thread of its own. finish() drops jobs
// not yet begun and waits for the one running.
class Worker {
 public:
  // The thread starts in the initializer list. thread_ is declared last, so the mutex, condition
  // variable and queue already exist when loop() begins.
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() { finish(); }

  // Returns false once finish() has begun, so the caller learns the job will never run.
  bool submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (quit_) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
    return true;
  }

  // Queued jobs are moved out under the lock and destroyed when `dropped` leaves scope, outside
  // the lock. The running job is not interrupted: join waits for it. A second call finds the
  // thread already joined and only clears an empty queue.
  void finish() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
      dropped.swap(jobs_);
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return quit_ || !jobs_.empty(); });
        // quit_ is checked before the queue, so a job still queued when finish() runs is never
        // started.
        if (quit_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The job runs without the lock, so submit() can queue more work meanwhile.
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool quit_ = false;
  std::thread thread_;
};

// make_address parses IPv4 and IPv6 text; any parse error means the host is treated as a name.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Device ids go into the channel's path: only URL-safe characters.
bool valid_device_id(const std::string& id) {
  // One to 256 characters, all from the unreserved URL set, so the id goes into the path without
  // escaping.
  if (id.empty() || id.size() > 256) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
  });
}

class ChannelImpl;

// One attempt: open, then serve until the connection ends. Lives on the
// channel thread's event loop only.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(ChannelImpl& channel);
  void begin();
  void close_gracefully();
  bool opened() const { return opened_; }
  void on_served(std::optional<std::string> reply);

 private:
  void end();
  void on_connected();
  void on_open();
  void read();
  void pump();
  void schedule_ping();
  void on_pong();

  ChannelImpl& ch_;
  tcp::resolver resolver_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  // open_timer_ bounds the whole opening, ping_timer_ paces the pings, pong_timer_ bounds the wait
  // for a pong, and close_timer_ bounds the closing handshake.
  asio::steady_timer open_timer_, ping_timer_, pong_timer_, close_timer_;
  beast::flat_buffer buffer_;
  std::deque<std::string> inbox_;
  // Holds the reply being written. The write refers to these bytes until it completes, and busy_
  // keeps the next reply from replacing them.
  std::string out_;
  // ended_ makes end() run once, and every handler checks it. closing_ stops serving and pinging
  // after close_gracefully().
  bool opened_ = false, ended_ = false, closing_ = false;
  // busy_ allows one message in service at a time. pinging_ allows one ping write at a time.
  // awaiting_pong_ marks that a pong deadline is armed.
  bool busy_ = false, pinging_ = false, awaiting_pong_ = false;
};

class ChannelImpl final : public Channel, public std::enable_shared_from_this<ChannelImpl> {
 public:
  // Allows TLS 1.2 or later and verifies the peer, using the file named by ca_bundle() if there is
  // one and the system paths otherwise. usable_ is false when that CA setup reports an error or
  // the device id fails the check; every session then ends at once, and the channel reports that
  // it could not connect.
  ChannelImpl(ChannelConfig config, Serve serve) : config_(std::move(config)), serve_(std::move(serve)) {
    error_code ec;
    ctx_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
    ctx_.set_verify_mode(ssl::verify_peer, ec);
    const std::string bundle = ca_bundle();
    if (bundle.empty()) {
      ctx_.set_default_verify_paths(ec);
    } else {
      ctx_.load_verify_file(bundle, ec);
    }
    usable_ = !ec && valid_device_id(config_.device_id);
  }

  void launch() {
    auto self = shared_from_this();
    started_ = true;
    // The thread holds a shared pointer, so the channel outlives its other owners until run()
    // returns.
    thread_ = std::thread([self] { self->run(); });
  }

  // True once a session has opened or the channel has given up; false if limit passes first.
  bool wait_ready(milliseconds limit) override {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return ready_; });
  }

  std::string error() const override {
    std::lock_guard lock(mutex_);
    return error_;
  }

  // Sets stopping_, then posts a graceful close of the current session onto the loop so it runs on
  // the channel thread. It then waits up to join_limit for run() to finish, and finally ends the
  // worker, dropping jobs not yet begun.
  void stop(milliseconds join_limit) override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    asio::post(ioc_, [this] {
      if (current_) current_->close_gracefully();
    });
    bool done;
    {
      std::unique_lock lock(mutex_);
      done = cv_.wait_for(lock, join_limit, [&] { return done_; });
    }
    if (thread_.joinable()) {
      // a thread that does not end in time is left behind; it owns a
      // reference to this object and never serves again (the worker is done)
      if (done) {
        thread_.join();
      } else {
        thread_.detach();
      }
    }
    worker_.finish();
  }

  bool alive() const override {
    std::lock_guard lock(mutex_);
    return started_ && !done_;
  }

  // For the session, on the channel thread.
  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }
  // A successful open restarts the backoff at first_backoff and releases wait_ready().
  void opened() {
    ever_open_ = true;
    wait_ = config_.timing.first_backoff;
    set_ready();
  }
  // serve_ runs on the worker thread, off the event loop, and an exception counts as no reply. The
  // result is posted back to the loop; the weak pointer drops it if the session is already gone.
  // Returns false once the worker has finished.
  bool submit(std::weak_ptr<Session> session, std::string message) {
    return worker_.submit([this, session = std::move(session), message = std::move(message)] {
      std::optional<std::string> reply;
      try {
        reply = serve_(message);
      } catch (...) {
        reply.reset();
      }
      asio::post(ioc_, [session, reply = std::move(reply)]() mutable {
        if (auto s = session.lock()) s->on_served(std::move(reply));
      });
    });
  }

  asio::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_client};
  ChannelConfig config_;
  bool usable_ = false;

 private:
  void set_ready() {
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    cv_.notify_all();
  }

  // Each pass creates a session and runs the loop until no work is left, which happens once the
  // session has ended. If no session has ever opened, the channel records the connect error and
  // gives up. Otherwise it retries after a wait that doubles up to max_backoff: with 1 s and 8 s
  // the waits are 1, 2, 4, 8, 8 s, and each successful open starts the sequence again.
  void run() {
    wait_ = config_.timing.first_backoff;
    while (!stopping()) {
      auto session = std::make_shared<Session>(*this);
      current_ = session;
      session->begin();
      // run() returns once the loop runs out of work, and restart() is required before running it
      // again.
      ioc_.restart();
      ioc_.run();
      current_.reset();
      session.reset();
      // A stop that comes before any open leaves error_ empty, but wait_ready() is still released.
      if (!ever_open_) {
        {
          std::lock_guard lock(mutex_);
          if (!stopping_) error_ = std::string(kCouldNotConnect);
        }
        set_ready();
        break;
      }
      // the wait, in steps of 0.1 s, ended early by stop
      const auto until = std::chrono::steady_clock::now() + wait_;
      {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
          const auto now = std::chrono::steady_clock::now();
          if (now >= until) break;
          // Wakes at least every 100 ms, and at once when stop() notifies.
          cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(milliseconds(100), until - now),
                       [&] { return stopping_; });
        }
      }
      wait_ = std::min(wait_ * 2, config_.timing.max_backoff);
    }
    // handlers still queued (a late reply) are dropped with the loop
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }

  Serve serve_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false, ready_ = false, done_ = false, started_ = false;
  std::string error_;
  std::thread thread_;
  // channel thread only
  std::shared_ptr<Session> current_;
  bool ever_open_ = false;
  milliseconds wait_{1'000};
  // last: its thread ends before the loop it posts to goes away
  Worker worker_;

  friend class Session;
};

Session::Session(ChannelImpl& channel)
    : ch_(channel),
      resolver_(channel.ioc_),
      ws_(channel.ioc_, channel.ctx_),
      open_timer_(channel.ioc_),
      ping_timer_(channel.ioc_),
      pong_timer_(channel.ioc_),
      close_timer_(channel.ioc_) {}

// A single open_timer_ bounds resolve, connect, the TLS handshake and the WebSocket handshake
// together. Each step checks ended_, because the timer may have called end() in the meantime.
void Session::begin() {
  if (!ch_.usable_) return end();
  auto self = shared_from_this();
  open_timer_.expires_after(ch_.config_.timing.open_timeout);
  open_timer_.async_wait([self](error_code ec) {
    if (!ec && !self->opened_) self->end();
  });
  const ChannelConfig& c = ch_.config_;
  resolver_.async_resolve(c.host, std::to_string(c.port), [self](error_code ec, tcp::resolver::results_type found) {
    if (ec || self->ended_) return self->end();
    beast::get_lowest_layer(self->ws_).async_connect(found, [self](error_code ec, const tcp::endpoint&) {
      if (ec || self->ended_) return self->end();
      self->on_connected();
    });
  });
}

void Session::on_connected() {
  // replies are small and each waits for the next request: no Nagle delay
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
  const std::string& host = ch_.config_.host;
  SSL* ssl = ws_.next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Names are checked against the certificate without partial wildcards. An IP literal is matched
  // as an address, and SNI is sent only for names.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return end();
  } else {
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return end();
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return end();
  }
  ws_.next_layer().set_verify_mode(ssl::verify_peer);
  auto self = shared_from_this();
  ws_.next_layer().async_handshake(ssl::stream_base::client, [self](error_code ec) {
    if (ec || self->ended_) return self->end();
    const ChannelConfig& c = self->ch_.config_;
    // the session's own timers bound the opening, the pongs and the closing;
    // a timer of the stream's would outlive a failed opening
    self->ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // copied into the handshake only; never logged
    self->ws_.set_option(websocket::stream_base::decorator(
        [auth = "Bearer " + std::string(c.device_secret.view())](websocket::request_type& req) {
          req.set(beast::http::field::authorization, auth);
          req.set(beast::http::field::user_agent, "zub-vault");
        }));
    self->ws_.read_message_max(kMaxMessage);
    self->ws_.auto_fragment(false);
    // An IPv6 literal contains ':' and is bracketed in the Host header. The port is appended only
    // when it is not 443.
    std::string host_header = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
    if (c.port != 443) host_header += ":" + std::to_string(c.port);
    self->ws_.async_handshake(host_header, "/devices/" + c.device_id + "/channel", [self](error_code ec) {
      if (ec || self->ended_) return self->end();
      self->on_open();
    });
  });
}

// Pongs arrive through the control callback, which holds only a weak pointer. Reading starts
// before the first ping so that the pong can be seen.
void Session::on_open() {
  opened_ = true;
  open_timer_.cancel();
  std::weak_ptr<Session> weak = shared_from_this();
  ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    if (auto s = weak.lock()) s->on_pong();
  });
  ch_.opened();
  read();
  schedule_ping();
}

// Reads continue while a message is being served, so control frames keep being processed. With one
// message in service, a fifth waiting message makes the inbox exceed kMaxWaiting, and the session
// ends.
void Session::read() {
  auto self = shared_from_this();
  ws_.async_read(buffer_, [self](error_code ec, std::size_t) {
    if (ec || self->ended_) return self->end();
    self->inbox_.push_back(beast::buffers_to_string(self->buffer_.data()));
    self->buffer_.consume(self->buffer_.size());
    if (self->inbox_.size() > kMaxWaiting) return self->end();
    self->pump();
    if (!self->ended_) self->read();
  });
}

// Starts at most one job. It is started again when the job's reply has been written.
void Session::pump() {
  if (busy_ || ended_ || closing_ || inbox_.empty()) return;
  busy_ = true;
  std::string message = std::move(inbox_.front());
  inbox_.pop_front();
  if (!ch_.submit(weak_from_this(), std::move(message))) end();
}

void Session::on_served(std::optional<std::string> reply) {
  // a connection that ended meanwhile loses the reply
  if (ended_ || closing_) return;
  if (!reply) return end();  // not a JSON object: dropped without a reply
  out_ = std::move(*reply);
  ws_.text(true);
  auto self = shared_from_this();
  ws_.async_write(asio::buffer(out_), [self](error_code ec, std::size_t) {
    if (ec || self->ended_) return self->end();
    // Only after the write completes may the next queued message be served, since out_ is reused.
    self->busy_ = false;
    self->pump();
  });
}

// Every ping_period, sends a ping unless one is still being written, arms the pong deadline unless
// it is already armed, and rearms itself. A pong clears awaiting_pong_, so the deadline finds
// nothing to do.
void Session::schedule_ping() {
  auto self = shared_from_this();
  ping_timer_.expires_after(ch_.config_.timing.ping_period);
  ping_timer_.async_wait([self](error_code ec) {
    if (ec || self->ended_ || self->closing_) return;
    if (!self->pinging_) {
      self->pinging_ = true;
      self->ws_.async_ping({}, [self](error_code ec) {
        self->pinging_ = false;
        if (ec) self->end();
      });
    }
    if (!self->awaiting_pong_) {
      self->awaiting_pong_ = true;
      self->pong_timer_.expires_after(self->ch_.config_.timing.pong_deadline);
      self->pong_timer_.async_wait([self](error_code ec) {
        if (!ec && self->awaiting_pong_) self->end();  // lost
      });
    }
    self->schedule_ping();
  });
}

void Session::on_pong() {
  awaiting_pong_ = false;
  pong_timer_.cancel();
}

// Before the channel opens there is nothing to close, so the session simply ends. Otherwise
// closing_ stops further serving and pinging, and end() runs either when the close completes or
// after kCloseGrace, whichever comes first.
void Session::close_gracefully() {
  if (ended_ || closing_) return;
  if (!opened_) return end();
  closing_ = true;
  auto self = shared_from_this();
  close_timer_.expires_after(kCloseGrace);
  close_timer_.async_wait([self](error_code ec) {
    if (!ec) self->end();
  });
  ws_.async_close(websocket::close_code::normal, [self](error_code) { self->end(); });
}

// Runs once. Cancelling the timers and resolver and closing the socket makes pending operations
// complete with errors; their handlers return, the loop runs out of work, and ioc_.run() returns
// in run().
void Session::end() {
  if (ended_) return;
  ended_ = true;
  open_timer_.cancel();
  ping_timer_.cancel();
  pong_timer_.cancel();
  close_timer_.cancel();
  resolver_.cancel();
  error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

// launch() needs shared_from_this(), so it is called only after make_shared has created the
// channel.
std::shared_ptr<Channel> Channel::open(ChannelConfig config, Serve serve) {
  auto channel = std::make_shared<ChannelImpl>(std::move(config), std::move(serve));
  channel->launch();
  return channel;
}

}  // namespace zub::vault::relay
