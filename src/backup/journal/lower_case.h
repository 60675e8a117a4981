// The one lower-casing of paths that the change journal and the journal-guided
// scan compare: the full Unicode lower-case mapping (root locale, so "I" is
// always "i"), which may change a text's length. Bytes that are not UTF-8 come
// out as U+FFFD. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace backup::repo::journal_scan {

std::string lower_case(std::string_view text);

}  // namespace backup::repo::journal_scan
