// The one error value of the product, and Result<T>.
//
// Errors are values, not exceptions: every operation that can fail returns a
// Result<T>, and callers pass failures up with ZUB_TRY. An exception that escapes
// means a fault (a bug or an exhausted resource), never an expected failure.
// Success costs no allocation: an Error is only built on the failing path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zub {

// What went wrong, coarsely; callers branch on this, users read the message.
enum class ErrorKind : std::uint8_t {
  InvalidData,       // damaged or inconsistent data, codec failures
  Unsupported,       // a newer version or a feature this build lacks
  InvalidInput,      // the caller asked for something impossible
  NotFound,
  AlreadyExists,
  PermissionDenied,
  StorageFull,
  UnexpectedEof,
  WouldBlock,
  Other,             // e.g. a worker thread that stopped
  Os,                // a failing system call; os_code() holds errno
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error invalid_data(std::string m) { return {ErrorKind::InvalidData, std::move(m)}; }
  static Error unsupported(std::string m) { return {ErrorKind::Unsupported, std::move(m)}; }
  static Error invalid_input(std::string m) { return {ErrorKind::InvalidInput, std::move(m)}; }
  static Error not_found(std::string m) { return {ErrorKind::NotFound, std::move(m)}; }
  static Error already_exists(std::string m) { return {ErrorKind::AlreadyExists, std::move(m)}; }
  static Error storage_full(std::string m) { return {ErrorKind::StorageFull, std::move(m)}; }
  static Error unexpected_eof(std::string m) { return {ErrorKind::UnexpectedEof, std::move(m)}; }
  static Error other(std::string m) { return {ErrorKind::Other, std::move(m)}; }

  // An errno as the system describes it: "{strerror} (os error {errno})". The kind
  // follows errno where one fits (ENOENT is NotFound, ENOSPC StorageFull, ...).
  static Error from_errno(int err);

  ErrorKind kind() const { return kind_; }
  // errno of a failing system call, 0 otherwise.
  int os_code() const { return os_code_; }
  // The message alone: the exact text the system's messages promise.
  const std::string& message() const { return message_; }
  // Context added on the way up, innermost first.
  const std::vector<std::string>& contexts() const { return contexts_; }

  // Adds a line of context ("reading pack 3f2a…"); returns *this for chaining.
  Error& context(std::string c) & { contexts_.push_back(std::move(c)); return *this; }
  Error&& context(std::string c) && { contexts_.push_back(std::move(c)); return std::move(*this); }

  // The message preceded by the contexts, outermost first: "a: b: message".
  std::string display() const;

 private:
  ErrorKind kind_;
  int os_code_ = 0;
  std::string message_;
  std::vector<std::string> contexts_;
};

// A value or an error of type E (zub::Error here; the recompression components
// use the same template with their own error types). Use ok() / value() /
// error(); ZUB_TRY unwraps or returns.
template <class T, class E>
class [[nodiscard]] BasicResult {
 public:
  BasicResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  BasicResult(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, E> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  BasicResult(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(v_); }
  E& error() { return std::get<1>(v_); }  // to add context in place
  E&& take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] BasicResult<void, E> {
 public:
  BasicResult() = default;
  BasicResult(E error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const E& error() const { return *e_; }
  E& error() { return *e_; }
  E&& take_error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

template <class T>
using Result = BasicResult<T, Error>;

// Success of a Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace zub

// Evaluates a Result; on failure returns its Error from the enclosing function,
// otherwise yields the value (nothing for Result<void>).
#define ZUB_TRY(expr)                                          \
  ({                                                           \
    auto zub_try_result_ = (expr);                             \
    if (!zub_try_result_.ok()) return std::move(zub_try_result_).take_error(); \
    std::move(zub_try_result_).value();                        \
  })
