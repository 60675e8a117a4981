// Test helpers: private temporary folders, and FakeProgram, a scriptable stand-in
// for `zub` (or `launchctl`, `id`, `systemctl`) that records every call's argv,
// environment and standard input and answers with scripted output, exit code,
// signal or delay. The program is fake_zub.py beside this header, run by
// Debian's /usr/bin/python3; see its header for the files it keeps.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef ZUB_SOURCE_DIR_DEFAULT
#define ZUB_SOURCE_DIR_DEFAULT "."
#endif

namespace zub::process::testing {

// The checked-in fake program.
inline std::string fake_zub_source() {
  const char* dir = std::getenv("ZUB_SOURCE_DIR");
  return std::string(dir ? dir : ZUB_SOURCE_DIR_DEFAULT) + "/src/util/process/fake_zub.py";
}

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_text(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("cannot write " + path);
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A private folder (mode 0700) in the temporary folder, removed with everything
// in it when the object goes.
class TempDir {
 public:
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/zub-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  static void remove_tree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      ::chmod(path.c_str(), 0700);
      if (DIR* d = ::opendir(path.c_str())) {
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d)) {
          const std::string n = e->d_name;
          if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
        for (const auto& n : names) remove_tree(path + "/" + n);
      }
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }

 private:
  std::string path_;
};

// One scripted answer.
struct Rule {
  std::vector<std::string> match;  // words that must begin argv[1:]; empty: any call
  std::string out, err;
  int exit_code = 0;
  int signal = 0;           // end with this signal instead of exiting
  double sleep_s = 0;       // wait before answering
  int times = -1;           // answers at most this often; -1: always
  bool read_stdin = true;   // false: never read standard input
};

// One recorded call.
struct Call {
  std::vector<std::string> argv;  // argv[0] included
  std::map<std::string, std::string> env;
  std::string input;  // bytes read from standard input
  std::string rule;   // number of the answering rule, or "none"
  bool done = false;  // the call answered (false: killed before)

  // argv[1:].
  std::vector<std::string> args() const { return {argv.begin() + (argv.empty() ? 0 : 1), argv.end()}; }
};

inline std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A fake program named `name` in a folder of its own (put dir() first on PATH
// to stand in for a tool found through the search path).
class FakeProgram {
 public:
  explicit FakeProgram(const std::string& name = "zub") {
    path_ = dir_ / name;
    write_text(path_, read_text(fake_zub_source()));
    if (::chmod(path_.c_str(), 0755) != 0) throw std::runtime_error("chmod failed");
    ::mkdir((dir_ / "rules").c_str(), 0755);
  }

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_.path(); }

  // Appends a rule; rules are tried in the order they were added.
  void add(const Rule& r) {
    const std::string d = dir_ / ("rules/" + std::to_string(rules_++));
    ::mkdir(d.c_str(), 0755);
    std::string words;
    for (const auto& w : r.match) words += w + std::string(1, '\0');
    write_text(d + "/match", words);
    write_text(d + "/stdout", r.out);
    write_text(d + "/stderr", r.err);
    write_text(d + "/exit", std::to_string(r.exit_code));
    if (r.signal) write_text(d + "/signal", std::to_string(r.signal));
    if (r.sleep_s > 0) write_text(d + "/sleep", std::to_string(r.sleep_s));
    if (r.times >= 0) write_text(d + "/times", std::to_string(r.times));
    if (!r.read_stdin) write_text(d + "/no_stdin", "");
  }

  // Every call so far, in start order.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (int k = 0;; ++k) {
      const std::string d = dir_ / ("calls/" + std::to_string(k));
      if (!exists(d)) break;
      Call c;
      c.argv = split_nul(read_text(d + "/argv"));
      for (const auto& e : split_nul(read_text(d + "/env"))) {
        const auto eq = e.find('=');
        if (eq != std::string::npos) c.env[e.substr(0, eq)] = e.substr(eq + 1);
      }
      c.input = read_text(d + "/stdin");
      c.rule = read_text(d + "/rule");
      c.done = exists(d + "/done");
      out.push_back(std::move(c));
    }
    return out;
  }

 private:
  TempDir dir_;
  std::string path_;
  int rules_ = 0;
};

// Sets an environment variable for the scope's lifetime (nullopt: unsets it).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zub::process::testing
