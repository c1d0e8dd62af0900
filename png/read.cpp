// PNGReadGraphicFile: a PNG file decoded straight into a new DIB block.
//
// The block's bit count and colour table are fixed from the header chunks; libpng is then
// asked for rows that already have the block's layout (alpha and tRNS composited over the
// background, 16-bit samples cut to their high byte, deep greys as g, g, g, colour as
// blue, green, red) and decodes them into the locked block through one row pointer per
// image row.  Only 2-bit pixels need a pass of our own: libpng has no 2-to-4-bit
// transformation, so they are widened in place once every pass has delivered its pixels.
//
// For the kinds of file it takes, the module's own path decodes the image data instead
// (image_read.h).  Where it declines, the read starts again from the file's first byte on
// libpng's path alone, which then gives the block or the outcome.
#include "frame.h"
#include "header_read.h"
#include "image_read.h"
#include "kvtpng32.h"
#include "row_layout.h"
#include "row_store.h"
#include "seams.h"

namespace kvt {
namespace {

struct ReadState {
  const char* path;
  PngFile file;
  HGLOBAL block;
  void* locked;  // the block's address while it is locked
  uint8_t** rows;
  PngHeader header;
  RowLayout layout;
  bool start_again;  // the module's path declined: the read runs again on libpng's alone
  bool libpng_only;
};

Outcome PrepareRead(void* state) {
  auto* read = static_cast<ReadState*>(state);
  return OpenPngFile(read->path, &read->file);
}

Outcome PrepareReadAgain(void* state) {
  auto* read = static_cast<ReadState*>(state);
  return RewindPngFile(read->path, &read->file);
}

// Alpha and tRNS transparency composited over the file's bKGD colour, or black, in the
// file's own sample values.  libpng drops a request with an unknown background gamma, and
// composites in linear light whenever a file or screen gamma is significant (a gAMA or
// sRGB chunk sets the file gamma), so both gammas are pinned to 1.0: no pixel is ever
// gamma corrected.  With a bKGD colour libpng is told that it is in the file's
// format ("need expand"); otherwise it would scale the stored 16-bit values up once more
// for a file that is stripped to 8 bits.  Black needs no such care.
void RequestBackground(png_structp png, const Compositing& compositing) {
  png_set_gamma_fixed(png, PNG_FP_1, PNG_FP_1);
  png_set_background_fixed(png, &compositing.background, PNG_BACKGROUND_GAMMA_SCREEN,
                           compositing.has_background ? 1 : 0, PNG_FP_1);
}

// Only an alpha channel, or a tRNS chunk in a greyscale or truecolour file, gives the
// compositing anything to do; indexed rows keep their indices whatever the palette says.
// libpng would otherwise still run its compositing and gamma steps over every row, to
// change nothing (docs/performance.md).  Without the
// request, no gamma is applied either: libpng corrects gamma only when asked to.
bool HasTransparency(png_structp png, png_infop info, const PngHeader& header) {
  if (header.color_type & PNG_COLOR_MASK_ALPHA) return true;
  return header.color_type != PNG_COLOR_TYPE_PALETTE &&
         png_get_valid(png, info, PNG_INFO_tRNS) != 0;
}

// What the file gives to composite, for the row layout.
Compositing CompositingOf(png_structp png, png_infop info, const PngHeader& header) {
  Compositing compositing{};
  compositing.on = HasTransparency(png, info, header);
  if (!compositing.on) return compositing;
  png_color_16p file_background = nullptr;
  if (png_get_bKGD(png, info, &file_background) && file_background) {
    compositing.has_background = true;
    compositing.background = *file_background;
  }
  png_color_16p key = nullptr;
  if (header.color_type != PNG_COLOR_TYPE_PALETTE &&
      png_get_tRNS(png, info, nullptr, nullptr, &key) && key) {
    compositing.has_key = true;
    compositing.key = *key;
  }
  return compositing;
}

// libpng's transformations for the row layout, every one before the row machinery starts:
// libpng refuses them afterwards and refuses a second start.
void RequestRowLayout(png_structp png, png_infop info, const RowLayout& layout) {
  if (layout.compositing.on) RequestBackground(png, layout.compositing);
  if (layout.cut_16) png_set_strip_16(png);
  if (layout.grey_to_rgb) png_set_gray_to_rgb(png);
  if (layout.bgr) png_set_bgr(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
}

Outcome DecodeRows(PngContext* context, ReadState* state) {
  png_structp png = context->png;
  const PngHeader& header = state->header;
  png_read_image(png, state->rows);
  // libpng writes a row's last byte only where it holds pixels (png_combine_row keeps the
  // destination's other bits, in every pass of an interlaced file), and the block is
  // zero-filled; the widened row stays within the stride, (width + 3) / 4 * 2 <=
  // (4 * width + 31) / 32 * 4.
  if (state->layout.widen_two) {
    for (uint32_t r = 0; r < header.height; ++r) {
      WidenTwoBitPixels(state->rows[r], state->rows[r], header.width);
    }
  }
  // With a png_info libpng handles the chunks after the image data as it does those
  // ahead of it, so an unknown critical chunk fails the read here too; without one it
  // would only check their CRCs.
  png_read_end(png, context->info);
  return NoError;
}

Outcome ReadBody(PngContext* context, void* opaque) {
  auto* state = static_cast<ReadState*>(opaque);
  if (!state->libpng_only) NoteReadDecline(ReadDecline::none, nullptr);
  const Outcome outcome = ReadPngHeader(context, &state->file, &state->header);
  if (outcome != NoError) return outcome;
  state->layout =
      RowLayoutOf(state->header, CompositingOf(context->png, context->info, state->header));
  RequestRowLayout(context->png, context->info, state->layout);

  state->block = CreatePngDib(state->header);
  if (!state->block) return MemoryError;
  state->locked = GlobalLock(state->block);
  if (!state->locked) return MemoryError;
  state->rows = CreateRowPointers(state->locked);
  if (!state->rows) return MemoryError;

  // The delivered row must fit the stored row; the transformations guarantee it, and
  // this keeps libpng from ever writing past a row if they did not.
  const PngHeader& header = state->header;
  const uint64_t stride = DibStride(AdjustDIBits(header.depth), header.width);
  if (png_get_rowbytes(context->png, context->info) > stride) return FormatError;
  if (!state->libpng_only && ImageReadTakes(header)) {
    const bool interlaced =
        png_get_interlace_type(context->png, context->info) != PNG_INTERLACE_NONE;
    if (ReadImageData(state->file.stream, header, interlaced, state->layout, state->rows)) {
      return NoError;
    }
    state->start_again = true;
    return FormatError;  // not recorded: the read runs again
  }
  return DecodeRows(context, state);
}

Outcome FinishRead(void* opaque, Outcome outcome) {
  auto* state = static_cast<ReadState*>(opaque);
  if (!state->start_again) ClosePngFile(&state->file);
  if (state->locked) GlobalUnlock(state->block);
  state->locked = nullptr;
  FreeRowPointers(state->rows);
  state->rows = nullptr;
  if (outcome != NoError && state->block) state->block = GlobalFree(state->block);
  return outcome;
}

constexpr PngOperation kRead{
    .pass = PngPass::read,
    .recovery_outcome = FormatError,
    .prepare = PrepareRead,
    .body = ReadBody,
    .finish = FinishRead,
};

// The same read on the stream already open, from its first byte, on libpng's path alone.
constexpr PngOperation kReadAgain{
    .pass = PngPass::read,
    .recovery_outcome = FormatError,
    .prepare = PrepareReadAgain,
    .body = ReadBody,
    .finish = FinishRead,
};

}  // namespace
}  // namespace kvt

extern "C" HGLOBAL WINAPI PNGReadGraphicFile(const char* file_name) {
  kvt::ReadState state{};
  state.path = file_name;
  kvt::RunPngOperation(kvt::kRead, &state);
  if (state.start_again) {
    state.start_again = false;
    state.libpng_only = true;
    kvt::RunPngOperation(kvt::kReadAgain, &state);
  }
  return state.block;
}
