// The inflate: a state machine that takes any piece of input and any room for output
// (the careful path), and a fast loop for the body of a block while at least
// kInputMargin bytes of input and kOutputMargin bytes of room are left.
//
// Bits.  `bits` holds the input not yet used, the next bit lowest; the fast loop refills
// it a machine word at a time (libdeflate's branch-free refill: load a word, advance by
// the whole bytes that fit, count at least word size - 8 bits), and on leaving gives the
// whole bytes it holds back to the input, so that between calls the inflater keeps fewer
// bits than the item it waits for needs.  The careful path takes a byte only when the item
// it decodes needs it, as zlib does; the input is therefore consumed exactly to the end of
// the stream, and every call's state is zlib's.
//
// Tables.  One 32-bit entry decodes a symbol and says how many bits to drop, the extra
// bits included, so that a length or a distance takes one lookup and one shift; where two
// literals' codewords fit in the root bits together, one entry gives both.  The
// literal/length table has an 11-bit root and the distance table an 8-bit one; longer
// codes go through a second-level table that the root entry points to, sized as zlib's
// inftrees.c sizes them (so zlib's `enough` bounds hold: 2342 and 402 entries).  Entry of
// one or two literals:
//   bits 0-7    bits to drop: the codewords'
//   bits 8-23   the literals, the first in the low byte
//   bits 24-25  how many literals
//   bits 26-29  the first literal's codeword length (at this level)
//   bit 31      set
// Any other entry:
//   bits 0-7    bits to drop: the codeword at this level plus its extra bits (a pointer:
//               the root bits)
//   bits 8-11   the codeword's length at this level (a pointer: the second level's bits)
//   bit 12      a symbol the format reserves (literal/length 286, 287; distance 30, 31)
//   bit 13      end of block
//   bit 14      a pointer to a second-level table
//   bit 15      not a length or distance (with none of bits 12-14: a codeword that no
//               symbol has)
//   bits 16-30  the length or distance base, or the second level's start
//   bit 31      clear
//
// Verdicts.  zlib's rules (inflate.c, inftrees.c): a code-length code must be complete;
// a literal/length or distance code must be complete, except a single code of one bit
// (its other codeword is then refused when met), and a distance code may be empty (any
// distance is then refused when met).  Everything else zlib refuses is declined when it
// is met, with the same bits in hand that zlib needs to refuse it.
#include "inflate.h"

#include <cstring>

#include "adler32.h"
#include "cpu_features.h"

