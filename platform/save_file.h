// save_file.h: saving a file so that a failed save never costs the file it replaces.
//
// A save writes the new contents to a temporary file created in the target's folder and,
// once they are complete and on disk, renames it over the target (or, where a new file
// cannot take the old one's place, writes them in place: below).  Until the commit the
// target keeps every byte it had; an abandoned save removes the temporary file, so
// nothing is left behind.  On Linux the temporary file is unnamed (O_TMPFILE) and linked
// into the folder only at the commit, and on Windows it is marked for deletion until the
// commit, so a process killed during a save leaves nothing either; where a file system
// cannot make unnamed files, a killed save leaves its .kvtpng32-HOST-PID-*.tmp file, and
// the next save that makes such a file in that folder removes those of the saver's own
// whose process on this host no longer exists (POSIX).  The temporary file is made,
// renamed and removed relative to the folder (on POSIX systems through a descriptor of
// it), so a name the system accepts for the target is never too long for the save.  A
// folder removed before the temporary file exists refuses the save, on every file system
// (a tmpfs would still make an unnamed file there).
//
// The target is found (POSIX) by a walk of the save's own, one name at a time through
// descriptors (openat with O_NOFOLLOW), and every decision is made from the object the
// walk holds, never from an earlier look at a name that another process may have swapped.
// In a sticky folder open to all (/tmp), as the kernel's protected_symlinks,
// protected_regular and protected_fifos have it whatever they are set to: a symbolic link
// is followed only when it is the saver's or the folder owner's, and an existing regular
// file or FIFO is written into only when it is the saver's or the folder owner's; anything
// else is refused before anything is made.  So another user can neither send a save where
// they choose nor own what it writes.
//
// The ways a target is saved: what the saved file keeps of the old one (mode, owner, group,
// other names, extended attributes), and what a failure, a kill (SIGKILL, a crash) and a
// power cut during the save leave.  Which way an existing file takes is decided before
// anything is compressed, so no image is compressed twice.  The table of the ways a target
// is saved in docs/saving.md sums up this list for users; a change here changes it too.
//  - an existing regular file, replaced: a new file takes the name.  Before a byte is
//    written it gets the old file's owner and group (POSIX: as far as we may give them;
//    otherwise the file is written in place, below), its extended attributes (POSIX: those
//    we may set; security and trusted ones an ordinary user may not set are left out, an
//    access control list never, it sends the file in place instead) and its mode; the
//    set-ID bits then go as a plain overwrite by the saver would leave them (the first
//    write clears them unless the saver has CAP_FSETID).  Windows keeps the archive,
//    hidden, system and not-indexed attributes, and the owner is the saver.  A failure and
//    a kill leave the old file as it was and nothing else (but the .kvtpng32-*.tmp file of
//    a file system that cannot make unnamed files, as above; on Windows, a kill in the
//    instant between the commit's clearing the temporary file's deletion mark and its
//    rename leaves that file, complete); a power cut, the old file or the new one.
//  - an existing regular file written in place: when a new file could not take its place:
//    it has other names, which a rename would leave with the old contents; its owner or
//    group is not ours to give (POSIX); it is another user's file in a sticky folder of a
//    group, the folder owner's in a sticky folder open to all, or a mount point (a
//    bind-mounted file), none of which a rename may replace (POSIX); or the folder takes
//    no new file (no right to create; a read-only file system beneath a writable file;
//    Windows: none that the saver may delete, as under an ACL that grants creating files
//    but not deleting them, which refuses a file opened for deleting at its creation).
//    It stays the same file and keeps everything (set-ID bits as the overwrite leaves
//    them).  The whole new contents are first written to a file of their own: unnamed
//    (POSIX; Windows: marked for deletion) beside the target, else in a folder that
//    survives a reboot (/var/tmp, never a tmpfs; Windows: the user's temporary folder).
//    Only then, under an exclusive lock on the target that waits for another's (an open
//    file description lock; Windows: LockFileEx), the old contents are copied to a named
//    copy, readable by the saver alone, synced with its name: ".NAME.kvtpng32-old" beside
//    the target (hidden on Windows), else in that folder as kvtpng32-UID-DEVICE-INODE.old
//    (Windows: kvtpng32-VOLUME-INDEX.old).  The new contents are written over the old,
//    cut to their length and synced, and then the copy is removed.  The saving thread
//    holds off SIGXFSZ, SIGINT, SIGTERM and SIGHUP meanwhile (POSIX), so that a
//    file-size limit fails the write with EFBIG (the SIGXFSZ it raised is then taken away)
//    and no stop signal ends the process half-way (they take effect afterwards).  A
//    failure writes the old contents back from the copy (POSIX: by cloning its extents
//    where the file system shares them, FICLONE, which needs no new room, else in the
//    kernel, else through a buffer), cuts the file to its old size, syncs it and removes
//    the copy; where even that fails, the copy stays (KeptCopyOf names it).
//    A kill or a power cut leaves the old file or the new one whole, or a partly written
//    file beside the named copy that holds every old byte.  A copy that an earlier save
//    left is removed by the next save in place when it holds what the target holds, and
//    refuses that save while it differs.  A file that we may write but not read cannot be
//    copied and is refused.  Costs a copy of the new contents and one of the old.
//  - a new file: made unnamed (POSIX; on Windows marked for deletion) and given its name
//    only when complete; a failure and a kill leave nothing, a power cut nothing or the new
//    file.  It gets the ordinary permissions (0666 less the umask) and the saver's owner
//    and group.
//  - a symbolic link: followed to the file it names (a dangling one to the file it would
//    name), within the rules of sticky folders above, which is saved as above; the link
//    stays a link.
//  - a device, a FIFO or a terminal (anything the name leads to that is not a regular file
//    or a folder): opened and written as it stands, never replaced or removed; what was
//    written before a failure or a kill stays written.  A FIFO's open waits for a reader.
//  - a name of one of the process's own descriptors (/dev/stdout, /dev/fd/N,
//    /proc/self/fd/N; POSIX only): written through a duplicate of the descriptor, at its
//    position, whatever it refers to (a pipe, a socket, a file, also a removed one); never
//    replaced, truncated or removed; what was written stays written.  A descriptor open
//    for reading only is refused.
//  - an append-only folder (chattr +a; Windows: one that takes new files but lets none be
//    renamed or removed, as chattr +a beneath Wine): a new file is made unnamed and linked
//    straight to its name, so a failure and a kill leave nothing (Windows: made under its
//    name, since no temporary file could ever take it, marked for deletion until complete
//    where the system takes the mark, and emptied on a failure; so a failure leaves an
//    empty file under the name, a kill or a power cut what was written); an existing file
//    there is refused before anything is created, since a replacement could not be renamed
//    over it, and so is a new file where unnamed files cannot be made (POSIX).  Where the
//    folder's flags cannot be read (POSIX), the commit fails instead and a named temporary
//    file is removed if the system allows it.  Windows has no such flag to read: every
//    file the save makes of its own is created under one probe name, .kvtpng32-probe.tmp,
//    and renamed through its handle to a fresh temporary name before a byte is written.
//    Such a folder refuses that rename and keeps the empty probe file alone (a save that
//    overlaps the very first one there finds the name taken and may leave an empty file
//    of its own); every later save there finds it, tries the same rename on it and is
//    refused without making anything.  An ACL that grants creating files but not
//    deleting them refuses a file opened for deleting at its creation already: such a
//    folder counts as one that takes no new file (above), and a new file there is made
//    under its name as here.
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
  // Nothing was created and nothing changed (Windows: but for the empty probe file that a
  // folder which lets nothing be renamed keeps, above): the folder does not exist, the
  // target exists but cannot be opened for writing, is a folder, the name is empty, too
  // long or unusable, the target is a file in an append-only folder (Windows: one that
  // lets nothing be renamed), a link, file or FIFO of another user in a sticky folder open
  // to all, no temporary file can be created for a reason other than the folder's refusal
  // of new files, or a file to be written in place cannot be read, has no place for its
  // new contents, or has a differing copy of an earlier save beside it.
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
// Without `keep`: gives the save up and closes the file, removing the temporary file (a
// file written in place is not touched before the commit; a device, FIFO or descriptor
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
