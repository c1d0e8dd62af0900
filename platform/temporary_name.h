// temporary_name.h: the names of the save's temporary files, the same on every platform.
//
// A temporary file is called .kvtpng32-<host>-<process id>-<12 letters and digits>.tmp:
// hidden where a leading dot hides, plainly the module's to anyone who finds one, and
// telling which process on which host made it, so that a later save can remove the
// files of a process that no longer exists (ParseTemporaryName).  The letters are random
// so that two saves rarely pick the same name; uniqueness itself comes from the exclusive
// create, which is retried with a fresh name on a clash.  The host is the system's host
// name cut to 32 characters, with every character but letters, digits, '.' and '-' as
// '_'.
#ifndef KVTPNG32_PLATFORM_TEMPORARY_NAME_H
#define KVTPNG32_PLATFORM_TEMPORARY_NAME_H

#include <cstddef>
#include <cstdint>

namespace kvt {

// Clashes retried before a save gives up on its folder.
constexpr int kTemporaryNameTries = 64;
// Characters of the host in a temporary name, at most.
constexpr size_t kTemporaryHostLength = 32;
// Characters in a temporary name at most, its terminating zero not counted.
constexpr size_t kTemporaryNameLength = 10 + kTemporaryHostLength + 1 + 10 + 1 + 12 + 4;

// Writes a fresh name of at most kTemporaryNameLength characters and a terminating zero
// into `name`.  Safe from several threads at once.
void WriteTemporaryName(char* name);

// Whether `name` is a temporary name of this host's (ours or another process's), and
// then the process id it holds.
bool ParseTemporaryName(const char* name, uint64_t* process);

// Bits that differ between processes and from one moment to the next (the clock, the
// process id).  Each platform's save defines it; WriteTemporaryName mixes in a counter
// of its own, so that two names in one clock tick still differ.
uint64_t TemporaryNameEntropy();

// The host's name and the process's id, as each platform's save tells them.  `host`
// takes at least kTemporaryHostLength + 1 characters; an empty name where the system
// gives none.
void TemporaryNameOwner(char* host, uint64_t* process);

}  // namespace kvt

#endif
