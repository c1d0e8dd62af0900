// save_file.h: saving a file so that a failed save never costs the file it replaces.
//
// A save writes the new contents to a temporary file created in the target's folder and,
// once they are complete and on disk, renames it over the target.  Until the commit the
// target keeps every byte it had; an abandoned save removes the temporary file, so nothing
// is left behind.  On Linux the temporary file is unnamed (O_TMPFILE) and linked into the
// folder only at the commit, and on Windows it is marked for deletion until the commit, so
// a process killed during a save leaves nothing either; where a file system cannot make
// unnamed files, a killed save leaves its .kvtpng32-*.tmp file.  The temporary file is
// made, renamed and removed relative to the folder (on POSIX systems through a descriptor
// of it), so a name the system accepts for the target is never too long for the save.
//
// The ways a target is saved, and what a failed save leaves on disk:
//  - an existing regular file: replaced by the temporary file; a failure leaves it as it
//    was and nothing else.  It keeps its permission bits.
//  - a new file: the temporary file is renamed to the name; a failure leaves nothing.  It
//    gets the ordinary permissions (0666 less the umask).
//  - a symbolic link: followed to the file it names (a dangling one to the file it would
//    name), which is saved as above; the link stays a link.
//  - a device, a FIFO or a terminal (anything the name leads to that is not a regular file
//    or a folder): opened and written as it stands, never replaced or removed; what was
//    written before a failure stays written.  A FIFO's open waits for a reader.
//  - a name of one of the process's own descriptors (/dev/stdout, /dev/fd/N,
//    /proc/self/fd/N; POSIX only): written through a duplicate of the descriptor, at its
//    position, whatever it refers to (a pipe, a socket, a file, also a removed one); never
//    replaced, truncated or removed.  A descriptor open for reading only is refused.
//  - a writable file in a folder that refuses new files (no right to create, a read-only
//    file system beneath a writable file): truncated and written in place, as a plain
//    "wb" open would.  Its old contents are gone from the start; a failure leaves the
//    partial file, or removes it where the folder allows.
//  - an append-only folder (chattr +a; POSIX only): a new file is made unnamed and linked
//    straight to its name, so a failure leaves nothing; an existing file there is refused
//    before anything is created, since a replacement could not be renamed over it, and so
//    is a new file where unnamed files cannot be made.  Where the folder's flags cannot be
//    read, the commit fails instead and a named temporary file is removed if the system
//    allows it.
//  - a regular file that no name leads to (one that only another process's /proc/PID/fd/N
//    still reaches): refused; nothing changes.
//
// Names of any length the system accepts work: nothing is copied into a fixed buffer.
//
// Usage: OpenSaveFile, write through SaveFileStream, FinishSaveFile.  The stream belongs
// to the save from the open to the finish, which closes it.  Every descriptor and handle
// the save opens is closed on exec and not inherited.
//
// Writes finish (POSIX).  The stream only buffers: its bytes go out through the save's own
// write loop, not the C library's.  A write that a signal handler interrupts is resumed,
// so a host's handlers installed without SA_RESTART cannot cut a save short; a
// non-blocking descriptor (a pipe or socket named by /proc/self/fd/N, a non-blocking
// stdout) that is full is waited on with poll until it takes more, with no time limit, as
// a blocking one would be.  The one wait a handled signal can end is a FIFO's open, which
// waits for a reader.
//
// None of these functions holds an object with a destructor, so they may be called from a
// frame that a longjmp can leave.
#ifndef KVTPNG32_PLATFORM_SAVE_FILE_H
#define KVTPNG32_PLATFORM_SAVE_FILE_H

#include <cstdint>
#include <cstdio>

namespace kvt {

// What one save holds: the stream, the names and whatever the platform needs to commit or
// abandon.  Opaque; each platform defines it.
struct SaveFile;

enum class SaveOpen : uint8_t {
  opened,
  // Nothing was created and nothing changed: the folder does not exist, the target exists
  // but cannot be opened for writing, is a folder, the name is empty, too long or
  // unusable, the folder is append-only, or no temporary file can be created for a reason
  // other than the folder's refusal of new files.
  cannot_create,
  // Memory for the save's own records ran out; nothing was created.
  out_of_memory,
};

// Starts a save of `path`.  On `opened`, *save holds the new save and its stream is open
// for writing at offset 0; otherwise *save is null and nothing was created or changed.
// The save's own records are allocated through the allocation seam.
SaveOpen OpenSaveFile(const char* path, SaveFile** save);

// The stream to write the new contents to.  Belongs to the save: never closed by the caller.
FILE* SaveFileStream(const SaveFile* save);

// Ends the save and frees it; true when the new contents are committed.
// With `keep`: pushes the stream's buffer to the file and, for a regular file, the file to
// the disk, closes it, makes it final (the temporary file renamed over the target; nothing
// more for a target written in place) and, after a rename, flushes the folder.  Any of
// these failing gives false: the temporary file is then removed and the target is as it
// was.
// Without `keep`: closes the stream and gives the save up, removing the temporary file (or
// a regular file written in place in a folder that refuses new files; a device, FIFO or
// descriptor is never removed), and gives false.  Failure to remove is not reported: there
// is nothing more to try.
// May follow a successful open at any point, whether or not anything was written.
bool FinishSaveFile(SaveFile* save, bool keep);

}  // namespace kvt

#endif
