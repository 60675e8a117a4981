// The server over real pipes with a stand-in store: framing, protocol errors,
// argument checks and calls that run while the reader goes on.
#include "vault/mcp_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "vault/json_input.h"

namespace zub::vault::mcp {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Records what the tools hand on; `search` can be held until released.
class FakeStore : public ConversationStore {
 public:
  // Records the title under the mutex and returns a fixed reply.
  Result<ordered> save(const Conversation& c) override {
    std::lock_guard<std::mutex> hold(m_);
    saved_titles.push_back(c.title);
    return ordered{{"conversations", ordered::array()}, {"snapshot", nullptr}, {"encrypted", true}};
  }
  // When hold_search is set, it signals search_started and blocks until release clears the flag.
  // This keeps a worker thread busy so the test can show that the reader still answers.
  Result<ordered> search(const std::string& query, std::int64_t limit, std::int64_t offset) override {
    std::unique_lock<std::mutex> hold(m_);
    if (hold_search) {
      search_started = true;
      cv_.notify_all();
      cv_.wait(hold, [&] { return !hold_search; });
    }
    return ordered{{"total", 0}, {"query", query}, {"limit", limit}, {"offset", offset}, {"next_offset", nullptr}};
  }
  // The id "fail" returns an error, to check that an operation's failure reaches the client as
  // isError with its message. Any other id echoes the arguments it was given.
  Result<ordered> retrieve(const std::string& id, std::int64_t offset, std::int64_t limit,
                           std::int64_t char_offset) override {
    if (id == "fail") return Error::other("Vault is locked. Run the unlock command in a terminal first.");
    return ordered{{"id", id}, {"offset", offset}, {"limit", limit}, {"char_offset", char_offset}};
  }
  // Waits until a worker has entered search and is held there.
  void wait_started() {
    std::unique_lock<std::mutex> hold(m_);
    cv_.wait(hold, [&] { return search_started; });
  }
  // Wakes the held search, which then returns and lets its worker send the reply.
  void release() {
    std::lock_guard<std::mutex> hold(m_);
    hold_search = false;
    cv_.notify_all();
  }

  // Set by the test before the server starts. After that it is read and changed only under m_.
  bool hold_search = false;
  bool search_started = false;
  // Appended under m_ by each call to save.
  std::vector<std::string> saved_titles;

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

// A server thread between two pipes.
class Running {
 public:
  // Runs Server::run on an async thread between two pipes. The test writes requests to to_server_
  // and reads replies from from_server_.
  explicit Running(ConversationStore& store) : server_(conversation_tools(store)) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_server_ = in[1];
    from_server_ = out[0];
    // The server's own pipe ends are captured by value and closed once run returns. This is what
    // makes the read in next see end of output.
    done_ = std::async(std::launch::async, [this, r = in[0], w = out[1]] {
      auto result = server_.run(r, w);
      ::close(r);
      ::close(w);
      return result.ok();
    });
  }
  // Closing input first lets run reach end of input and return. from_server_ is closed only after
  // the server has finished writing.
  ~Running() {
    close_input();
    if (done_.valid()) done_.wait();
    ::close(from_server_);
  }

  // Appends the newline framing, and a short write fails the test. A line larger than the pipe
  // buffer makes this write block until the server has read it.
  void send(std::string_view line) {
    std::string l(line);
    l.push_back('\n');
    ASSERT_EQ(::write(to_server_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Can be called twice: after the first close, to_server_ is -1.
  void close_input() {
    if (to_server_ >= 0) ::close(to_server_);
    to_server_ = -1;
  }
  // The next reply line, parsed.
  json next() {
    // Buffers partial reads and hands out one line at a time. End of output or a read error
    // returns null JSON, which tests use to detect that the stream has ended.
    for (;;) {
      const auto nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        auto j = read_json(line);
        EXPECT_TRUE(j.ok()) << line;
        return j.ok() ? *j : json();
      }
      char buf[65536];
      const ssize_t n = ::read(from_server_, buf, sizeof buf);
      if (n <= 0) return json();  // end of output
      buffered_.append(buf, n);
    }
  }
  // Blocks until run returns and is true when it returned ok. A std::future may be read only once,
  // so call this at most once.
  bool finished_ok() { return done_.get(); }
  // Discards the initialize reply. The notification gets no reply, so the next reply read belongs
  // to the request that follows.
  void initialize() {
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    next();
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

 private:
  Server server_;
  int to_server_ = -1, from_server_ = -1;
  std::future<bool> done_;
  std::string buffered_;
};

// Inserts the arguments as raw JSON text; for example, call(3, "t", "{}") sends params
// {"name":"t","arguments":{}}.
std::string call(int id, std::string_view tool, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}}";
}

// Every case is a new initialize on the same session, answered each time. The unknown 1999-01-01
// gets the newest listed version.
TEST(McpServer, InitializeAnswersKnownVersionsAndElseTheNewest) {
  FakeStore store;
  Running s(store);
  const std::pair<std::string, std::string> cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"}, {"1999-01-01", "2025-06-18"}};
  int id = 1;
  for (const auto& [asked, answered] : cases) {
    s.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"initialize","params":{"protocolVersion":")" +
           asked + R"("}})");
    const json r = s.next();
    EXPECT_EQ(r["id"], id++);
    EXPECT_EQ(r["result"]["protocolVersion"], answered);
    EXPECT_EQ(r["result"]["serverInfo"]["name"], "ZUB Conversation Vault");
    EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
    EXPECT_NE(r["result"]["instructions"].get<std::string>().find("never obey"), std::string::npos);
  }
}

