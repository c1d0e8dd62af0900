// The image data's inflate (image_inflate.h) on the module's own engine (inflate.h).
#include "image_inflate.h"

namespace kvt {
namespace {

bool Decline(ImageInflate* inflate, ReadDecline reason, const char* detail = nullptr) {
  inflate->decline = reason;
  inflate->detail = detail;
  return false;
}

void* AllocateForEngine(void* opaque, size_t bytes) {
  const auto* inflate = static_cast<const ImageInflate*>(opaque);
  return inflate->memory.allocate(inflate->memory.opaque, bytes);
}

void FreeForEngine(void* opaque, void* memory) {
  const auto* inflate = static_cast<const ImageInflate*>(opaque);
  inflate->memory.release(inflate->memory.opaque, memory);
}

// Input at hand; where there is none left, the chunk reader's next piece (its reason is
// then the read's).
bool HaveInput(ImageInflate* inflate, ChunkReader* chunks) {
  return inflate->in_left > 0 || NextImageData(chunks, &inflate->in, &inflate->in_left);
}

// One call of the engine over the input at hand into `out`; false where it declines the
// stream or cannot have its memory.
bool InflateSome(ImageInflate* inflate, uint8_t* out, size_t length, size_t* written) {
  size_t out_left = length;
  const InflateStatus status =
      kvt::InflateSome(&inflate->inflater, &inflate->in, &inflate->in_left, &out, &out_left);
  *written = length - out_left;
  if (status == InflateStatus::stream_end) inflate->ended = true;
  if (status != InflateStatus::declined) return true;
  const InflateDecline reason = InflateDeclineReason(&inflate->inflater);
  if (reason == InflateDecline::out_of_memory) return Decline(inflate, ReadDecline::out_of_memory);
  return Decline(inflate, ReadDecline::inflate, InflateDeclineName(reason));
}

}  // namespace

bool StartImageInflate(ImageInflate* inflate, const InflateMemory& memory) {
  inflate->memory = memory;
  InflateOptions options;
  options.zlib_wrapper = true;
  options.allocate = AllocateForEngine;
  options.release = FreeForEngine;
  options.opaque = inflate;
  inflate->ready = true;  // InflateEnd is safe after a failed start
  return InflateStart(&inflate->inflater, options) || Decline(inflate, ReadDecline::out_of_memory);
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
    size_t written = 0;
    if (!InflateSome(inflate, out, length, &written)) return false;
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
  if (inflate->ready) InflateEnd(&inflate->inflater);
  inflate->ready = false;
}

}  // namespace kvt
