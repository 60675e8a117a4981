#include "shell/navigation.h"

#include "shell/identity.h"

namespace shell {

bool is_own_page(std::string_view uri) {
  // the prefix includes the "/" after the host, so "zub://localhost.evil/" or
  // "zub://localhost:1/" do not pass
  constexpr std::string_view prefix = "zub://localhost/";
  return uri.substr(0, prefix.size()) == prefix;
}

bool is_fixed_outside_page(std::string_view uri) { return uri == kClaudeConnectorsPage || uri == kChatGptPage; }

}  // namespace shell
