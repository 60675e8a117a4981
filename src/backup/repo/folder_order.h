// The folder order of a backup run's input list: a folder's own files first,
// then its subfolders in byte order of their names (a pre-order of the folder
// tree). The parent cursor walks the previous snapshot's trees in step with it.
//
// Paths are archive paths ("/"-separated, relative to the source). Each is
// split at its last "/" into folder and name; folders compare component by
// component as byte strings (a folder that runs out first is smaller), equal
// folders by name bytes. So "a/z" comes before "a.txt/b", unlike plain byte
// order of the whole paths.
#pragma once

#include <string_view>

namespace backup::repo {

// Whether `a` sorts before `b` in folder order (a strict weak order).
bool folder_order_less(std::string_view a, std::string_view b);

// The folder part of an archive path: up to its last "/", or empty.
std::string_view parent_folder(std::string_view path);

// The name part of an archive path: after its last "/", or all of it.
std::string_view base_name(std::string_view path);

}  // namespace backup::repo
