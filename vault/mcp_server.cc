/*
 * Serves MCP tool calls over two descriptors, reading newline-delimited JSON-RPC messages from one
 * and writing one reply line per answer to the other. Server::run splits the input into lines,
 * skips lines over the size limit, and hands every other line to a Session. The Session validates
 * the message, answers protocol methods on the reader thread and starts one worker thread per
 * tools/call. Workers run the tool through run_tool, which turns thrown exceptions into errors,
 * and wrap the outcome with tool_result. All replies go through one Output, whose mutex keeps each
 * line whole, and the Session joins its workers at end of input.
 */
#include "vault/mcp_server.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "util/json_writer.h"
#include "util/platform.h"
#include "vault/json_input.h"

namespace zub::vault::mcp {
namespace {

using nlohmann::json;
// replies keep the operations' key order
using reply = nlohmann::ordered_json;

// The standard JSON-RPC 2.0 error codes, sent as error.code.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Replies go out whole, one per line, whichever thread wrote them.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  // Compact output escapes any newline inside a string, so each message is exactly one line. The
  // loop is needed because a write may take fewer bytes than asked. Once a write fails or writes
  // nothing, this and every later send is dropped without a report.
  void send(const reply& message) {
    auto text = zub::json::write(message, zub::json::kCompact);
    std::string line = text.ok() ? std::move(*text) : std::string();
    if (line.empty()) return;  // cannot happen for messages built here; nothing half-written
    line.push_back('\n');
    // Taken only after serializing, so workers build their text in parallel and only the writes
    // are serialized.
    std::lock_guard<std::mutex> hold(mutex_);
    if (failed_) return;
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    while (!rest.empty()) {
      auto n = platform::current().write(fd_, rest);
      if (!n.ok() || *n == 0) {
        failed_ = true;  // the client went away; later replies have nowhere to go
        return;
      }
      rest = rest.subspan(*n);
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
  bool failed_ = false;
};

// The id is echoed as given. It is null when the request's id could not be read or was rejected.
reply error_reply(const json& id, int code, const std::string& message) {
  return reply{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

reply result_reply(const json& id, reply result) {
  return reply{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// A failure becomes one text item with isError true, inside a normal JSON-RPC result rather than a
// JSON-RPC error. A success carries the same compact JSON twice, as text and as structuredContent.
reply tool_result(const Result<reply>& r) {
  if (!r.ok()) {
    return reply{{"content", reply::array({{{"type", "text"}, {"text", r.error().message()}}})}, {"isError", true}};
  }
  auto text = zub::json::write(*r, zub::json::kCompact);
  if (!text.ok()) {
    return reply{{"content", reply::array({{{"type", "text"}, {"text", text.error().message()}}})}, {"isError", true}};
  }
  return reply{{"content", reply::array({{{"type", "text"}, {"text", *text}}})},
          {"structuredContent", *r},
          {"isError", false}};
}

// Result values and Errors returned by the tool pass through unchanged; only thrown exceptions
// become Error::other.
Result<reply> run_tool(const Tool& tool, const json& arguments) {
  // the boundary of a worker: a fault in an operation ends this call, not the server
  try {
    return tool.call(arguments);
  } catch (const std::bad_alloc&) {
    return Error::other("out of memory");
  } catch (const std::exception& e) {
    return Error::other(std::string("internal error: ") + e.what());
  } catch (...) {
    return Error::other("internal error");
  }
}

// tools_ refers to the Server's vector, and workers hold pointers into it and to this Session. The
// destructor therefore joins every worker, so none of them outlives the Session.
class Session {
 public:
  Session(const std::vector<Tool>& tools, int out_fd) : tools_(tools), out_(out_fd) {}

  ~Session() { finish(); }

  // Blocks until every worker has sent its reply. It is called on read failure, at end of input
  // and from the destructor; a second call finds the list empty.
  void finish() {
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    workers_.clear();
  }

  // Sent with a null id because the refused line is never parsed.
  void line_too_long() { out_.send(error_reply(nullptr, kInvalidRequest, "Message is too large")); }

  // Checks run in a fixed order, and the first one that fails decides the reply: blank line,
  // parse, batch, object, id type, method, jsonrpc version, notification, then params type. For
  // example, a line with id 5 and params [1] passes every check up to params and gets -32602 with
  // id 5.
  void handle_line(std::string_view line) {
    // Lines that are empty or hold only spaces, tabs and CR (as left by CRLF framing) get no reply
    // at all.
    if (std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; })) return;
    auto parsed = read_json(line);
    if (!parsed.ok()) {
      out_.send(error_reply(nullptr, kParseError, "Parse error: " + parsed.error().message()));
      return;
    }
    const json& m = *parsed;
    if (m.is_array()) {
      out_.send(error_reply(nullptr, kInvalidRequest, "Batches are not supported"));
      return;
    }
    if (!m.is_object()) {
      out_.send(error_reply(nullptr, kInvalidRequest, "Invalid request"));
      return;
    }
    const bool has_id = m.contains("id");
    json id = has_id ? m.at("id") : json(nullptr);
    // A present but invalid id is not echoed; its error carries a null id instead.
    if (has_id && !id.is_string() && !id.is_number_integer()) {
      out_.send(error_reply(nullptr, kInvalidRequest, "Invalid request: id must be a string or an integer"));
      return;
    }
    if (!m.contains("method")) {
      // a response from the client: nothing of ours asks for one
      if (m.contains("result") || m.contains("error")) return;
      // A message with neither a method nor a result or error is answered, echoing the id, which
      // is null when the message has none.
      out_.send(error_reply(id, kInvalidRequest, "Invalid request: no method"));
      return;
    }
    // A bad message without an id counts as a notification and gets no reply. For example, jsonrpc
    // 1.0 with id 3 gets -32600 with id 3.
    if (m.value("jsonrpc", json()) != "2.0" || !m.at("method").is_string()) {
      if (has_id) out_.send(error_reply(id, kInvalidRequest, "Invalid request"));
      return;
    }
    const std::string method = m.at("method").get<std::string>();
    // Missing params default to an empty object. Only requests with an id are checked for params
    // being an object.
    const json params = m.contains("params") ? m.at("params") : json::object();
    if (!has_id) {
      // The only notification acted on. initialized_ is read and written only on the reader
      // thread.
      if (method == "notifications/initialized") initialized_ = true;
      return;  // notifications are never answered
    }
    if (!params.is_object()) {
      out_.send(error_reply(id, kInvalidParams, "Invalid params: must be an object"));
      return;
    }
    // ping and initialize are served at any time; every other method waits for initialized_.
    if (method == "ping") {
      out_.send(result_reply(id, reply::object()));
    } else if (method == "initialize") {
      initialize(id, params);
    } else if (!initialized_) {
      out_.send(error_reply(id, kInvalidRequest, "Server not initialized"));
    } else if (method == "tools/list") {
      reply list = reply::array();
      for (const Tool& t : tools_) list.push_back(tool_listing(t));
      out_.send(result_reply(id, reply{{"tools", list}}));
    } else if (method == "tools/call") {
      call(id, params);
    } else {
      out_.send(error_reply(id, kMethodNotFound, "Method not found: " + method));
    }
  }

 private:
  // Answers with the client's protocolVersion when it is listed in kProtocolVersions, else with
  // the last entry; for example, 1999-01-01 gets 2025-06-18. A repeated initialize is answered
  // again.
  void initialize(const json& id, const json& params) {
    std::string version = kProtocolVersions.back();
    if (params.contains("protocolVersion") && params.at("protocolVersion").is_string()) {
      const std::string asked = params.at("protocolVersion").get<std::string>();
      if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), asked) != kProtocolVersions.end()) {
        version = asked;
      }
    }
    // answered requests count as initialized: some clients send the
    // notification late or not at all
    initialized_ = true;
    out_.send(result_reply(id, reply{{"protocolVersion", version},
                                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                                {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
                                {"instructions", instructions()}}));
  }

  // The name and arguments are checked on the reader thread, so their faults are JSON-RPC errors.
  // Only the tool's own outcome goes through tool_result.
  void call(const json& id, const json& params) {
    if (!params.contains("name") || !params.at("name").is_string()) {
      out_.send(error_reply(id, kInvalidParams, "Invalid params: name must be a string"));
      return;
    }
    const std::string name = params.at("name").get<std::string>();
    const auto tool = std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name; });
    if (tool == tools_.end()) {
      out_.send(error_reply(id, kInvalidParams, "Unknown tool: " + name));
      return;
    }
    json arguments = params.contains("arguments") ? params.at("arguments") : json::object();
    // An explicit null arguments counts as no arguments.
    if (arguments.is_null()) arguments = json::object();
    if (!arguments.is_object()) {
      out_.send(error_reply(id, kInvalidParams, "Invalid params: arguments must be an object"));
      return;
    }
    // Called before the new worker is added, so the count of finished workers is compared only
    // with threads that have already started.
    reap();
    // The worker keeps a pointer into the Server's tools_, so that vector must not change while
    // calls run.
    const Tool* t = &*tool;
    // id and arguments are copied into the lambda because the parsed message is gone once
    // handle_line returns.
    workers_.emplace_back([this, t, id, arguments = std::move(arguments)] {
      const Result<reply> r = run_tool(*t, arguments);
      out_.send(result_reply(id, tool_result(r)));
      // Counted only after the reply is sent, so a thread that reap joins has nothing left to
      // write.
      done_.fetch_add(1);
    });
  }