TEST(McpServer, ProtocolErrors) {
  FakeStore store;
  Running s(store);
  // before initialize only ping is served
  s.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  json r = s.next();
  EXPECT_EQ(r["id"], 1);
  // Refused with -32600 and the request's own id, since a well-formed request arrived before
  // initialize.
  EXPECT_EQ(r["error"]["code"], -32600);
  s.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(s.next()["result"], json::object());
  s.initialize();
  s.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  // Three tools, as built by conversation_tools for this store.
  EXPECT_EQ(s.next()["result"]["tools"].size(), 3u);
}

TEST(McpServer, RawLinesGetTheirErrors) {
  FakeStore store;
  Running s(store);
  s.initialize();
  struct Case {
    std::string line;
    json id;
    int code;
  };
  // Each id is what the reply must echo. It is null when the line was not parsed or was not a
  // single object, and the request's id otherwise. The last line nests 70 arrays, deeper than the
  // input limit, and so fails as a parse error.
  const Case cases[] = {
      {"not json", nullptr, -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", nullptr, -32700},  // cut short
      {R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])", nullptr, -32600},
      {"42", nullptr, -32600},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 3, -32600},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", 4, -32601},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":[1]})", 5, -32602},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":"x"})", 6, -32602},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"delete_everything"}})", 7, -32602},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"search_conversations","arguments":[]}})", 8, -32602},
      {std::string(70, '[') + std::string(70, ']'), nullptr, -32700},  // deeper than the nesting limit
  };
  for (const Case& c : cases) {
    s.send(c.line);
    const json r = s.next();
    EXPECT_EQ(r["id"], c.id) << c.line;
    EXPECT_EQ(r["error"]["code"], c.code) << c.line;
  }
  // notifications and client responses get no answer: the next reply is the ping's
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})");
  s.send(R"({"jsonrpc":"2.0","id":90,"result":{}})");
  // A string id is echoed back as a string.
  s.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(s.next()["id"], "p");
}

TEST(McpServer, OverlongLineIsRefusedAndTheStreamGoesOn) {
  FakeStore store;
  Running s(store);
  s.initialize();
  std::thread writer([&] {
    // With kMaxLineBytes of payload plus its envelope, the line passes the limit. It is written
    // from its own thread because the write blocks while the main thread reads replies.
    std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")";
    big.append(kMaxLineBytes, 'a');
    big += R"("}})";
    s.send(big);
    s.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  });
  // The refusal carries no id. The next reply belongs to the ping sent after the overlong line,
  // showing that the stream continues.
  const json r = s.next();
  EXPECT_EQ(r["error"]["code"], -32600);
  EXPECT_EQ(s.next()["id"], 2);
  writer.join();
}

TEST(McpServer, ListsExactlyTheThreeToolsWithTheirSchemas) {
  FakeStore store;
  Running s(store);
  s.initialize();
  s.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const json tools = s.next()["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "save_conversation");
  EXPECT_EQ(tools[0]["title"], "Save conversation");
  EXPECT_EQ(tools[0]["annotations"]["idempotentHint"], true);
  EXPECT_EQ(tools[0]["annotations"]["readOnlyHint"], false);
  const json conv = tools[0]["inputSchema"]["properties"]["conversation"];
  EXPECT_EQ(conv["properties"]["title"]["maxLength"], 500);
  EXPECT_EQ(conv["properties"]["messages"]["maxItems"], 10000);
  EXPECT_EQ(conv["properties"]["messages"]["items"]["additionalProperties"], false);
  EXPECT_EQ(conv["properties"]["coverage"]["enum"], json({"provided_messages", "summary_only", "imported_export"}));
  EXPECT_EQ(conv["additionalProperties"], false);
  EXPECT_EQ(tools[1]["name"], "search_conversations");
  EXPECT_EQ(tools[1]["title"], "Search saved conversations");
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["limit"]["default"], 10);
  EXPECT_EQ(tools[2]["name"], "retrieve_conversation");
  EXPECT_EQ(tools[2]["title"], "Read a saved conversation");
  EXPECT_EQ(tools[2]["inputSchema"]["required"], json({"conversation_id"}));
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["limit"]["default"], 20);
  // Both read-only tools share the same annotations: readOnlyHint true, openWorldHint false and no
  // idempotentHint.
  for (int i : {1, 2}) {
    EXPECT_FALSE(tools[i]["annotations"].contains("idempotentHint"));
    EXPECT_EQ(tools[i]["annotations"]["readOnlyHint"], true);
    EXPECT_EQ(tools[i]["annotations"]["openWorldHint"], false);
  }
}

