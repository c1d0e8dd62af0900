// inflate.h: the module's own inflate (RFC 1951 deflate data, optionally in the RFC 1950
// zlib wrapper), made for speed and never looser than zlib.
//
// A stream is taken only where zlib takes it, and then with zlib's bytes: every way a
// stream can be wrong, and every way zlib's verdict on it could depend on how the stream
// was cut into calls, is declined with a named reason (InflateDecline), so that a caller
// can leave the stream to zlib's judgement.  The input arrives in pieces of any size and
// the output goes into buffers of any size, which the caller may change or reuse as soon
// as a call returns: the inflater keeps the 32 KiB of history it needs itself.  All its
// memory (the history and the decoding tables, about 44 KiB) comes from the caller's
// allocate and release functions, so an allocation sweep counts it.
//
// No libpng, no jumps, no exceptions: plain structs and free functions.
#ifndef KVTPNG32_PNG_INFLATE_H
#define KVTPNG32_PNG_INFLATE_H

#include <cstddef>
#include <cstdint>

namespace kvt {

// Why a stream was declined; the comment gives zlib's message for the same stream, or
// why zlib's verdict cannot be trusted to agree.
enum class InflateDecline : uint8_t {
  none,
  bad_header_check,                 // zlib wrapper: "incorrect header check" (FCHECK)
  bad_method,                       // zlib wrapper: "unknown compression method" (CM not 8)
  window_too_large,                 // zlib wrapper: "invalid window size" (CINFO above 7)
  preset_dictionary,                // zlib wrapper: FDICT set, zlib's Z_NEED_DICT "need dictionary"
  bad_block_type,                   // "invalid block type" (BTYPE 3)
  stored_length_mismatch,           // "invalid stored block lengths" (NLEN not LEN's complement)
  too_many_length_codes,            // "too many length or distance symbols" (HLIT above 29)
  too_many_distance_codes,          // "too many length or distance symbols" (HDIST above 29)
  code_length_code_oversubscribed,  // "invalid code lengths set"
  code_length_code_incomplete,      // "invalid code lengths set" (all zero: zlib then reads
                                    // every length as 0 and finds no end-of-block code)
  repeat_without_previous,          // "invalid bit length repeat" (code 16 first)
  repeat_past_end,                  // "invalid bit length repeat"
  missing_end_of_block,             // "invalid code -- missing end-of-block"
  literal_code_oversubscribed,      // "invalid literal/lengths set"
  literal_code_incomplete,          // "invalid literal/lengths set"
  distance_code_oversubscribed,     // "invalid distances set"
  distance_code_incomplete,         // "invalid distances set"
  unused_literal_codeword,          // "invalid literal/length code": the unused half of a
                                    // literal/length code of one codeword
  invalid_length_symbol,            // "invalid literal/length code" (symbol 286 or 287)
  unused_distance_codeword,         // "invalid distance code": the unused half of a
                                    // distance code of one codeword, or any distance in a
                                    // block without distance codes
  invalid_distance_symbol,          // "invalid distance code" (symbol 30 or 31)
  distance_too_far_back,            // "invalid distance too far back": before the first byte
  distance_beyond_window,           // zlib wrapper: beyond the window the header declares;
                                    // zlib takes or refuses it by where its calls' output
                                    // buffers begin
  bad_adler32,                      // zlib wrapper: "incorrect data check"
  data_after_end,                   // input offered after the stream's end
  out_of_memory,                    // the tables and history could not be allocated
};

// The reason's name, as written above ("none" for none).
const char* InflateDeclineName(InflateDecline reason);

enum class InflateStatus : uint8_t {
  output_full,  // `out` is full and the stream has more to write: call again with room
  need_input,   // every input byte was taken and the stream has not ended
  stream_end,   // the stream ended (zlib wrapper: the Adler-32 checked and right); the
                // input is consumed exactly to the byte after the stream
  stopped,      // stop_at_flush: just after a non-final empty stored block, the input
                // consumed exactly to the byte after it; calling again goes on
  declined,     // see InflateDeclineReason
};

struct InflateOptions {
  bool zlib_wrapper = true;    // RFC 1950 header and Adler-32 trailer; false: raw deflate
  bool stop_at_flush = false;  // return `stopped` after each non-final empty stored block
                               // (a sync flush's 00 00 FF FF)
  void* (*allocate)(void* opaque, size_t bytes) = nullptr;
  void (*release)(void* opaque, void* memory) = nullptr;
  void* opaque = nullptr;
};

// The inflater's state.  Its fields are the implementation's: set it up with
// InflateStart, read it through the functions below.
struct Inflater {
  InflateOptions options;
  uint8_t* memory;      // one block: the history, then the decoding tables
  uint8_t* window;      // the last 32 KiB written, a ring
  uint32_t* literals;   // literal/length decoding table (the code-length code's too)
  uint32_t* distances;  // distance decoding table
  uintptr_t bits;       // input bits not yet used, the next one lowest
  uint32_t bit_count;
  uint8_t mode;
  bool last_block;
  bool fixed_tables;  // the tables hold the fixed codes
  InflateDecline decline;
  uint32_t window_next;     // where the next byte goes in the ring
  uint32_t window_have;     // bytes of history in the ring
  uint32_t window_limit;    // the farthest distance allowed: the declared window
  uint32_t length;          // of the match or stored block in progress
  uint32_t distance;        // of the match in progress
  uint32_t extra;           // extra bits still to read; the literal waiting for room
  uint32_t check;           // Adler-32 so far, then the trailer as read
  uint16_t literal_count;   // HLIT + 257
  uint16_t distance_count;  // HDIST + 1
  uint16_t precode_count;   // HCLEN + 4
  uint16_t lengths_have;    // code lengths read so far
  uint8_t lengths[288 + 32];
  uint64_t total_in;
  uint64_t total_out;
};

// Sets up `inflater` for one stream; false when its memory could not be allocated (the
// reason is then out_of_memory, and InflateEnd is still safe).
bool InflateStart(Inflater* inflater, const InflateOptions& options);

// The bytes InflateStart asks its allocate for, in its one call: the same for every stream.
size_t InflaterMemoryBytes();

// Consumes input and writes output, advancing *in and *out and reducing *in_left and
// *out_left by the bytes consumed and written.  Bytes of the output room past those
// written may be overwritten with scratch data.  A declined stream stays declined;
// offering input after the stream's end declines it (data_after_end).
InflateStatus InflateSome(Inflater* inflater, const uint8_t** in, size_t* in_left, uint8_t** out,
                          size_t* out_left);

uint64_t InflateTotalOut(const Inflater* inflater);  // bytes written so far
uint64_t InflateTotalIn(const Inflater* inflater);   // bytes consumed so far
InflateDecline InflateDeclineReason(const Inflater* inflater);

// Frees the inflater's memory; safe after a failed start and twice.
void InflateEnd(Inflater* inflater);

}  // namespace kvt

#endif
