// deflate_streams.h: deflate streams (RFC 1951) written from a description, block by block
// and symbol by symbol, so that a test or a fuzz target can make any stream: well-formed
// ones of every block type and code shape, and each way a stream can be wrong.  A stream
// that zlib takes can also be read back into its description, changed and written again.
//
// Independent of the module: its own bit writer, canonical codes and decoder.
#ifndef KVTPNG32_TESTS_SUPPORT_DEFLATE_STREAMS_H
#define KVTPNG32_TESTS_SUPPORT_DEFLATE_STREAMS_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kvt::test {

// A symbol of the code-length code (0..18) and the value of its repeat bits.
struct CodeLengthToken {
  uint8_t symbol;
  uint8_t extra;
};

// One item of a block's body: a literal/length symbol (256 ends the block) with its extra
// bits and, for a length, the distance symbol and its extra bits.  A codeword no symbol
// has is written as raw bits instead (raw_*_bits > 0), the first bit of the codeword in
// the lowest bit of raw_*.
struct DeflateToken {
  uint16_t symbol = 0;
  uint16_t length_extra = 0;
  uint16_t distance_symbol = 0;
  uint16_t distance_extra = 0;
  uint8_t raw_symbol_bits = 0;
  uint8_t raw_distance_bits = 0;
  uint16_t raw_symbol = 0;
  uint16_t raw_distance = 0;
};

DeflateToken LiteralToken(uint8_t byte);
DeflateToken MatchToken(unsigned length, unsigned distance);  // 3..258, 1..32768
DeflateToken EndToken();
bool IsMatch(const DeflateToken& token);  // a length symbol, 257..285
unsigned MatchLength(const DeflateToken& token);
unsigned MatchDistance(const DeflateToken& token);

struct DeflateBlock {
  bool final = false;
  uint8_t type = 1;  // BTYPE: 0 stored, 1 fixed codes, 2 dynamic codes, 3 reserved
  // Stored: the bytes, and NLEN as written (-1: the complement of LEN, as it must be).
  std::vector<uint8_t> stored;
  int32_t stored_nlen = -1;
  // Dynamic: the code lengths of the literal/length code (HLIT + 257 of them, 257..288)
  // and of the distance code (HDIST + 1, 1..32); the code-length code's 19 lengths, by
  // symbol, and the sequence of its symbols that writes the lengths (both empty: made
  // from the lengths); HCLEN + 4 as written (0: as many as the lengths need).
  std::vector<uint8_t> literal_lengths;
  std::vector<uint8_t> distance_lengths;
  std::vector<uint8_t> precode_lengths;
  std::vector<CodeLengthToken> code_length_tokens;
  unsigned precode_count = 0;
  // Fixed and dynamic: the body, the end-of-block token last (where there is one).
  std::vector<DeflateToken> tokens;
};

struct DeflateStream {
  std::vector<DeflateBlock> blocks;
};

// The stream's bytes; the last byte's unused bits are zero.
std::vector<uint8_t> WriteDeflate(const DeflateStream& stream);

// The fixed codes' lengths: 288 literal/length, then 32 distance.
std::vector<uint8_t> FixedLengths();

// Reads a raw deflate stream back into its description, with the bytes it inflates to and
// the bytes it takes; false where it is not well-formed (it is then left half-read).
bool ParseDeflate(const uint8_t* bytes, size_t size, DeflateStream* stream,
                  std::vector<uint8_t>* data, size_t* consumed);

// The zlib wrapper around a raw stream: CMF with the window `window_bits` (8..15) declares,
// FLG with a right check, and the Adler-32 of `data`.
std::vector<uint8_t> ZlibWrap(const std::vector<uint8_t>& deflate, const std::vector<uint8_t>& data,
                              unsigned window_bits = 15);
uint32_t AdlerOf(const std::vector<uint8_t>& data);

// Random well-formed streams.  `RandomCompleteLengths` gives each symbol of `used` a code
// length (the others 0) making a complete code of at most `longest` bits, shaped at random
// (long codewords included); `used` needs two symbols at least.
using StreamRandom = std::mt19937;
std::vector<uint8_t> RandomCompleteLengths(StreamRandom& random, size_t count,
                                           const std::vector<uint16_t>& used, unsigned longest);
// Literals and matches that inflate to `data`, matches no farther back than `max_distance`.
std::vector<DeflateToken> TokensFor(const std::vector<uint8_t>& data, StreamRandom& random,
                                    unsigned max_distance);
// `tokens` (which inflate to `data`) cut into blocks of every type, with codes of every
// shape zlib takes: one-codeword and empty distance codes, a literal code of the
// end-of-block code alone for an empty block, empty stored blocks between.
DeflateStream RandomStream(const std::vector<uint8_t>& data,
                           const std::vector<DeflateToken>& tokens, StreamRandom& random);

// The ways a stream can be wrong, one per reason the module's inflate declines a stream.
enum class StreamFault : uint8_t {
  bad_header_check,
  bad_method,
  window_too_large,
  preset_dictionary,
  bad_block_type,
  stored_length_mismatch,
  too_many_length_codes,
  too_many_distance_codes,
  code_length_code_oversubscribed,
  code_length_code_incomplete,
  repeat_without_previous,
  repeat_past_end,
  missing_end_of_block,
  literal_code_oversubscribed,
  literal_code_incomplete,
  distance_code_oversubscribed,
  distance_code_incomplete,
  unused_literal_codeword,
  invalid_length_symbol,
  unused_distance_codeword,
  invalid_distance_symbol,
  distance_too_far_back,
  distance_beyond_window,
  bad_adler32,
  data_after_end,
};
constexpr unsigned kStreamFaultCount = 25;
const char* StreamFaultName(StreamFault fault);
// Whether the fault is in the zlib wrapper's fields (the stream is then always wrapped).
bool FaultNeedsWrapper(StreamFault fault);

// A whole stream with the fault: `data` deflated well up to a block where the fault is
// (chosen at random), wrapped where `zlib_wrapper` (always for a wrapper's fault).
struct FaultyStream {
  std::vector<uint8_t> bytes;
  bool zlib_wrapper;
};
FaultyStream MakeFaultyStream(StreamFault fault, const std::vector<uint8_t>& data,
                              bool zlib_wrapper, StreamRandom& random);

// Changes a well-formed stream's description at random: a code length, the code counts, a
// token, a block's type or end, the cut into blocks, a flush marker, a fault.
void MutateStream(DeflateStream* stream, const std::vector<uint8_t>& data, StreamRandom& random);

}  // namespace kvt::test

#endif