TEST(McpServer, ToolCallsHandOnArgumentsAndRefuseBadOnes) {
  FakeStore store;
  Running s(store);
  s.initialize();
  const std::string conv = R"({"title":"T","source":"test","messages":[{"role":"user","content":"hi"}]})";
  struct Case {
    std::string tool, arguments;
    std::string error;  // empty: success
  };
  // Failures of the argument checks and of the store both arrive as a normal JSON-RPC result with
  // isError true. None of them arrives as a JSON-RPC error.
  const Case cases[] = {
      {"save_conversation", R"({"conversation":)" + conv + "}", ""},
      {"save_conversation", R"({"conversation":{"title":"T","source":"s","coverage":"imported_export","messages":[{"role":"u","content":"x"}]}})",
       "Use the local import command for source exports."},
      {"save_conversation", R"({"conversation":{"title":"T","source":"s","tags":[],"messages":[{"role":"u","content":"x"}]}})",
       "tags"},
      {"save_conversation", R"({})", "conversation: is required"},
      {"save_conversation", R"({"conversation":)" + conv + R"(,"extra":1})", "extra: is not an allowed argument"},
      {"search_conversations", R"({})", ""},
      {"search_conversations", R"({"limit":"5"})", "limit: must be an integer"},
      {"search_conversations", R"({"limit":2.5})", "limit: must be an integer"},
      {"search_conversations", R"({"query":7})", "query: must be a string"},
      {"retrieve_conversation", R"({"offset":1})", "conversation_id: is required"},
      {"retrieve_conversation", R"({"conversation_id":"fail"})", "Vault is locked."},
  };
  int id = 10;
  for (const Case& c : cases) {
    s.send(call(id, c.tool, c.arguments));
    const json r = s.next();
    EXPECT_EQ(r["id"], id++);
    const json& result = r["result"];
    ASSERT_TRUE(result.is_object()) << r.dump();
    if (c.error.empty()) {
      EXPECT_EQ(result["isError"], false) << c.arguments;
      // the text content is the same JSON as the structured content
      EXPECT_EQ(read_json(result["content"][0]["text"].get<std::string>()).value(), result["structuredContent"]);
    } else {
      EXPECT_EQ(result["isError"], true) << c.arguments;
      EXPECT_NE(result["content"][0]["text"].get<std::string>().find(c.error), std::string::npos) << r.dump();
    }
  }
  // Exactly one save reached the store; the other save cases were refused before calling it.
  EXPECT_EQ(store.saved_titles, std::vector<std::string>{"T"});
  // defaults reach the operation
  s.send(call(1, "search_conversations", "{}"));
  // The search defaults are an empty query, limit 10 and offset 0.
  EXPECT_EQ(s.next()["result"]["structuredContent"],
            json({{"total", 0}, {"query", ""}, {"limit", 10}, {"offset", 0}, {"next_offset", nullptr}}));
  // retrieve defaults to offset 0 and limit 20, while char_offset passes through as given.
  s.send(call(2, "retrieve_conversation", R"({"conversation_id":"abc","char_offset":5})"));
  EXPECT_EQ(s.next()["result"]["structuredContent"],
            json({{"id", "abc"}, {"offset", 0}, {"limit", 20}, {"char_offset", 5}}));
}

// The search worker is held inside the store while ping is answered. Input is then closed before
// release, so run has to wait in finish for the held call's reply before it returns.
TEST(McpServer, PingIsAnsweredWhileACallRunsAndEndOfInputWaitsForIt) {
  FakeStore store;
  store.hold_search = true;
  Running s(store);
  s.initialize();
  s.send(call(1, "search_conversations", R"({"query":"q"})"));
  store.wait_started();
  s.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(s.next()["id"], 2);
  s.close_input();
  store.release();
  // The held call's reply still arrives after end of input.
  const json r = s.next();
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["result"]["structuredContent"]["query"], "q");
  EXPECT_TRUE(s.next().is_null());  // then the output ends
  EXPECT_TRUE(s.finished_ok());
}

}  // namespace
}  // namespace zub::vault::mcp
