// save_file.h: saving a file so that a failed save never costs the file it replaces.
//
// A save writes the new contents to a temporary file created exclusively in the target's
// folder and, once they are complete and on disk, renames it over the target.  Until the
// commit the target keeps every byte it had; an abandoned save removes the temporary file,
// so nothing is left behind.  Two kinds of target are written in place instead:
//  - a target that is not a regular file (a device, a FIFO): it is opened for writing as it
//    is, never replaced and never removed;
//  - a writable target in a folder that does not let us create a file: the target is
//    truncated and written directly, as a plain "wb" open would, and removed (where the
//    folder allows it) when the save is abandoned.
// A symbolic link is followed to the file it names, and that file is saved, so the link
// stays a link.  A replaced file keeps its permission bits; a new file gets the ordinary
// permissions (0666 less the umask).
//
// Names of any length the system accepts work: nothing is copied into a fixed buffer.
//
// Usage, in this order and nothing else:
//   OpenSaveFile -> write through SaveFileStream -> FlushSaveFile -> fclose(stream)
//     -> CommitSaveFile or AbandonSaveFile.
// The caller closes the stream itself, exactly once, before the commit or the abandon
// (a file cannot be renamed or removed portably while it is open).  Abandon may follow at
// any point after a successful open, whether or not anything was written or flushed.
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
  // but cannot be opened for writing, is a folder, the name is empty or unusable, or no
  // temporary file can be created for a reason other than the folder's permissions.
  cannot_create,
  // Memory for the save's own records ran out; nothing was created.
  out_of_memory,
};

// Starts a save of `path`.  On `opened`, *save holds the new save and its stream is open
// for writing at offset 0; otherwise *save is null and nothing was created or changed.
// The save's own records are allocated through the allocation seam.
SaveOpen OpenSaveFile(const char* path, SaveFile** save);

// The stream to write the new contents to.  Belongs to the save until the caller closes it.
FILE* SaveFileStream(const SaveFile* save);

// Pushes what was written through the stream's buffer to the file and, for a regular file,
// to the disk (fsync).  False when either fails: the contents cannot be trusted, and the
// save is to be abandoned.  Call it while the stream is still open.
bool FlushSaveFile(SaveFile* save);

// Makes the save final once its stream is closed: renames the temporary file over the
// target (nothing to do for a file written in place).  Frees `save` whatever happens.
// False when the rename fails; the temporary file is then removed and the target is as it
// was.
bool CommitSaveFile(SaveFile* save);

// Gives the save up once its stream is closed: removes the temporary file, or the file
// written in place when it is a regular file; a device or FIFO is never removed.  Frees
// `save`.  Failure to remove is not reported: there is nothing more to try.
void AbandonSaveFile(SaveFile* save);

}  // namespace kvt

#endif
