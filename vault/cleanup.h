// Removal of live workspaces when the process is asked to stop.
//
// The first workspace installs handlers for SIGTERM, SIGINT and SIGHUP. A
// handler only notes the signal (a byte down a pipe); a watcher thread then
// cancels every running `zub` child (through the runner's cancel flag, which
// sends SIGTERM and later SIGKILL), waits for those runs to end, removes every
// live workspace folder and ends the process with the same signal. From then
// on these three signals belong to this layer; a program that needs them for
// itself must stop its vault operations first.
#pragma once

#include <atomic>
#include <string>

namespace zub::vault::cleanup {

// Installs the handlers and the watcher once; later calls do nothing.
void install();

// A folder to remove on a signal, until forgotten.
void add_live(const std::string& path);
void forget_live(const std::string& path);

// Set once a stop signal arrived; the engine hands it to every child run.
const std::atomic<bool>& stopping();

// Called by a run that the stop cancelled: waits for the watcher to end the
// process, so the caller's thread cannot finish the program first and lose
// the signal's exit status. Returns only if that has not happened in 60 s.
void await_exit();

// Brackets one child run, so the watcher can wait for it to be reaped.
void child_started();
void child_ended();

}  // namespace zub::vault::cleanup
