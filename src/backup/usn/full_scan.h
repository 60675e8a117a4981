// Why the change journal cannot be trusted for a run, shown by its text.
#pragma once

#include <cstdint>
#include <string>

namespace backup::usn {

class FullScan {
 public:
  enum class Reason {
    NoPosition,
    OtherSnapshot,
    OtherVolume,
    JournalReset,
    Wrapped,
    HardLinks,  // with a count of files
    HistoryMismatch,
    Unusable,  // with a text
  };

  static FullScan no_position() { return FullScan(Reason::NoPosition); }
  static FullScan other_snapshot() { return FullScan(Reason::OtherSnapshot); }
  static FullScan other_volume() { return FullScan(Reason::OtherVolume); }
  static FullScan journal_reset() { return FullScan(Reason::JournalReset); }
  static FullScan wrapped() { return FullScan(Reason::Wrapped); }
  static FullScan hard_links(std::uint64_t files) { return FullScan(Reason::HardLinks, files); }
  static FullScan history_mismatch() { return FullScan(Reason::HistoryMismatch); }
  static FullScan unusable(std::string why) { return FullScan(Reason::Unusable, 0, std::move(why)); }

  Reason reason() const { return reason_; }
  // The reason as the user reads it.
  std::string text() const;

 private:
  explicit FullScan(Reason r, std::uint64_t count = 0, std::string detail = {})
      : reason_(r), count_(count), detail_(std::move(detail)) {}
  Reason reason_;
  std::uint64_t count_;
  std::string detail_;
};

// The one reason a system without the change journal gives.
inline constexpr const char* kNoJournalHere = "the change journal exists only on Windows (NTFS)";

}  // namespace backup::usn