namespace kvt {
namespace {

using Bits = uintptr_t;
constexpr unsigned kWordBits = sizeof(Bits) * 8;
constexpr bool kWideWord = kWordBits == 64;

constexpr uint32_t kDropMask = 0xFF;
constexpr uint32_t kBadSymbol = 1u << 12;
constexpr uint32_t kEndOfBlock = 1u << 13;
constexpr uint32_t kSubtable = 1u << 14;
constexpr uint32_t kExceptional = 1u << 15;
constexpr uint32_t kLiteral = 1u << 31;

constexpr unsigned kLiteralRootBits = 11;
constexpr unsigned kDistanceRootBits = 8;
constexpr unsigned kPrecodeRootBits = 7;
constexpr size_t kLiteralTableEntries = 2342;  // zlib's `enough 288 11 15`
constexpr size_t kDistanceTableEntries = 402;  // `enough 32 8 15`
constexpr uint32_t kWindowBytes = 32768;
// The ring has 16 bytes more, which the fast loop's 16-byte copies may read.
constexpr size_t kWindowSlack = 16;
constexpr size_t kMemoryBytes =
    kWindowBytes + kWindowSlack + 4 * (kLiteralTableEntries + kDistanceTableEntries);

// The fast loop's margins: one round decodes at most six literals (writing two bytes at a
// time) or one match of at most 258 bytes (copied 16 bytes at a time), and refills at most
// three times.
constexpr size_t kInputMargin = 32;
constexpr size_t kOutputMargin = 6 + 258 + 48;

enum Mode : uint8_t {
  kHeader,
  kBlockHeader,
  kStoredLength,
  kStoredCopy,
  kTableHeader,
  kPrecodeLengths,
  kCodeLengths,
  kSymbols,
  kLengthBits,
  kDistance,
  kDistanceBits,
  kMatch,
  kLiteralWaiting,
  kTrailer,
  kEnd,
  kDeclined,
};

enum class CodeKind : uint8_t { precode, literals, distances };

// A step of the state machine returns this to go on, or the status the call returns.
constexpr auto kGoOn = static_cast<InflateStatus>(0xFF);

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kPrecodeOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

constexpr Bits Mask(unsigned bits) {
  return (Bits{1} << bits) - 1;
}

inline unsigned DropBits(uint32_t entry) {
  return entry & kDropMask;
}
inline unsigned LiteralCount(uint32_t entry) {
  return (entry >> 24) & 3;
}
inline unsigned FirstLiteralBits(uint32_t entry) {
  return (entry >> 26) & 0xF;
}
// The codeword's length of any entry; of a literal entry, the first literal's.
inline unsigned AnyCodeBits(uint32_t entry) {
  return entry & kLiteral ? FirstLiteralBits(entry) : (entry >> 8) & 0xF;
}
inline unsigned CodeBits(uint32_t entry) {
  return (entry >> 8) & 0xF;
}
inline uint32_t Value(uint32_t entry) {
  return (entry >> 16) & 0x7FFF;
}

// ---- tables ------------------------------------------------------------------------------

// What a symbol decodes to, before its codeword's length is put in: flags, value and, in
// the low byte, its count of extra bits.
uint32_t SymbolTemplate(CodeKind kind, unsigned symbol) {
  if (kind == CodeKind::precode) return uint32_t{symbol} << 16;
  if (kind == CodeKind::distances) {
    if (symbol >= 30) return kExceptional | kBadSymbol;
    return uint32_t{kDistanceBase[symbol]} << 16 | kDistanceExtra[symbol];
  }
  if (symbol < 256) return kLiteral | uint32_t{symbol} << 8;
  if (symbol == 256) return kExceptional | kEndOfBlock;
  if (symbol >= 286) return kExceptional | kBadSymbol;
  return uint32_t{kLengthBase[symbol - 257]} << 16 | kLengthExtra[symbol - 257];
}

uint32_t MakeEntry(uint32_t symbol_template, unsigned code_bits) {
  if (symbol_template & kLiteral) return symbol_template | 1u << 24 | code_bits << 26 | code_bits;
  const uint32_t extra = symbol_template & kDropMask;
  return (symbol_template & ~kDropMask) | code_bits << 8 | (code_bits + extra);
}

InflateDecline Oversubscribed(CodeKind kind) {
  if (kind == CodeKind::precode) return InflateDecline::code_length_code_oversubscribed;
  if (kind == CodeKind::literals) return InflateDecline::literal_code_oversubscribed;
  return InflateDecline::distance_code_oversubscribed;
}

InflateDecline Incomplete(CodeKind kind) {
  if (kind == CodeKind::precode) return InflateDecline::code_length_code_incomplete;
  if (kind == CodeKind::literals) return InflateDecline::literal_code_incomplete;
  return InflateDecline::distance_code_incomplete;
}

// A literal's codeword short enough to share a root entry with another's.
struct ShortLiteral {
  uint16_t reversed;  // the codeword, its first bit lowest
  uint8_t bits;
  uint8_t symbol;
};

// Where a literal's codeword leaves room in the root bits for the next literal's whole
// codeword, the entry gives both: the entries whose low bits are the first codeword and
// whose next bits are the second, for every two of `literals` (in canonical order, so by
// length) that fit together.  Each such entry is written once, whatever the code.
void PairLiterals(uint32_t* table, unsigned root, const ShortLiteral* literals, unsigned count) {
  for (unsigned a = 0; a < count; ++a) {
    const ShortLiteral& first = literals[a];
    for (unsigned b = 0; b < count && first.bits + literals[b].bits <= root; ++b) {
      const ShortLiteral& second = literals[b];
      const unsigned bits = first.bits + second.bits;
      const uint32_t entry = kLiteral | uint32_t{first.bits} << 26 | 2u << 24 |
                             uint32_t{second.symbol} << 16 | uint32_t{first.symbol} << 8 | bits;
      const size_t start = first.reversed | size_t{second.reversed} << first.bits;
      for (size_t at = start; at < size_t{1} << root; at += size_t{1} << bits) table[at] = entry;
    }
  }
}

// Fills `table` (2^root entries, then second-level tables up to `capacity` entries in all)
// for the code of `count` symbols with the code lengths `lengths`, or says why zlib
// refuses the code.
InflateDecline BuildTable(uint32_t* table, size_t capacity, unsigned root, const uint8_t* lengths,
                          unsigned count, CodeKind kind) {
  uint16_t per_length[16] = {};
  for (unsigned s = 0; s < count; ++s) ++per_length[lengths[s]];
  unsigned longest = 15;
  while (longest > 0 && per_length[longest] == 0) --longest;
  const size_t root_entries = size_t{1} << root;
  // A codeword that no symbol has: one bit, as zlib takes that bit before refusing it.
  const uint32_t unused = kExceptional | 1u << 8 | 1u;
  if (longest == 0) {
    // No codes at all: zlib accepts it for distances (a block of literals), and the
    // code-length code it then decodes finds no end-of-block code.
    if (kind != CodeKind::distances) return Incomplete(kind);
    for (size_t i = 0; i < root_entries; ++i) table[i] = unused;
    return InflateDecline::none;
  }
  int left = 1;
  for (unsigned bits = 1; bits <= 15; ++bits) {
    left = 2 * left - per_length[bits];
    if (left < 0) return Oversubscribed(kind);
  }
  if (left > 0) {
    // Incomplete: zlib takes only one code of one bit, and not for the code-length code.
    if (kind == CodeKind::precode || longest != 1) return Incomplete(kind);
    for (size_t i = 0; i < root_entries; ++i) table[i] = unused;
  }

  // The symbols in canonical order: by code length, then by symbol.
  uint16_t offsets[16];
  offsets[1] = 0;
  for (unsigned bits = 1; bits < 15; ++bits) offsets[bits + 1] = offsets[bits] + per_length[bits];
  const unsigned codes = offsets[15] + per_length[15];
  uint16_t sorted[288];
  for (unsigned s = 0; s < count; ++s) {
    if (lengths[s] != 0) sorted[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
  }

  // `reversed` is the next codeword with its bits reversed, as the table indexes it: the
  // first bit of the stream lowest.  Adding one to a codeword is adding one from the top
  // of the reversed form; a longer codeword keeps the same reversed value.
  uint32_t reversed = 0;
  size_t next_free = root_entries;
  uint32_t subtable_prefix = UINT32_MAX;
  size_t subtable_start = 0;
  unsigned subtable_bits = 0;
  uint16_t remaining[16];
  std::memcpy(remaining, per_length, sizeof remaining);
  // The literals whose codewords leave room for the shortest codeword after them.
  unsigned shortest = 1;
  while (per_length[shortest] == 0) ++shortest;
  ShortLiteral short_literals[256];
  unsigned short_count = 0;
  unsigned bits = 1;
  for (unsigned i = 0; i < codes; ++i) {
    const unsigned symbol = sorted[i];
    while (lengths[symbol] != bits) ++bits;
    const uint32_t symbol_template = SymbolTemplate(kind, symbol);
    if (bits <= root) {
      const uint32_t entry = MakeEntry(symbol_template, bits);
      for (size_t at = reversed; at < root_entries; at += size_t{1} << bits) table[at] = entry;
      if (kind == CodeKind::literals && symbol < 256 && bits + shortest <= root) {
        short_literals[short_count++] =
            ShortLiteral{static_cast<uint16_t>(reversed), static_cast<uint8_t>(bits),
                         static_cast<uint8_t>(symbol)};
      }
    } else {
      const uint32_t prefix = reversed & static_cast<uint32_t>(root_entries - 1);
      if (prefix != subtable_prefix) {
        // A new second-level table, as large as the codes of this prefix need (zlib's
        // rule): grow it while the longer codes still to come do not fill it.
        subtable_bits = bits - root;
        int room = 1 << subtable_bits;
        while (subtable_bits + root < longest) {
          room -= remaining[subtable_bits + root];
          if (room <= 0) break;
          ++subtable_bits;
          room <<= 1;
        }
        subtable_start = next_free;
        next_free += size_t{1} << subtable_bits;
        // Never for the codes zlib takes; the bound is theirs.
        if (next_free > capacity) return Incomplete(kind);
        subtable_prefix = prefix;
        table[prefix] = kExceptional | kSubtable | static_cast<uint32_t>(subtable_start) << 16 |
                        subtable_bits << 8 | root;
      }
      const uint32_t entry = MakeEntry(symbol_template, bits - root);
      const size_t end = size_t{1} << subtable_bits;
      for (size_t at = reversed >> root; at < end; at += size_t{1} << (bits - root)) {
        table[subtable_start + at] = entry;
      }
    }
    --remaining[bits];
    // The next codeword, reversed.
    uint32_t step = 1u << (bits - 1);
    while (reversed & step) step >>= 1;
    reversed = step ? (reversed & (step - 1)) + step : 0;
  }
  if (kind == CodeKind::literals) PairLiterals(table, root, short_literals, short_count);
  return InflateDecline::none;
}

void BuildFixedTables(Inflater* f) {
  uint8_t lengths[288 + 32];
  std::memset(lengths, 8, 144);
  std::memset(lengths + 144, 9, 112);
  std::memset(lengths + 256, 7, 24);
  std::memset(lengths + 280, 8, 8);
  std::memset(lengths + 288, 5, 32);
  BuildTable(f->literals, kLiteralTableEntries, kLiteralRootBits, lengths, 288, CodeKind::literals);
  BuildTable(f->distances, kDistanceTableEntries, kDistanceRootBits, lengths + 288, 32,
             CodeKind::distances);
  f->fixed_tables = true;
}

// ---- one call ----------------------------------------------------------------------------

// The call's pointers and the bits in hand, kept in locals while the call runs.
struct Call {
  const uint8_t* in;
  const uint8_t* in_end;
  const uint8_t* in_start;
  uint8_t* out;
  uint8_t* out_end;
  uint8_t* out_start;
  uint8_t* adler_from;  // the output from here on is not yet in the Adler-32
  Bits bits;
  uint32_t bit_count;
};

inline Bits LoadWord(const uint8_t* p) {
  Bits word;
  std::memcpy(&word, p, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = kWideWord ? static_cast<Bits>(__builtin_bswap64(word))
                   : static_cast<Bits>(__builtin_bswap32(static_cast<uint32_t>(word)));
#endif
  return word;
}

inline void Drop(Call& c, unsigned count) {
  c.bits >>= count;
  c.bit_count -= count;
}

// One more byte of input into the bits; false when the input is used up.
inline bool PullByte(Call& c) {
  if (c.in == c.in_end) return false;
  c.bits |= Bits{*c.in++} << c.bit_count;
  c.bit_count += 8;
  return true;
}

inline bool Need(Call& c, unsigned count) {
  while (c.bit_count < count) {
    if (!PullByte(c)) return false;
  }
  return true;
}

// Gives the whole bytes in hand back to the input, as far as they came from this call's.
void GiveBackBytes(Call& c) {
  size_t bytes = c.bit_count >> 3;
  const size_t taken = static_cast<size_t>(c.in - c.in_start);
  if (bytes > taken) bytes = taken;
  c.in -= bytes;
  c.bit_count -= static_cast<uint32_t>(bytes * 8);
  c.bits &= Mask(c.bit_count);
}

InflateStatus Decline(Inflater* f, InflateDecline reason) {
  f->decline = reason;
  f->mode = kDeclined;
  return InflateStatus::declined;
}

// The distance is allowed: within the data so far and the declared window.
InflateDecline CheckDistance(const Inflater* f, const Call& c, uint32_t distance) {
  const uint64_t produced = static_cast<uint64_t>(c.out - c.out_start);
  if (distance > produced + f->window_have) return InflateDecline::distance_too_far_back;
  if (distance > f->window_limit) return InflateDecline::distance_beyond_window;
  return InflateDecline::none;
}

// Copies up to `length` bytes of a checked match (fewer where the room ends) from the
// history and this call's output; returns the bytes copied.
uint32_t CopyMatchCarefully(const Inflater* f, Call& c, uint32_t length, uint32_t distance) {
  const size_t room = static_cast<size_t>(c.out_end - c.out);
  const uint32_t count = length < room ? length : static_cast<uint32_t>(room);
  uint32_t copied = 0;
  const size_t produced = static_cast<size_t>(c.out - c.out_start);
  if (distance > produced) {
    // From the ring: the bytes `back` before this call's output, up to where it begins.
    const uint32_t back = distance - static_cast<uint32_t>(produced);
    copied = back < count ? back : count;
    const uint32_t start = (f->window_next - back) & (kWindowBytes - 1);
    const uint32_t first = copied < kWindowBytes - start ? copied : kWindowBytes - start;
    std::memcpy(c.out, f->window + start, first);
    std::memcpy(c.out + first, f->window, copied - first);
    c.out += copied;
  }
  // From this call's output: whole where the source ends before the copy begins.
  const uint8_t* from = c.out - distance;
  if (distance >= count - copied) {
    std::memcpy(c.out, from, count - copied);
    c.out += count - copied;
  } else {
    for (; copied < count; ++copied) *c.out++ = *from++;
  }
  return count;
}

// ---- the fast loop -----------------------------------------------------------------------

inline void Copy8(uint8_t* to, const uint8_t* from) {
  std::memcpy(to, from, 8);
}
inline void Copy16(uint8_t* to, const uint8_t* from) {
  std::memcpy(to, from, 16);
}

// Copies a match within this call's output, with room for 16 bytes past its end: whole
// chunks, the last one running past the end.  A distance under 8 repeats a pattern: its
// first bytes are copied one by one until a multiple of the distance of at least 8 bytes
// stands before the next chunk, which is then copied from there.
inline void CopyMatchFast(uint8_t* out, uint32_t length, uint32_t distance) {
  const uint8_t* from = out - distance;
  uint8_t* const end = out + length;
  if (distance >= 16) {
    // Most matches are short: 32 bytes without a test first.
    Copy16(out, from);
    Copy16(out + 16, from + 16);
    out += 32;
    from += 32;
    while (out < end) {
      Copy16(out, from);
      out += 16;
      from += 16;
    }
  } else if (distance == 1) {
    uint8_t run[16];
    std::memset(run, *from, 16);
    do {
      std::memcpy(out, run, 16);
      out += 16;
    } while (out < end);
  } else if (distance >= 8) {
    do {
      Copy8(out, from);
      out += 8;
      from += 8;
    } while (out < end);
  } else {
    static constexpr uint8_t kStride[8] = {0, 0, 8, 9, 8, 10, 12, 14};
    const unsigned stride = kStride[distance];
    for (unsigned i = 0; i < stride - distance; ++i) out[i] = from[i];
    out += stride - distance;
    while (out < end) {
      Copy8(out, out - stride);
      out += 8;
    }
  }
}

// The fast loop's bits, in locals that only these change: refilled a word at a time,
// with at least a word less a byte in hand after.
inline void Refill(Bits& bits, uint32_t& bit_count, const uint8_t*& in) {
  bits |= LoadWord(in) << bit_count;
  in += (kWordBits - 1 - bit_count) >> 3;
  bit_count |= kWordBits - 8;
}

inline void DropFast(Bits& bits, uint32_t& bit_count, unsigned count) {
  bits >>= count;
  bit_count -= count;
}

// One or two literals: two bytes written, the count kept.
inline void PutLiterals(uint32_t entry, Bits& bits, uint32_t& bit_count, uint8_t*& out) {
  DropFast(bits, bit_count, DropBits(entry));
  uint16_t pair = static_cast<uint16_t>(entry >> 8);  // the first literal in the low byte
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  pair = static_cast<uint16_t>(pair >> 8 | pair << 8);
#endif
  std::memcpy(out, &pair, 2);
  out += LiteralCount(entry);
}

// The extra bits of a length or distance entry, after its codeword.
inline uint32_t ExtraBits(uint32_t entry, Bits bits) {
  return static_cast<uint32_t>((bits & Mask(DropBits(entry))) >> CodeBits(entry));
}

// A checked match that begins in the history, with room for 16 bytes past its end, where
// its bytes in the ring do not wrap around it: whole chunks from the ring, then the rest
// from this call's output.  False where they wrap.
inline bool CopyFromHistoryFast(const Inflater* f, uint8_t* out, uint32_t produced, uint32_t length,
                                uint32_t distance) {
  const uint32_t back = distance - produced;
  const uint32_t from_ring = back < length ? back : length;
  const uint32_t start = (f->window_next - back) & (kWindowBytes - 1);
  if (start + from_ring > kWindowBytes) return false;
  const uint8_t* from = f->window + start;
  for (uint32_t done = 0; done < from_ring; done += 16) Copy16(out + done, from + done);
  if (from_ring < length) CopyMatchFast(out + from_ring, length - from_ring, distance);
  return true;
}

// The body of a block while the margins last.  Leaves with the mode set for what comes
// next (kSymbols where the margins ran out) and the whole bytes given back; false where the
// stream is declined.  kSmallWindow: the header declares a window under 32 KiB, which
// every distance is checked against too.
template <bool kSmallWindow>
bool FastSymbols(Inflater* f, Call& c, InflateDecline* reason) {
  const uint32_t* const literals = f->literals;
  const uint32_t* const distances = f->distances;
  const uint8_t* in = c.in;
  uint8_t* out = c.out;
  Bits bits = c.bits;
  uint32_t bit_count = c.bit_count;
  const uint8_t* const in_limit = c.in_end - kInputMargin;
  uint8_t* const out_limit = c.out_end - kOutputMargin;
  uint8_t* const out_start = c.out_start;
  const uint32_t window_limit = f->window_limit;
  bool declined = false;
  while (in <= in_limit && out <= out_limit) {
    Refill(bits, bit_count, in);
    uint32_t entry = literals[bits & Mask(kLiteralRootBits)];
    if (entry & kLiteral) {
      PutLiterals(entry, bits, bit_count, out);
      if constexpr (!kWideWord) {
        continue;
      } else {
        // 56 bits in hand take two more lookups of up to 15 bits before a refill.
        entry = literals[bits & Mask(kLiteralRootBits)];
        if (entry & kLiteral) {
          PutLiterals(entry, bits, bit_count, out);
          entry = literals[bits & Mask(kLiteralRootBits)];
          if (entry & kLiteral) {
            PutLiterals(entry, bits, bit_count, out);
            continue;
          }
        }
        Refill(bits, bit_count, in);
      }
    }
    if (entry & kExceptional) {
      if (entry & kSubtable) {
        DropFast(bits, bit_count, DropBits(entry));
        entry = literals[Value(entry) + (bits & Mask(CodeBits(entry)))];
        if (entry & kLiteral) {
          PutLiterals(entry, bits, bit_count, out);
          continue;
        }
      }
      if (entry & kExceptional) {
        if (entry & kEndOfBlock) {
          DropFast(bits, bit_count, DropBits(entry));
          f->mode = kBlockHeader;
          break;
        }
        *reason = entry & kBadSymbol ? InflateDecline::invalid_length_symbol
                                     : InflateDecline::unused_literal_codeword;
        declined = true;
        break;
      }
    }
    const uint32_t length = Value(entry) + ExtraBits(entry, bits);
    DropFast(bits, bit_count, DropBits(entry));
    if constexpr (!kWideWord) Refill(bits, bit_count, in);
    entry = distances[bits & Mask(kDistanceRootBits)];
    if (entry & kExceptional) {
      if (entry & kSubtable) {
        DropFast(bits, bit_count, DropBits(entry));
        entry = distances[Value(entry) + (bits & Mask(CodeBits(entry)))];
      }
      if (entry & kExceptional) {
        *reason = entry & kBadSymbol ? InflateDecline::invalid_distance_symbol
                                     : InflateDecline::unused_distance_codeword;
        declined = true;
        break;
      }
    }
    uint32_t distance;
    if constexpr (kWideWord) {
      distance = Value(entry) + ExtraBits(entry, bits);
      DropFast(bits, bit_count, DropBits(entry));
    } else {
      // 24 bits in hand may not hold a 15-bit codeword and its 13 extra bits.
      const unsigned code_bits = CodeBits(entry);
      const unsigned extra_bits = DropBits(entry) - code_bits;
      DropFast(bits, bit_count, code_bits);
      if (bit_count < extra_bits) Refill(bits, bit_count, in);
      distance = Value(entry) + static_cast<uint32_t>(bits & Mask(extra_bits));
      DropFast(bits, bit_count, extra_bits);
    }
    if (distance > static_cast<size_t>(out - out_start) ||
        (kSmallWindow && distance > window_limit)) {
      c.out = out;
      *reason = CheckDistance(f, c, distance);
      if (*reason != InflateDecline::none) {
        declined = true;
        break;
      }
      if (CopyFromHistoryFast(f, out, static_cast<uint32_t>(out - out_start), length, distance)) {
        out += length;
      } else {
        CopyMatchCarefully(f, c, length, distance);
        out = c.out;
      }
      continue;
    }
    CopyMatchFast(out, length, distance);
    out += length;
  }
  c.in = in;
  c.out = out;
  c.bits = bits;
  c.bit_count = bit_count;
  GiveBackBytes(c);
  return !declined;
}

// ---- the careful path --------------------------------------------------------------------

// Decodes a codeword from `table` with the bits in hand, taking bytes only while the
// codeword is not yet complete; its bits are dropped, its extra bits not (of two
// literals, the first only).  False when the
// input ran out first.
bool DecodeCarefully(Call& c, const uint32_t* table, unsigned root, uint32_t* decoded) {
  for (;;) {
    const uint32_t entry = table[c.bits & Mask(root)];
    if ((entry & (kLiteral | kSubtable)) == kSubtable) {
      if (c.bit_count >= root) {
        const uint32_t second = table[Value(entry) + ((c.bits >> root) & Mask(CodeBits(entry)))];
        if (root + AnyCodeBits(second) <= c.bit_count) {
          Drop(c, root + AnyCodeBits(second));
          *decoded = second;
          return true;
        }
      }
    } else if (AnyCodeBits(entry) <= c.bit_count) {
      Drop(c, AnyCodeBits(entry));
      *decoded = entry;
      return true;
    }
    if (!PullByte(c)) return false;
  }
}

void AlignToByte(Call& c) {
  Drop(c, c.bit_count & 7);
}

InflateStatus ReadZlibHeader(Inflater* f, Call& c) {
  if (!Need(c, 16)) return InflateStatus::need_input;
  const unsigned cmf = c.bits & 0xFF;
  const unsigned flg = (c.bits >> 8) & 0xFF;
  if ((cmf << 8 | flg) % 31 != 0) return Decline(f, InflateDecline::bad_header_check);
  if ((cmf & 0xF) != 8) return Decline(f, InflateDecline::bad_method);
  if ((cmf >> 4) > 7) return Decline(f, InflateDecline::window_too_large);
  if (flg & 0x20) return Decline(f, InflateDecline::preset_dictionary);
  f->window_limit = 1u << ((cmf >> 4) + 8);
  Drop(c, 16);
  f->mode = kBlockHeader;
  return kGoOn;
}

InflateStatus ReadBlockHeader(Inflater* f, Call& c) {
  if (!Need(c, 3)) return InflateStatus::need_input;
  f->last_block = c.bits & 1;
  const unsigned type = (c.bits >> 1) & 3;
  Drop(c, 3);
  switch (type) {
    case 0:
      AlignToByte(c);
      f->length = 0;
      f->extra = 0;
      f->mode = kStoredLength;
      return kGoOn;
    case 1:
      if (!f->fixed_tables) BuildFixedTables(f);
      f->mode = kSymbols;
      return kGoOn;
    case 2:
      f->mode = kTableHeader;
      return kGoOn;
    default:
      return Decline(f, InflateDecline::bad_block_type);
  }
}

// After a block's last byte: the next block, the trailer, or the end of a raw stream.
InflateStatus EndBlock(Inflater* f, Call& c) {
  if (!f->last_block) {
    f->mode = kBlockHeader;
    return kGoOn;
  }
  AlignToByte(c);
  f->length = 0;
  f->extra = 0;
  f->mode = f->options.zlib_wrapper ? kTrailer : kEnd;
  return f->options.zlib_wrapper ? kGoOn : InflateStatus::stream_end;
}

// LEN and NLEN, a byte at a time: `extra` counts the bytes read into `length`.
InflateStatus ReadStoredLength(Inflater* f, Call& c) {
  while (f->extra < 4) {
    if (!Need(c, 8)) return InflateStatus::need_input;
    f->length |= static_cast<uint32_t>(c.bits & 0xFF) << (8 * f->extra);
    Drop(c, 8);
    ++f->extra;
  }
  if ((f->length & 0xFFFF) != (~f->length >> 16)) {
    return Decline(f, InflateDecline::stored_length_mismatch);
  }
  f->length &= 0xFFFF;
  f->mode = kStoredCopy;
  if (f->length == 0 && !f->last_block && f->options.stop_at_flush) {
    f->mode = kBlockHeader;
    return InflateStatus::stopped;
  }
  return kGoOn;
}

InflateStatus CopyStored(Inflater* f, Call& c) {
  // Whole bytes in hand first (none, but where they could not be given back).
  while (f->length > 0 && c.bit_count >= 8 && c.out < c.out_end) {
    *c.out++ = static_cast<uint8_t>(c.bits);
    Drop(c, 8);
    --f->length;
  }
  size_t count = f->length;
  const size_t input = static_cast<size_t>(c.in_end - c.in);
  const size_t room = static_cast<size_t>(c.out_end - c.out);
  if (count > input) count = input;
  if (count > room) count = room;
  if (count > 0) std::memcpy(c.out, c.in, count);
  c.in += count;
  c.out += count;
  f->length -= static_cast<uint32_t>(count);
  if (f->length == 0) return EndBlock(f, c);
  return c.out == c.out_end ? InflateStatus::output_full : InflateStatus::need_input;
}

InflateStatus ReadTableHeader(Inflater* f, Call& c) {
  if (!Need(c, 14)) return InflateStatus::need_input;
  f->literal_count = static_cast<uint16_t>((c.bits & 0x1F) + 257);
  f->distance_count = static_cast<uint16_t>(((c.bits >> 5) & 0x1F) + 1);
  f->precode_count = static_cast<uint16_t>(((c.bits >> 10) & 0xF) + 4);
  Drop(c, 14);
  if (f->literal_count > 286) return Decline(f, InflateDecline::too_many_length_codes);
  if (f->distance_count > 30) return Decline(f, InflateDecline::too_many_distance_codes);
  f->lengths_have = 0;
  f->mode = kPrecodeLengths;
  return kGoOn;
}

InflateStatus ReadPrecodeLengths(Inflater* f, Call& c) {
  while (f->lengths_have < f->precode_count) {
    if (!Need(c, 3)) return InflateStatus::need_input;
    f->lengths[kPrecodeOrder[f->lengths_have++]] = static_cast<uint8_t>(c.bits & 7);
    Drop(c, 3);
  }
  while (f->lengths_have < 19) f->lengths[kPrecodeOrder[f->lengths_have++]] = 0;
  // The code-length code's table lives where the literal/length table will.
  f->fixed_tables = false;
  const InflateDecline built = BuildTable(f->literals, kLiteralTableEntries, kPrecodeRootBits,
                                          f->lengths, 19, CodeKind::precode);
  if (built != InflateDecline::none) return Decline(f, built);
  f->lengths_have = 0;
  f->mode = kCodeLengths;
  return kGoOn;
}

InflateStatus ReadCodeLengths(Inflater* f, Call& c) {
  const unsigned total = f->literal_count + f->distance_count;
  while (f->lengths_have < total) {
    // The codeword and its repeat count are taken together, as zlib takes them.
    uint32_t entry;
    unsigned symbol, repeat_bits;
    for (;;) {
      entry = f->literals[c.bits & Mask(kPrecodeRootBits)];
      symbol = Value(entry);
      repeat_bits = symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0;
      if (CodeBits(entry) + repeat_bits <= c.bit_count) break;
      if (!PullByte(c)) return InflateStatus::need_input;
    }
    Drop(c, CodeBits(entry));
    if (symbol < 16) {
      f->lengths[f->lengths_have++] = static_cast<uint8_t>(symbol);
      continue;
    }
    const unsigned repeat =
        (symbol == 18 ? 11 : 3) + static_cast<unsigned>(c.bits & Mask(repeat_bits));
    Drop(c, repeat_bits);
    uint8_t value = 0;
    if (symbol == 16) {
      if (f->lengths_have == 0) return Decline(f, InflateDecline::repeat_without_previous);
      value = f->lengths[f->lengths_have - 1];
    }
    if (f->lengths_have + repeat > total) return Decline(f, InflateDecline::repeat_past_end);
    std::memset(f->lengths + f->lengths_have, value, repeat);
    f->lengths_have = static_cast<uint16_t>(f->lengths_have + repeat);
  }
  if (f->lengths[256] == 0) return Decline(f, InflateDecline::missing_end_of_block);
  InflateDecline built = BuildTable(f->literals, kLiteralTableEntries, kLiteralRootBits, f->lengths,
                                    f->literal_count, CodeKind::literals);
  if (built == InflateDecline::none) {
    built = BuildTable(f->distances, kDistanceTableEntries, kDistanceRootBits,
                       f->lengths + f->literal_count, f->distance_count, CodeKind::distances);
  }
  if (built != InflateDecline::none) return Decline(f, built);
  f->mode = kSymbols;
  return kGoOn;
}

// One literal/length symbol; a literal goes out at once where there is room.
InflateStatus DecodeSymbol(Inflater* f, Call& c) {
  uint32_t entry;
  if (!DecodeCarefully(c, f->literals, kLiteralRootBits, &entry)) return InflateStatus::need_input;
  if (entry & kLiteral) {
    if (c.out < c.out_end) {
      *c.out++ = static_cast<uint8_t>(entry >> 8);
    } else {
      f->extra = (entry >> 8) & 0xFF;
      f->mode = kLiteralWaiting;
    }
    return kGoOn;
  }
  if (entry & kEndOfBlock) return EndBlock(f, c);
  if (entry & kExceptional) {
    return Decline(f, entry & kBadSymbol ? InflateDecline::invalid_length_symbol
                                         : InflateDecline::unused_literal_codeword);
  }
  f->length = Value(entry);
  f->extra = DropBits(entry) - CodeBits(entry);
  f->mode = kLengthBits;
  return kGoOn;
}

InflateStatus DecodeDistance(Inflater* f, Call& c) {
  uint32_t entry;
  if (!DecodeCarefully(c, f->distances, kDistanceRootBits, &entry)) {
    return InflateStatus::need_input;
  }
  if (entry & kExceptional) {
    return Decline(f, entry & kBadSymbol ? InflateDecline::invalid_distance_symbol
                                         : InflateDecline::unused_distance_codeword);
  }
  f->distance = Value(entry);
  f->extra = DropBits(entry) - CodeBits(entry);
  f->mode = kDistanceBits;
  return kGoOn;
}

// `extra` bits more into `*value`; false when the input ran out first.
bool AddExtraBits(Call& c, unsigned extra, uint32_t* value) {
  if (!Need(c, extra)) return false;
  *value += static_cast<uint32_t>(c.bits & Mask(extra));
  Drop(c, extra);
  return true;
}

InflateStatus ReadTrailer(Inflater* f, Call& c) {
  while (f->extra < 4) {
    if (!Need(c, 8)) return InflateStatus::need_input;
    f->length = f->length << 8 | static_cast<uint32_t>(c.bits & 0xFF);
    Drop(c, 8);
    ++f->extra;
  }
  f->check = Adler32(f->check, c.adler_from, static_cast<size_t>(c.out - c.adler_from));
  c.adler_from = c.out;
  if (f->check != f->length) return Decline(f, InflateDecline::bad_adler32);
  f->mode = kEnd;
  return InflateStatus::stream_end;
}

bool FastMarginsHold(const Call& c) {
  return static_cast<size_t>(c.in_end - c.in) >= kInputMargin &&
         static_cast<size_t>(c.out_end - c.out) >= kOutputMargin;
}

#if KVT_HAVE_SSE2_CODE && !KVT_SSE2_ALWAYS
// The fast loop compiled once more for SSE2, for the 32-bit build on a processor that
// has it: everything it calls is inlined here, so its 16-byte copies take SSE2 moves.
template <bool kSmallWindow>
__attribute__((target("sse2"), flatten)) bool FastSymbolsSse2(Inflater* f, Call& c,
                                                              InflateDecline* reason) {
  return FastSymbols<kSmallWindow>(f, c, reason);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// And for BMI2 on x86-64, where its shifts and bit extraction take the place of the
// moves through CL and the masks of the baseline's.
template <bool kSmallWindow>
__attribute__((target("bmi2"), flatten)) bool FastSymbolsBmi2(Inflater* f, Call& c,
                                                              InflateDecline* reason) {
  return FastSymbols<kSmallWindow>(f, c, reason);
}
#endif

bool FastSymbolsChosen(Inflater* f, Call& c, InflateDecline* reason) {
  const bool small_window = f->window_limit < kWindowBytes;
#if defined(__x86_64__) && defined(__GNUC__)
  if (HaveBmi2()) {
    return small_window ? FastSymbolsBmi2<true>(f, c, reason)
                        : FastSymbolsBmi2<false>(f, c, reason);
  }
#endif
#if KVT_HAVE_SSE2_CODE && !KVT_SSE2_ALWAYS
  if (HaveSse2()) {
    return small_window ? FastSymbolsSse2<true>(f, c, reason)
                        : FastSymbolsSse2<false>(f, c, reason);
  }
#endif
  return small_window ? FastSymbols<true>(f, c, reason) : FastSymbols<false>(f, c, reason);
}

InflateStatus Symbols(Inflater* f, Call& c) {
  if (!FastMarginsHold(c)) return DecodeSymbol(f, c);
  InflateDecline reason = InflateDecline::none;
  if (!FastSymbolsChosen(f, c, &reason)) return Decline(f, reason);
  return f->mode == kBlockHeader ? EndBlock(f, c) : kGoOn;
}

InflateStatus Step(Inflater* f, Call& c) {
  switch (f->mode) {
    case kHeader:
      return ReadZlibHeader(f, c);
    case kBlockHeader:
      return ReadBlockHeader(f, c);
    case kStoredLength:
      return ReadStoredLength(f, c);
    case kStoredCopy:
      return CopyStored(f, c);
    case kTableHeader:
      return ReadTableHeader(f, c);
    case kPrecodeLengths:
      return ReadPrecodeLengths(f, c);
    case kCodeLengths:
      return ReadCodeLengths(f, c);
    case kSymbols:
      return Symbols(f, c);
    case kLengthBits:
      if (!AddExtraBits(c, f->extra, &f->length)) return InflateStatus::need_input;
      f->mode = kDistance;
      return kGoOn;
    case kDistance:
      return DecodeDistance(f, c);
    case kDistanceBits: {
      if (!AddExtraBits(c, f->extra, &f->distance)) return InflateStatus::need_input;
      const InflateDecline reason = CheckDistance(f, c, f->distance);
      if (reason != InflateDecline::none) return Decline(f, reason);
      f->mode = kMatch;
      return kGoOn;
    }
    case kMatch:
      f->length -= CopyMatchCarefully(f, c, f->length, f->distance);
      if (f->length > 0) return InflateStatus::output_full;
      f->mode = kSymbols;
      return kGoOn;
    case kLiteralWaiting:
      if (c.out == c.out_end) return InflateStatus::output_full;
      *c.out++ = static_cast<uint8_t>(f->extra);
      f->mode = kSymbols;
      return kGoOn;
    case kTrailer:
      return ReadTrailer(f, c);
    case kEnd:
      if (c.in != c.in_end) return Decline(f, InflateDecline::data_after_end);
      return InflateStatus::stream_end;
    default:
      return InflateStatus::declined;
  }
}

// Runs the state machine until it needs input or room, or the stream ends, stops or is
// declined.
InflateStatus Run(Inflater* f, Call& c) {
  for (;;) {
    const InflateStatus status = Step(f, c);
    if (status != kGoOn) return status;
  }
}

// Keeps the last 32 KiB of the call's output in the ring.
void KeepHistory(Inflater* f, const uint8_t* from, size_t count) {
  if (count >= kWindowBytes) {
    std::memcpy(f->window, from + count - kWindowBytes, kWindowBytes);
    f->window_next = 0;
    f->window_have = kWindowBytes;
    return;
  }
  const size_t first =
      count < kWindowBytes - f->window_next ? count : kWindowBytes - f->window_next;
  std::memcpy(f->window + f->window_next, from, first);
  std::memcpy(f->window, from + first, count - first);
  f->window_next = static_cast<uint32_t>((f->window_next + count) & (kWindowBytes - 1));
  const size_t have = f->window_have + count;
  f->window_have = static_cast<uint32_t>(have < kWindowBytes ? have : kWindowBytes);
}

}  // namespace

const char* InflateDeclineName(InflateDecline reason) {
  switch (reason) {
    case InflateDecline::none:
      return "none";
    case InflateDecline::bad_header_check:
      return "bad_header_check";
    case InflateDecline::bad_method:
      return "bad_method";
    case InflateDecline::window_too_large:
      return "window_too_large";
    case InflateDecline::preset_dictionary:
      return "preset_dictionary";
    case InflateDecline::bad_block_type:
      return "bad_block_type";
    case InflateDecline::stored_length_mismatch:
      return "stored_length_mismatch";
    case InflateDecline::too_many_length_codes:
      return "too_many_length_codes";
    case InflateDecline::too_many_distance_codes:
      return "too_many_distance_codes";
    case InflateDecline::code_length_code_oversubscribed:
      return "code_length_code_oversubscribed";
    case InflateDecline::code_length_code_incomplete:
      return "code_length_code_incomplete";
    case InflateDecline::repeat_without_previous:
      return "repeat_without_previous";
    case InflateDecline::repeat_past_end:
      return "repeat_past_end";
    case InflateDecline::missing_end_of_block:
      return "missing_end_of_block";
    case InflateDecline::literal_code_oversubscribed:
      return "literal_code_oversubscribed";
    case InflateDecline::literal_code_incomplete:
      return "literal_code_incomplete";
    case InflateDecline::distance_code_oversubscribed:
      return "distance_code_oversubscribed";
    case InflateDecline::distance_code_incomplete:
      return "distance_code_incomplete";
    case InflateDecline::unused_literal_codeword:
      return "unused_literal_codeword";
    case InflateDecline::invalid_length_symbol:
      return "invalid_length_symbol";
    case InflateDecline::unused_distance_codeword:
      return "unused_distance_codeword";
    case InflateDecline::invalid_distance_symbol:
      return "invalid_distance_symbol";
    case InflateDecline::distance_too_far_back:
      return "distance_too_far_back";
    case InflateDecline::distance_beyond_window:
      return "distance_beyond_window";
    case InflateDecline::bad_adler32:
      return "bad_adler32";
    case InflateDecline::data_after_end:
      return "data_after_end";
    case InflateDecline::out_of_memory:
      return "out_of_memory";
  }
  return "unknown";
}

size_t InflaterMemoryBytes() {
  return kMemoryBytes;
}

bool InflateStart(Inflater* f, const InflateOptions& options) {
  *f = Inflater{};
  f->options = options;
  f->memory = static_cast<uint8_t*>(options.allocate(options.opaque, kMemoryBytes));
  if (!f->memory) {
    f->decline = InflateDecline::out_of_memory;
    f->mode = kDeclined;
    return false;
  }
  f->window = f->memory;
  // The fast loop's copies may read a chunk past the history's bytes, never past the ring
  // and its slack: all of it holds zeros, not whatever the allocation held.
  std::memset(f->window, 0, kWindowBytes + kWindowSlack);
  f->literals = reinterpret_cast<uint32_t*>(f->memory + kWindowBytes + kWindowSlack);
  f->distances = f->literals + kLiteralTableEntries;
  f->window_limit = kWindowBytes;
  f->check = 1;
  f->mode = options.zlib_wrapper ? kHeader : kBlockHeader;
  return true;
}

InflateStatus InflateSome(Inflater* f, const uint8_t** in, size_t* in_left, uint8_t** out,
                          size_t* out_left) {
  if (f->mode == kDeclined) return InflateStatus::declined;
  Call c;
  c.in = c.in_start = *in;
  c.in_end = *in + *in_left;
  c.out = c.out_start = c.adler_from = *out;
  c.out_end = *out + *out_left;
  c.bits = f->bits;
  c.bit_count = f->bit_count;
  const InflateStatus status = Run(f, c);
  if (status == InflateStatus::declined) return status;
  const size_t consumed = static_cast<size_t>(c.in - c.in_start);
  const size_t written = static_cast<size_t>(c.out - c.out_start);
  if (f->options.zlib_wrapper && c.out != c.adler_from) {
    f->check = Adler32(f->check, c.adler_from, static_cast<size_t>(c.out - c.adler_from));
  }
  KeepHistory(f, c.out_start, written);
  f->bits = c.bits;
  f->bit_count = c.bit_count;
  f->total_in += consumed;
  f->total_out += written;
  *in = c.in;
  *in_left -= consumed;
  *out = c.out;
  *out_left -= written;
  return status;
}

uint64_t InflateTotalOut(const Inflater* f) {
  return f->total_out;
}
uint64_t InflateTotalIn(const Inflater* f) {
  return f->total_in;
}
InflateDecline InflateDeclineReason(const Inflater* f) {
  return f->decline;
}

void InflateEnd(Inflater* f) {
  if (f->memory) f->options.release(f->options.opaque, f->memory);
  f->memory = nullptr;
  f->window = nullptr;
  f->literals = nullptr;
  f->distances = nullptr;
}

}  // namespace kvt
