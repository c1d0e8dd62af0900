// The image data's inflate (image_inflate.h) on zlib, as libpng inflates it.
#include "image_inflate.h"

namespace kvt {
namespace {

bool Decline(ImageInflate* inflate, ReadDecline reason, const char* detail = nullptr) {
  inflate->decline = reason;
  inflate->detail = detail;
  return false;
}

voidpf AllocateForZlib(voidpf opaque, uInt items, uInt size) {
  const auto* inflate = static_cast<const ImageInflate*>(opaque);
  return inflate->memory.allocate(inflate->memory.opaque, uint64_t{items} * size);
}

void FreeForZlib(voidpf opaque, voidpf memory) {
  const auto* inflate = static_cast<const ImageInflate*>(opaque);
  inflate->memory.release(inflate->memory.opaque, memory);
}

bool HaveInput(ImageInflate* inflate, ChunkReader* chunks) {
  if (inflate->in_left > 0) return true;
  if (NextImageData(chunks, &inflate->in, &inflate->in_left)) return true;
  // The chunk reader's reason is the read's.
  return false;
}

// One call of zlib's inflate over the input at hand into `out`; false where zlib refuses
// the stream or its memory.
bool InflateSome(ImageInflate* inflate, uint8_t* out, size_t length, size_t* written) {
  z_stream& zlib = inflate->zlib;
  zlib.next_in = const_cast<Bytef*>(inflate->in);
  zlib.avail_in = static_cast<uInt>(inflate->in_left);
  zlib.next_out = out;
  zlib.avail_out = static_cast<uInt>(length);
  const int result = ::inflate(&zlib, Z_NO_FLUSH);
  *written = length - zlib.avail_out;
  inflate->in = zlib.next_in;
  inflate->in_left = zlib.avail_in;
  if (result == Z_STREAM_END) {
    inflate->ended = true;
    return true;
  }
  // With input and room for output zlib always moves on: Z_BUF_ERROR too is a refusal.
  if (result == Z_OK) return true;
  if (result == Z_MEM_ERROR) return Decline(inflate, ReadDecline::out_of_memory);
  if (result == Z_NEED_DICT) return Decline(inflate, ReadDecline::inflate, "preset dictionary");
  return Decline(inflate, ReadDecline::inflate, zlib.msg ? zlib.msg : "zlib refused the stream");
}

}  // namespace

bool StartImageInflate(ImageInflate* inflate, const InflateMemory& memory) {
  inflate->memory = memory;
  inflate->zlib.zalloc = AllocateForZlib;
  inflate->zlib.zfree = FreeForZlib;
  inflate->zlib.opaque = inflate;
  // Window bits 0: the window the stream's header declares, as libpng inflates it.
  if (inflateInit2(&inflate->zlib, 0) != Z_OK) return Decline(inflate, ReadDecline::out_of_memory);
  inflate->ready = true;
  return true;
}

bool WindowCoversImageData(ImageInflate* inflate, ChunkReader* chunks, uint64_t filtered_bytes) {
  if (!HaveInput(inflate, chunks)) return false;
  const unsigned window_bits = (inflate->in[0] >> 4) + 8u;
  if (window_bits >= 15 || filtered_bytes <= (uint64_t{1} << window_bits)) return true;
  return Decline(inflate, ReadDecline::small_window);
}

bool InflateImageData(ImageInflate* inflate, ChunkReader* chunks, uint8_t* out, size_t length) {
  while (length > 0) {
    if (inflate->ended) return Decline(inflate, ReadDecline::too_little_data);
    if (!HaveInput(inflate, chunks)) return false;
    // zlib counts in 32 bits.
    const size_t piece = length < (size_t{1} << 30) ? length : size_t{1} << 30;
    size_t written = 0;
    if (!InflateSome(inflate, out, piece, &written)) return false;
    out += written;
    length -= written;
  }
  return true;
}

bool EndImageStream(ImageInflate* inflate, ChunkReader* chunks) {
  while (!inflate->ended) {
    if (!HaveInput(inflate, chunks)) return false;
    uint8_t extra;
    size_t written = 0;
    if (!InflateSome(inflate, &extra, 1, &written)) return false;
    if (written > 0) return Decline(inflate, ReadDecline::too_much_data);
  }
  if (inflate->in_left != 0) return Decline(inflate, ReadDecline::data_after_stream);
  return EndImageData(chunks);
}

void EndImageInflate(ImageInflate* inflate) {
  if (inflate->ready) inflateEnd(&inflate->zlib);
  inflate->ready = false;
}

}  // namespace kvt
