// chunk_rules.h: how libpng 1.6 takes each chunk with the module's settings, written down
// once for the header read (header_read.cpp), which makes the settings, and for the read's
// own path (chunk_reader.cpp), which must take the chunks after the image data as libpng
// would.
#ifndef KVTPNG32_PNG_CHUNK_RULES_H
#define KVTPNG32_PNG_CHUNK_RULES_H

#include <cstdint>

namespace kvt {

// Ancillary chunks that libpng would copy out of the file but the module never uses.
// libpng sizes the buffer for each of them from the chunk's declared length before it
// reads a byte of it, and fills the buffer with zeros: its length check is a mere warning
// on read, so a 44-byte file that declares a 2 GB tEXt chunk costs 2 GB of touched memory
// before the short read ends the call.  Decompressed zTXt and iTXt text is kept in the
// png_info until teardown, up to 1,000 chunks of 8 MB each by default, and an iCCP profile
// is inflated in full although the module does no colour management.  The header read has
// libpng handle them as unknown and never keep them (png_set_keep_unknown_chunks), so that
// they are skipped in small pieces, their CRCs checked, and no chunk of the file allocates
// or inflates anything in proportion to its claims.  Five bytes each: the name and its
// terminating zero, as png_set_keep_unknown_chunks takes them.
constexpr uint8_t kChunksNeverRead[] = "tEXt\0zTXt\0iTXt\0sPLT\0pCAL\0sCAL\0eXIf\0iCCP";
constexpr int kChunksNeverReadCount = sizeof kChunksNeverRead / 5;

// The largest buffer libpng may allocate for an ancillary chunk (png_set_chunk_malloc_max;
// default 8,000,000 bytes).  No chunk that libpng still reads needs more than a few bytes;
// the cap is a second guard should a chunk of the list above ever reach libpng's own
// handler.  A longer chunk meets libpng's length check, a warning on read.
constexpr uint32_t kLargestAncillaryChunk = 1u << 20;

// The longest chunk length a PNG file may declare; libpng refuses a longer one.
constexpr uint32_t kLargestChunkLength = 0x7FFFFFFF;

bool IsNeverRead(const uint8_t name[4]);

// What png_read_end does with a chunk after the image data, with the module's settings.
enum class ChunkAfterData : uint8_t {
  end,      // IEND: checked (empty, its CRC right) and the read ends
  idat,     // IDAT: a warning at most, its CRC checked as a critical chunk's
  skipped,  // unknown to libpng or never read, ancillary: skipped, its CRC and length
            // a warning at most; and tIME, whose handler warns at most
  handled,  // a chunk whose handler libpng runs (PLTE, tRNS, gAMA, ...): it may judge
  refused,  // IHDR or a critical chunk libpng does not know: an error
  invalid,  // a name of other than letters: an error
};

ChunkAfterData ClassifyChunkAfterData(const uint8_t name[4]);

}  // namespace kvt

#endif
