// At quit, the archiver processes that page-started work left running are
// ended with SIGTERM, so `zub` deletes its repository lock before it goes
// (left alone, it would die later on its closed output pipe and leave the
// lock behind, and every later run of that repository would be skipped).
//
// Linux: children are found in /proc. An archiver child is a direct child of
// this process whose command line runs `zub` ("<zub> backup ..." where <zub>
// is the path the application starts it by, also as a script's argument).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace shell {

// The live (not yet exited) archiver children of this process.
std::vector<pid_t> archiver_children(const std::string& zub_program);

// Sends SIGTERM to every archiver child, and to any that starts meanwhile,
// and waits until none is left alive or `limit` has passed. Returns the number
// of processes signalled. The children are not reaped here: their runner
// threads do that. Allocates nothing, so it may run after
// park_other_threads(). One caller at a time.
int stop_archiver_children(const std::string& zub_program, std::chrono::milliseconds limit);

// Stops every other thread of the process where it is (each parks in a
// signal handler for good), so a run's thread cannot record a run that the
// quit cut short once its archiver ends. Waits up to 200 ms for them to park;
// a thread that blocks the signal keeps running. Afterwards only the calling
// thread runs: end the process soon after (nothing may wait for another
// thread). Returns the number of threads parked.
int park_other_threads();

}  // namespace shell
