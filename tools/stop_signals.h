// stop_signals.h: SIGINT, SIGTERM and SIGHUP held off while files are saved.
//
// The module cannot be told to stop a save under way, and a process killed in the middle
// of one leaves the save's temporary file behind.  So the tool catches these signals
// rather than die of them at once: the handler only notes the signal, the command starts
// no new file once one has come, lets the files under way end, and then ends the process
// by that same signal, so that whoever started it sees the signal's usual result.  A second
// signal ends the process at once, as an impatient user asks.  A signal that was ignored
// when the tool started stays ignored.
#ifndef KVTPNG32_TOOLS_STOP_SIGNALS_H
#define KVTPNG32_TOOLS_STOP_SIGNALS_H

#include <signal.h>

namespace kvt::tool {

// Installs the handler.  Without SA_RESTART: a thread that takes the signal while it waits
// on a FIFO or a terminal gives the wait up (the file then fails) instead of waiting on.
void CatchStopSignals();

// The stop signal caught so far, or 0.
int CaughtStopSignal();

// Ends the process by `signal` with its default action.
[[noreturn]] void EndBySignal(int signal);

// Blocks the stop signals in the calling thread and returns the mask it had; threads it
// starts meanwhile inherit the block, so the signal goes to the thread that restores its
// mask (RestoreSignalMask) and the others' saves are never interrupted.
sigset_t BlockStopSignals();
void RestoreSignalMask(const sigset_t& mask);

// The signal's name ("SIGINT"), for messages.
const char* StopSignalName(int signal);

}  // namespace kvt::tool

#endif
