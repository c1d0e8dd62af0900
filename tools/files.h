// files.h: the files the kvtpng tool reads and writes itself: the BMP files it saves (a
// file header in front of a DIB block; bmp_read.h reads them) and the IHDR chunk of a PNG
// file.  Everything else goes through the module's exports.
//
// Failures come back as a message of the form "<outcome text>[: detail]", using the
// module's own outcome texts, for the caller to print after the file name.
#ifndef KVTPNG32_TOOLS_FILES_H
#define KVTPNG32_TOOLS_FILES_H

#include <cstdint>
#include <string>

#include "kvtpng32.h"

namespace kvt::tool {

// "<text of code>" or "<text of code>: detail".
std::string OutcomeMessage(uint16_t code, const std::string& detail = "");

// Saves a DIB block as a BMP file (the 14-byte file header, then the header, colour table
// and rows of the block), the way the module saves its PNG files: to a temporary file
// beside `path` that is renamed over it once complete and on disk, so that a failure
// leaves an existing file as it was.
std::string SaveBmp(const std::string& path, HGLOBAL block);

// After a failed save of `path` with `code`: where the copy of the file's old contents is
// kept, when a save written in place left one (it could not put them back, or an earlier
// save did not), as "; its old contents are kept in NAME"; else "".
std::string KeptCopyNote(const std::string& path, uint16_t code);

// The name by which the module and the tool write to standard output: the save writes a
// name of one of the process's descriptors through that descriptor, whatever it is (a
// pipe, a socket, a terminal, a file).
constexpr char kStandardOutput[] = "/proc/self/fd/1";

// Standard input, copied into a temporary file that has no name, so that it can be read
// as a file (the module and the BMP reader read only regular files, and seek in them).
// `path` names it for as long as the record lives.
struct KeptInput {
  KeptInput() = default;
  KeptInput(const KeptInput&) = delete;
  KeptInput& operator=(const KeptInput&) = delete;
  ~KeptInput();
  int fd = -1;
  std::string path;
};

// Reads standard input to its end into `kept`.  The temporary file goes to $TMPDIR, else
// /tmp.  Returns "" or why it failed.
std::string KeepStandardInput(KeptInput* kept);

// What a PNG file's IHDR chunk says.
struct IhdrChunk {
  uint32_t width;
  uint32_t height;
  uint8_t bit_depth;
  uint8_t color_type;
  bool interlaced;
};

// Reads the signature and the IHDR chunk.  False when the file does not start as a PNG
// file does.
bool ReadIhdrChunk(const std::string& path, IhdrChunk* header);

// The PNG name of a colour type ("greyscale", "truecolour", ...); "unknown" otherwise.
const char* PngColorTypeName(uint8_t color_type);

}  // namespace kvt::tool

#endif
