// Keeping faults inside transforms quiet.
//
// A transform's encoder or decoder runs untrusted bytes through intricate code;
// the transform layer catches every exception it throws (std::bad_alloc
// included) and treats it as "no stored form" or as a decoder failure. QUIET
// marks the threads doing that, so that the process's fault report stays silent
// for a fault raised there even if it escaped.
#pragma once

namespace transform {

// Per thread; false on every thread until the transform layer sets it.
inline thread_local bool QUIET = false;

// Sets QUIET on the calling thread for the scope's lifetime, then restores it.
class QuietScope {
 public:
  QuietScope() : previous_(QUIET) { QUIET = true; }
  ~QuietScope() { QUIET = previous_; }
  QuietScope(const QuietScope&) = delete;
  QuietScope& operator=(const QuietScope&) = delete;

 private:
  bool previous_;
};

// Wraps the fault-report hook installed now (the terminate handler) in one that
// ends the process without a report when the faulting thread is QUIET, and
// otherwise hands over to the kept hook. Called first thing in main; cannot fail.
void install_panic_filter();

}  // namespace transform
