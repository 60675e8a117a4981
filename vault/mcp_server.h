// The MCP server on standard streams: JSON-RPC 2.0, one UTF-8 message per
// line in each direction, no listener of any kind.
//
// Methods: initialize, ping, tools/list, tools/call and the notification
// notifications/initialized; other notifications are ignored. Before
// initialize, every request but ping is refused. Protocol errors: -32700
// (line is not JSON, id null), -32600 (not a request, a batch, a line longer
// than kMaxLineBytes, or a request before initialize), -32601 (unknown
// method), -32602 (params not an object, unknown tool, arguments not an
// object). Input nests at most kMaxJsonDepth levels. A tool whose arguments or
// operation fail answers with isError and the message text.
//
// Each tools/call runs on a worker thread of its own, so the reader keeps
// answering (ping included) while an operation runs; replies are written
// whole, one line each, under one mutex. At end of input the reader stops,
// waits for running calls to write their replies and returns.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "util/error.h"
#include "vault/mcp_tools.h"

namespace zub::vault::mcp {

inline constexpr std::string_view kServerName = "ZUB Conversation Vault";
inline constexpr std::string_view kServerVersion = "0.1.0";
// Protocol versions spoken, oldest first; an unknown request gets the last.
inline const std::vector<std::string> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18"};
// Longest accepted input line: ten thousand messages of a few kilobytes fit
// many times over; a longer line is refused without being kept in memory.
inline constexpr std::size_t kMaxLineBytes = 64u << 20;

class Server {
 public:
  explicit Server(std::vector<Tool> tools) : tools_(std::move(tools)) {}

  // Adds tools later (the file tools of a file-capable store).
  void add_tools(std::vector<Tool> more);

  // Serves requests read from `in_fd` and writes replies to `out_fd` until
  // end of input. Fails only when reading or writing a stream fails.
  Result<void> run(int in_fd, int out_fd);

 private:
  std::vector<Tool> tools_;
};

}  // namespace zub::vault::mcp
