#include "util/json_reader.h"

#include <fmt/format.h>

namespace zub::json {

namespace {

// The deepest nesting outside strings, failing at the first bracket past the
// limit. Exact for well-formed text; the parser then refuses the rest.
Result<void> check_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth)
          return Error::invalid_data(fmt::format("JSON nests deeper than {} levels (at byte {})", max_depth, i));
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return ok();
}

template <class J>
Result<J> parse_any(std::string_view text, std::size_t max_depth) {
  // the parser would skip it silently; it is no part of a JSON text
  if (text.starts_with("\xEF\xBB\xBF")) return Error::invalid_data("JSON text begins with a byte-order mark");
  ZUB_TRY(check_depth(text, max_depth));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {  // parse errors, and out_of_range for 1e999
    // drop the "[json.exception.parse_error.101] " tag: it means nothing to a user
    std::string_view what = e.what();
    if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string_view::npos)
      what.remove_prefix(end + 2);
    return Error::invalid_data(std::string(what));
  }
}

}  // namespace

Result<nlohmann::json> parse_limited(std::string_view text, std::size_t max_depth) {
  return parse_any<nlohmann::json>(text, max_depth);
}

Result<nlohmann::ordered_json> parse_limited_ordered(std::string_view text, std::size_t max_depth) {
  return parse_any<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace zub::json
