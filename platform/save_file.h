// save_file.h: saving a file so that a failed save never costs the file it replaces.
//
// A save writes the new contents to a temporary file created in the target's folder and,
// once they are complete and on disk, renames it over the target (or, where a new file
// cannot take the old one's place, writes them in place over a safety copy: below).
// Until the commit the target keeps every byte it had; an abandoned save removes the
// temporary file, so nothing is left behind.  On Linux the temporary file is unnamed
// (O_TMPFILE) and linked into the folder only at the commit, and on Windows it is marked
// for deletion until the commit, so a process killed during a save leaves nothing either;
// where a file system cannot make unnamed files, a killed save leaves its .kvtpng32-*.tmp
// file.  The temporary file is made, renamed and removed relative to the folder (on POSIX
// systems through a descriptor of it), so a name the system accepts for the target is
// never too long for the save.
//
// The ways a target is saved: what the saved file keeps of the old one (mode, owner, group,
// other names, extended attributes), and what a failure and a kill (SIGKILL, a crash)
// during the save leave.  Which way an existing file takes is decided before anything is
// compressed, so no image is compressed twice.  The README's table of the ways a file is
// saved sums up this list for users; a change here changes it too.
//  - an existing regular file, replaced: a new file takes the name.  Before a byte is
//    written it gets the old file's owner and group (POSIX: as far as we may give them;
//    otherwise the file is written in place, below), its extended attributes (POSIX: those
//    we may set; security and trusted ones an ordinary user may not set are left out, an
//    access control list never, it sends the file in place instead) and its permission
//    bits.  Windows keeps the archive, hidden, system and not-indexed attributes, and the
//    owner is the saver.  A failure and a kill leave the old file as it was and nothing
//    else (the file of a file system that cannot make unnamed files stays behind after a
//    kill as .kvtpng32-*.tmp).
//  - an existing regular file written in place: when a new file could not take its place:
//    it has other names, which a rename would leave with the old contents; its owner or
//    group is not ours to give (POSIX); it is another user's file in a sticky folder or a
//    mount point (a bind-mounted file), either of which no rename may replace (POSIX); or
//    the folder takes no new file (no right to create; a read-only file system beneath a
//    writable file).  It stays the same file and keeps everything.  First its old contents
//    are copied to a file that goes with the process and synced: on POSIX systems an
//    unnamed file in the folder, else in /tmp; on Windows a file in the temporary folder
//    (GetTempPathW), else in the target's folder, created with delete-on-close.  The new
//    contents are then written over the old and cut to their length.  A failure writes
//    the old contents back, cuts the file to the old size and syncs it: every old byte is
//    back, and the copy goes.  A kill while the new contents are written leaves the file
//    partly overwritten: the copy goes with the process.  A file that we may write but not
//    read cannot be copied and is refused.  Costs a read and a write of the old file.
//  - a new file: made unnamed (POSIX; on Windows marked for deletion) and given its name
//    only when complete; a failure and a kill leave nothing.  It gets the ordinary
//    permissions (0666 less the umask) and the saver's owner and group.
//  - a symbolic link: followed to the file it names (a dangling one to the file it would
//    name), which is saved as above; the link stays a link.
//  - a device, a FIFO or a terminal (anything the name leads to that is not a regular file
//    or a folder): opened and written as it stands, never replaced or removed; what was
//    written before a failure or a kill stays written.  A FIFO's open waits for a reader.
//  - a name of one of the process's own descriptors (/dev/stdout, /dev/fd/N,
//    /proc/self/fd/N; POSIX only): written through a duplicate of the descriptor, at its
//    position, whatever it refers to (a pipe, a socket, a file, also a removed one); never
//    replaced, truncated or removed; what was written stays written.  A descriptor open
//    for reading only is refused.
//  - an append-only folder (chattr +a; POSIX only): a new file is made unnamed and linked
//    straight to its name, so a failure and a kill leave nothing; an existing file there
//    is refused before anything is created, since a replacement could not be renamed over
//    it, and so is a new file where unnamed files cannot be made.  Where the folder's flags
//    cannot be read, the commit fails instead and a named temporary file is removed if the
//    system allows it.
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
  // unusable, the target is a file in an append-only folder, no temporary file can be
  // created for a reason other than the folder's refusal of new files, or a file to be
  // written in place cannot be read or its safety copy cannot be made.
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
// the disk, makes it final (the temporary file linked or renamed to the target's name, and
// the folder flushed; a file written in place cut to its new length first) and closes it.
// Any of these failing gives false, and the save is given up as below: the target is as
// it was.
// Without `keep`: gives the save up and closes the file, removing the temporary file or
// putting back the old contents of a file written in place (a device, FIFO or descriptor
// is never removed), and gives false.  A failure of that is not reported: there is nothing
// more to try.
// May follow a successful open at any point, whether or not anything was written.
bool FinishSaveFile(SaveFile* save, bool keep);

// Where the copy of the old contents of the file that `path` leads to is kept, when there
// is one: a save written in place that could not put the old contents back, or one
// killed while it overwrote the file, leaves it (see the list above).  A new string (free
// it with free), or null when there is none.
char* KeptCopyOf(const char* path);

}  // namespace kvt

#endif
