// The login item: an XDG autostart entry that starts the application with
// "--minimized" when the user logs in.
//
// The entry is $XDG_CONFIG_HOME/autostart/zub-backup.desktop (XDG_CONFIG_HOME
// unset or empty: ~/.config). It is enabled when the file exists and holds no
// "Hidden=true" line. Failures read "<strerror> (os error N)".
//
// Threads: any; calls block on the file system only.
#pragma once

#include <string>

#include "util/error.h"

namespace commands {

class LoginItem {
 public:
  // `program` is the full path of the program the entry starts.
  explicit LoginItem(std::string program) : program_(std::move(program)) {}

  // The entry's path, from the environment at the time of the call; fails
  // when there is neither XDG_CONFIG_HOME nor a home folder.
  zub::Result<std::string> entry_path() const;

  zub::Result<bool> is_enabled() const;
  // Writes the entry atomically (temporary file, sync, rename, folder sync),
  // creating the autostart folder when missing.
  zub::Result<void> enable() const;
  // Removes the entry; a missing one is fine.
  zub::Result<void> disable() const;

  // The entry's text: [Desktop Entry] with Type, Name=ZUB Backup, Exec=<the
  // program, quoted and escaped as the Desktop Entry rules ask> --minimized.
  std::string entry_text() const;

 private:
  std::string program_;
};

}  // namespace commands
