// What the page may load and open. Only documents of the page's own origin
// load in the window; of outside addresses only the two fixed pages open, in
// the system browser.
#pragma once

#include <string_view>

namespace shell {

// True for "zub://localhost/..." (exact scheme and host, no user or port).
bool is_own_page(std::string_view uri);

// True when `uri` is exactly one of the two fixed outside pages.
bool is_fixed_outside_page(std::string_view uri);

}  // namespace shell
