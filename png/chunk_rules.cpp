// libpng 1.6's chunk rules (chunk_rules.h), from png_read_end, png_read_chunk_header,
// png_handle_unknown and png_crc_finish: benign errors are warnings on read, and an
// ancillary chunk's wrong CRC is a warning.
#include "chunk_rules.h"

#include <cstring>

namespace kvt {
namespace {

bool NameIn(const uint8_t name[4], const char* names, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (std::memcmp(name, names + 4 * i, 4) == 0) return true;
  }
  return false;
}

// The chunks png_read_end hands to a handler of their own, less those the module has
// handled as unknown (kChunksNeverRead) and the ones with classes of their own below.
constexpr char kHandled[] = "PLTEbKGDcHRMgAMAhISToFFspHYssBITsRGBtRNS";

bool IsLetter(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool IsNeverRead(const uint8_t name[4]) {
  for (int i = 0; i < kChunksNeverReadCount; ++i) {
    if (std::memcmp(name, kChunksNeverRead + 5 * i, 4) == 0) return true;
  }
  return false;
}

ChunkAfterData ClassifyChunkAfterData(const uint8_t name[4]) {
  for (int i = 0; i < 4; ++i) {
    if (!IsLetter(name[i])) return ChunkAfterData::invalid;  // png_check_chunk_name
  }
  if (std::memcmp(name, "IEND", 4) == 0) return ChunkAfterData::end;
  if (std::memcmp(name, "IDAT", 4) == 0) return ChunkAfterData::idat;
  if (std::memcmp(name, "IHDR", 4) == 0) return ChunkAfterData::refused;
  // png_handle_tIME warns of a duplicate or a wrong length and ignores a wrong CRC or an
  // impossible time; png_set_tIME cannot fail.
  if (std::memcmp(name, "tIME", 4) == 0) return ChunkAfterData::skipped;
  if (IsNeverRead(name)) return ChunkAfterData::skipped;
  if (NameIn(name, kHandled, (sizeof kHandled - 1) / 4)) return ChunkAfterData::handled;
  // Unknown: png_handle_unknown skips it and refuses it only when it is critical (the
  // first letter upper case).
  return (name[0] & 0x20) != 0 ? ChunkAfterData::skipped : ChunkAfterData::refused;
}

}  // namespace kvt
