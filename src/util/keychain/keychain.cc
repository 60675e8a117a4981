/*
 * Implements the zeroing Secret buffer, the swappable current keychain and the name check behind
 * Entry::make. ScopedKeychain saves the global pointer and points it at its keychain, then puts
 * the saved pointer back when it is destroyed, so nested scopes unwind in reverse order. current()
 * falls back to the Secret Service whenever no scope is active.
 */
#include "util/keychain/keychain.h"

#include <sodium.h>

#include <fmt/format.h>

#include "util/text.h"

namespace zub::keychain {

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    // The target's own secret is zeroed before it takes over the other buffer, so the old text
    // does not linger in freed memory.
    wipe();
    text_ = std::move(o.text_);
    o.wipe();
  }
  return *this;
}

void Secret::wipe() {
  // Zeroing the whole capacity rather than the size also clears bytes left over from earlier,
  // longer contents.
  if (text_.capacity() > 0) sodium_memzero(text_.data(), text_.capacity());
  text_.clear();
}

void Secret::append(std::string_view more) {
  std::string grown;
  grown.reserve(text_.size() + more.size());
  grown.append(text_);
  grown.append(more);
  // The old buffer is zeroed before the swap, so only wiped memory is freed when `grown` is
  // destroyed.
  wipe();
  text_.swap(grown);
  // `grown` now holds the old, wiped buffer
}

namespace {

Keychain* g_current = nullptr;

// Names reach libsecret as C strings through c_str(), where an embedded NUL would silently cut the
// name short.
bool usable_name(const std::string& s) { return is_utf8(s) && s.find('\0') == std::string::npos; }

}  // namespace

Keychain& secret_service();  // secret_service.cc

Keychain& current() { return g_current ? *g_current : secret_service(); }

ScopedKeychain::ScopedKeychain(Keychain& k) : previous_(g_current) { g_current = &k; }
ScopedKeychain::~ScopedKeychain() { g_current = previous_; }

Result<Entry> Entry::make(std::string service, std::string account) {
  if (!usable_name(service)) return Error::invalid_input("the keychain cannot use this name: " + debug_quoted(service));
  if (!usable_name(account)) return Error::invalid_input("the keychain cannot use this name: " + debug_quoted(account));
  return Entry(std::move(service), std::move(account));
}

}  // namespace zub::keychain
