// Why no shadow copy could be made, shown by its text.
#pragma once

#include <cstdint>
#include <string>

namespace backup::vss {

class Unavailable {
 public:
  enum class Reason { NotWindows, NotLocal, NeedsAdmin, RequestFailed, Refused };

  static Unavailable not_windows() { return Unavailable(Reason::NotWindows); }
  // `source`: the source path as typed, as text.
  static Unavailable not_local(std::string source) { return Unavailable(Reason::NotLocal, 0, std::move(source)); }
  static Unavailable needs_admin() { return Unavailable(Reason::NeedsAdmin); }
  static Unavailable request_failed(std::string why) { return Unavailable(Reason::RequestFailed, 0, std::move(why)); }
  static Unavailable refused(std::uint32_t code, std::string why) {
    return Unavailable(Reason::Refused, code, std::move(why));
  }

  Reason reason() const { return reason_; }
  // The reason as the user reads it.
  std::string text() const;

 private:
  explicit Unavailable(Reason r, std::uint32_t code = 0, std::string detail = {})
      : reason_(r), code_(code), detail_(std::move(detail)) {}
  Reason reason_;
  std::uint32_t code_;
  std::string detail_;
};

}  // namespace backup::vss
