// Which stored objects a repository copy moves: only well-formed names of the
// four copied kinds, lower-case hex throughout,
//   packs/<the id's first 2 digits>/<64 digits>   index/<64>   snapshots/<64>
//   pins/<64>
// Every other name, on either side (tmp/, locks/, config, and names a hostile
// or damaged storage lists such as "pins/../../x"), is neither copied nor
// deleted.
#pragma once

#include <optional>
#include <string_view>

namespace backup::repo::replicate {

enum class Kind { Pack, IndexSegment, Snapshot, Pin };

// The folder prefix of a kind: "packs/", "index/", "snapshots/", "pins/".
std::string_view prefix_of(Kind kind);

// The kind word of messages: "pack", "index segment", "snapshot"; "pin".
std::string_view word_of(Kind kind);

// The kind of a well-formed name; nothing for any other name.
std::optional<Kind> kind_of(std::string_view name);

}  // namespace backup::repo::replicate
