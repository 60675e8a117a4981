// Test helpers around the stand-in Codex (testdata/fake_codex.py): a copy of
// it installed as `codex` in a folder, and its state under a test HOME.
#pragma once

#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "util/process/testing.h"
#include "vault/testing.h"

namespace zub::vault::testing {

// Installs the stand-in as `<dir>/<name>` and returns its path.
inline std::string install_fake_codex(const std::string& dir, const std::string& name = "codex") {
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  process::testing::write_text(path, process::testing::read_text(source_dir() + "/vault/testdata/fake_codex.py"));
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod failed");
  return path;
}

// The stand-in's state folder under `home`.
inline std::string fake_codex_state(const std::string& home) { return home + "/.fake-codex"; }

inline void set_fake_codex_mode(const std::string& home, const std::string& mode) {
  ::mkdir(fake_codex_state(home).c_str(), 0755);
  process::testing::write_text(fake_codex_state(home) + "/mode", mode);
}

inline void set_fake_registration(const std::string& home, const std::string& json) {
  ::mkdir(fake_codex_state(home).c_str(), 0755);
  process::testing::write_text(fake_codex_state(home) + "/registration.json", json);
}

// One JSON line per run of the stand-in.
inline std::string fake_codex_calls(const std::string& home) {
  return process::testing::read_text(fake_codex_state(home) + "/calls");
}

}  // namespace zub::vault::testing
