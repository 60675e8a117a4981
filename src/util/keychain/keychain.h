// The keychain: generic passwords kept by (service, account).
//
// On Linux this is the Secret Service (gnome-keyring, KWallet, ...) through
// libsecret: items carry the string attributes `service` and `account` and live
// in the default collection. "Not found" is its own answer, told apart from
// every failure: no session bus, no Secret Service, a missing or locked default
// collection, a secret that is not UTF-8. A locked collection is always a
// failure, never "not found". There is no plaintext fallback.
//
// Threads: any thread may call; each call blocks until the service answers.
// Tests swap in another Keychain with ScopedKeychain (testing.h has an
// in-memory one).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zub::keychain {

// A secret in a buffer that is zeroed over its whole capacity when released.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : text_(text) {}
  Secret(Secret&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
  Secret& operator=(Secret&& o) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  std::string_view view() const { return text_; }
  std::size_t size() const { return text_.size(); }
  // Appends to the secret (e.g. a line end before it goes to a child's stdin)
  // without leaving a copy behind in a released buffer.
  void append(std::string_view more);

 private:
  void wipe();
  std::string text_;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's secret; nullopt when no such item exists.
  virtual Result<std::optional<Secret>> find(const std::string& service, const std::string& account) = 0;
  // Creates the item or replaces its secret. `label` is what a keychain viewer
  // shows.
  virtual Result<void> store(const std::string& service, const std::string& account, std::string_view secret,
                             const std::string& label) = 0;
  // Deletes the item; false when there was none.
  virtual Result<bool> remove(const std::string& service, const std::string& account) = 0;
};

// The keychain in use: the Secret Service unless a test swapped it.
Keychain& current();

class ScopedKeychain {
 public:
  explicit ScopedKeychain(Keychain& k);
  ~ScopedKeychain();
  ScopedKeychain(const ScopedKeychain&) = delete;
  ScopedKeychain& operator=(const ScopedKeychain&) = delete;

 private:
  Keychain* previous_;
};

// One item of the current keychain. Making one checks the names: both must be
// UTF-8 without NUL bytes ("the keychain cannot use this name: ...").
class Entry {
 public:
  static Result<Entry> make(std::string service, std::string account);

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }
  Result<std::optional<Secret>> read() const { return current().find(service_, account_); }
  Result<void> write(std::string_view secret) const {
    return current().store(service_, account_, secret, service_ + " " + account_);
  }
  Result<bool> remove() const { return current().remove(service_, account_); }

 private:
  Entry(std::string s, std::string a) : service_(std::move(s)), account_(std::move(a)) {}
  std::string service_, account_;
};

}  // namespace zub::keychain