  // Joins finished workers now and then so a long session keeps few threads.
  void reap() {
    if (done_.load() == 0) return;
    // joining only threads that have finished would need per-thread flags;
    // a simple rule suffices: with no call outstanding, join them all
    if (done_.load() == workers_.size()) {
      // For example, with three workers all done, all three are joined and the count returns to
      // zero. With two of three done, nothing is joined until a later call finds all of them
      // finished.
      finish();
      done_.store(0);
    }
  }

  const std::vector<Tool>& tools_;
  Output out_;
  bool initialized_ = false;
  // Grows by one thread per tools/call and is emptied only by finish.
  std::list<std::thread> workers_;
  // The number of workers that have sent their reply since the last finish. Workers increment it
  // and the reader reads it.
  std::atomic<std::size_t> done_{0};
};

}  // namespace

// New tools are appended after the existing ones, so tools/list shows them last.
void Server::add_tools(std::vector<Tool> more) {
  for (auto& t : more) tools_.push_back(std::move(t));
}

// Reads in 64 KiB chunks and splits them on '\n'. A line may span several chunks, so `line`
// accumulates until its newline arrives. A read of zero bytes is end of input. A read error is
// returned with context, after the workers are joined.
Result<void> Server::run(int in_fd, int out_fd) {
  Session session(tools_, out_fd);
  std::string line;
  bool discarding = false;  // inside a line already refused as too long
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = platform::current().read(in_fd, buf);
    if (!n.ok()) {
      session.finish();
      return std::move(n).take_error().context("reading MCP requests");
    }
    if (*n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), *n);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!discarding) {
        // The limit applies to the whole line read so far. For example, a line of kMaxLineBytes
        // plus a 60-byte envelope is refused once the accumulated parts pass 64 MiB, and the rest
        // of it up to the newline is skipped rather than stored.
        if (line.size() + part.size() > kMaxLineBytes) {
          session.line_too_long();
          line.clear();
          // Releases the memory of the partial line, which can be close to the limit.
          line.shrink_to_fit();
          discarding = true;
        } else {
          line.append(part);
        }
      }
      // The chunk has no further newline: keep the partial line and read more input.
      if (nl == std::string_view::npos) break;
      if (!discarding) session.handle_line(line);
      line.clear();
      // The newline ends discarding, so the line after an overlong one is handled normally.
      discarding = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // a last line without its line feed still counts
  if (!discarding && !line.empty()) session.handle_line(line);
  session.finish();
  return ok();
}

}  // namespace zub::vault::mcp
