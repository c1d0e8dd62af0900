// stop_signals.h: SIGINT, SIGTERM and SIGHUP held off while files are saved.
//
// The module cannot be told to stop a save under way, and a process killed in the middle
// of one leaves the save's temporary file behind.  So the tool catches these signals
// rather than die of them at once: the handler only notes the signal, the command starts
// no new file once one has come, lets the files under way end, and then ends the process
// by that same signal, so that whoever started it sees the signal's usual result.  A second
// signal ends the process at once, as an impatient user asks, except while a save is
// writing a file in place: the module holds an exclusive lock on such a file from before
// its first byte is overwritten until the file is whole again (its new contents synced or
// its old ones put back), so the second signal first takes a shared lock on each output
// under way, which waits for those, and keeps them until the process has ended, so that
// no such save starts meanwhile.  (The module also holds these signals off on the thread
// that writes in place, for that time, so the handler never runs there.)  A signal that was ignored
// when the tool started stays ignored.  Each signal says on stderr what it does: the first
// what is being finished, the second what is abandoned.
//
// The handler restarts the calls it interrupts (SA_RESTART), so that no write of a save
// and no wait of the module's is cut short by it.  What must give up on a stop signal
// instead waits in steps that look at CaughtStopSignal (the tool's own open of a FIFO's
// writing end, the read of standard input).
#ifndef KVTPNG32_TOOLS_STOP_SIGNALS_H
#define KVTPNG32_TOOLS_STOP_SIGNALS_H

#include <signal.h>

#include <string>
#include <vector>

namespace kvt::tool {

// What the signals say the tool is doing, for example "OUT.png" for read or write:
// "kvtpng: finishing OUT.png; press Ctrl-C again to abandon it" at the first,
// "kvtpng: abandoning OUT.png" at the second ("them" for `plural` work).  `over_bar`: each
// line first clears the terminal line that a progress bar is drawn on, so that the bar's
// next drawing, a line lower, does not erase it.  Called before CatchStopSignals, once.
void DescribeStopWork(const std::string& what, bool plural, bool over_bar = false);

// The outputs that the second signal waits for (see above): `outputs` names them and
// lives until the process ends.  Before any save starts.
void GuardOutputs(const std::vector<std::string>* outputs);

// Installs the handler.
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
