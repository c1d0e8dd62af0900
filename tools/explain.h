// explain.h: why a file failed, in the words a user needs, where the module's outcome code
// alone cannot say.
//
// The module's exports report a code and nothing else: no errno, no libpng message.  So
// the tool finds the reason itself, after the failure, by looking at the file again:
//  - for a file that cannot be opened or created, it repeats the step that failed, the
//    same way and without side effects (an open for reading as the module's, an open for
//    writing without truncation, a look at the folder), and gives the system's reason;
//  - for an output whose write failed, it looks at what the write could not get past: the
//    device, the pipe's reader, the room on the file system, the file size limit;
//  - for a PNG file that the module calls damaged, or that the information query turns
//    down as "Error allocating memory", it runs libpng itself and gives its first fault.
// A reason found this way describes the file as it is now; one that changed in between
// gets no reason at all rather than a wrong one ("" from these functions).
#ifndef KVTPNG32_TOOLS_EXPLAIN_H
#define KVTPNG32_TOOLS_EXPLAIN_H

#include <cstdint>
#include <functional>
#include <string>

namespace kvt::tool {

// Why `path` cannot be opened for reading as an input: the system's text
// ("No such file or directory", "Is a directory", "Permission denied"), "not a regular
// file" for a FIFO, device or socket, "the name is empty"; "" when it now opens.
std::string OpenFailureReason(const std::string& path);

// Why `path` cannot be created or replaced as an output: the system's text for the target
// or its folder, "the folder is append-only", "the name is empty"; "" when nothing wrong
// is seen.
std::string CreateFailureReason(const std::string& path);

// How much of a PNG file to check: the chunks ahead of the image data (what the
// information query reads), or everything up to IEND (what a read reads).
enum class PngScope { header, whole };

// The first fault libpng reports in the file ("IHDR: CRC error", "Not a PNG file", "the
// file ends early"; "empty file" for one without a byte); "" when libpng reads it without
// fault.
std::string PngFault(const std::string& path, PngScope scope);

// The descriptor that a name of one of the process's own open files stands for
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N), as the save recognises them; -1 for any other
// name.
int NamedDescriptor(const std::string& path);

// Why a write to `path` failed once the output was open: the system's reason where looking
// at the output again shows it without changing it.  For a device, a zero-length write
// gives the device's refusal (/dev/full: "No space left on device"); for a pipe, FIFO or
// socket, one that no reader holds any more is "Broken pipe"; for a file, a file system
// with too little room for the `bytes()` the output needs is "No space left on device",
// a size beyond the process's file size limit "File too large".  `bytes` is called only
// for a file (0: not known).  "" when nothing wrong is seen.
std::string WriteFailureReason(const std::string& path, const std::function<uint64_t()>& bytes);

// What the first bytes of a file say it is: one of the two formats the tool reads, one of
// the common formats it does not, or neither.
enum class FileKind { other, png, bmp, jpeg, gif, tiff, webp };
FileKind SniffFile(const std::string& path);

// The format's name as users know it ("JPEG", "WebP"); "" for FileKind::other.
const char* FileKindName(FileKind kind);

}  // namespace kvt::tool

#endif
