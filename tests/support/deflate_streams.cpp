/*
 * Builds, reads and deliberately damages deflate streams as structures of blocks and tokens rather
 * than as raw bits. TokensFor turns data into literals and matches, RandomStream cuts those into
 * blocks with random codes, and WriteDeflate turns the blocks into bits, which ZlibWrap can frame;
 * ParseDeflate goes the other way and also returns the inflated data. MakeFaultyStream and
 * MutateStream start from such a structure and change a chosen part, and the writer puts out
 * inconsistent blocks as they stand instead of refusing them. Every random choice draws on the
 * caller's StreamRandom, so adding, dropping or reordering a draw changes the streams that follow
 * it.
 */
#include "deflate_streams.h"

#include <algorithm>
#include <unordered_map>

namespace kvt::test {
namespace {

// Indexed by symbol - 257, as the extra-bit counts below are. Length 20 falls in entry 12 (base
// 19, 2 extra bits), so it is symbol 269 with the extra value 1. Length 258 has the last entry to
// itself, with no extra bits.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by the distance symbol. Distance 100 falls in entry 13 (base 97, 5 extra bits) with the
// extra value 3; the last entry reaches 24577 + 8191 = 32768, the farthest a match can go.
constexpr uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtraBits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header stores the 3-bit lengths of the code-length code. Writer and
// parser both go through it, so that lengths at the end of this order can be left out when they
// are 0.
constexpr uint8_t kPrecodeOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

// A draw from 0 to bound - 1. A bound of 0 gives 0 and takes nothing from the generator, so a
// caller that uses the result as an index must still know that its container has an element.
unsigned Below(StreamRandom& random, unsigned bound) {
  return bound == 0 ? 0 : std::uniform_int_distribution<unsigned>(0, bound - 1)(random);
}
bool Chance(StreamRandom& random, unsigned percent) {
  return Below(random, 100) < percent;
}

// ---- writing ---------------------------------------------------------------------------

struct BitWriter {
  std::vector<uint8_t> bytes;
  unsigned used = 0;  // bits of the last byte taken

  // Fills each byte from its least significant bit up and starts a new zero byte when the last one
  // is full. Just the lowest bit of the argument counts, which lets the callers pass a shifted
  // value unmasked.
  void Bit(unsigned bit) {
    if (used == 0) bytes.push_back(0);
    bytes.back() = static_cast<uint8_t>(bytes.back() | (bit & 1) << used);
    used = (used + 1) % 8;
  }
  void Value(uint32_t value, unsigned count) {
    // Least significant bit first: the value 6 in 3 bits goes out as 0, 1, 1. Bits above `count`
    // are dropped, and a count of 0 writes nothing, which the symbols without extra bits rely on.
    for (unsigned i = 0; i < count; ++i) Bit(value >> i);
  }
  // A Huffman codeword goes most significant bit first.
  void Code(uint32_t code, unsigned length) {
    // The codeword 110 goes out as 1, 1, 0, the reverse of what Value would do with the same
    // number.
    for (unsigned i = length; i-- > 0;) Bit(code >> i);
  }
  // No padding has to be written: the rest of the last byte is already 0, and the next Bit starts
  // a new byte. At a byte boundary this changes nothing.
  void Align() { used = 0; }
};

// Canonical codewords (RFC 1951, 3.2.2), each cut to its length where the lengths
// over-subscribe the code.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  uint32_t count[16] = {};
  for (uint8_t length : lengths) ++count[length & 15];
  // Symbols of length 0 have no codeword; counted here, they would push up the first codeword of
  // every length.
  count[0] = 0;
  uint32_t next[16] = {};
  for (unsigned bits = 1, code = 0; bits < 16; ++bits) {
    // The first codeword of a length follows the last one of the length before, with a 0 appended.
    // For the lengths {2, 1, 3, 3} the first codewords are 0, 10 and 110, and the symbols get 10,
    // 0, 110 and 111.
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<uint32_t> codes(lengths.size(), 0);
  for (size_t s = 0; s < lengths.size(); ++s) {
    const unsigned length = lengths[s] & 15;
    // Symbols of equal length take consecutive codewords in symbol order. With the over-subscribed
    // lengths {1, 1, 1} the third codeword would be 2, which the mask cuts to 0, so two symbols
    // then share a codeword.
    if (length) codes[s] = next[length]++ & ((1u << length) - 1);
  }
  return codes;
}

// Both vectors are indexed by symbol; a length of 0 marks a symbol without a codeword, whose entry
// in `codes` is 0 too.
struct Code {
  std::vector<uint8_t> lengths;
  std::vector<uint32_t> codes;
};

Code MakeCode(const std::vector<uint8_t>& lengths) {
  return {lengths, CanonicalCodes(lengths)};
}

// A symbol outside the table or without a codeword writes no bits and is no error. That is what
// lets a block whose tokens and code disagree be written at all, for example one whose
// end-of-block symbol has lost its length.
void WriteSymbol(BitWriter& w, const Code& code, unsigned symbol) {
  if (symbol < code.lengths.size() && code.lengths[symbol]) {
    w.Code(code.codes[symbol], code.lengths[symbol]);
  }
}

// Raw bits take the place of codewords: raw_symbol_bits replaces the whole token,
// raw_distance_bits just the distance symbol and its extra bits. This is how a codeword that
// belongs to no symbol gets into a stream.
void WriteToken(BitWriter& w, const DeflateToken& t, const Code& literals, const Code& distances) {
  if (t.raw_symbol_bits) {
    w.Value(t.raw_symbol, t.raw_symbol_bits);
    return;
  }
  WriteSymbol(w, literals, t.symbol);
  // Literals and the end of block are done here. So are the symbols 286 and 287, which have
  // codewords in the fixed code but no entry in the length tables.
  if (t.symbol < 257 || t.symbol > 285) return;
  w.Value(t.length_extra, kLengthExtraBits[t.symbol - 257]);
  if (t.raw_distance_bits) {
    w.Value(t.raw_distance, t.raw_distance_bits);
    return;
  }
  WriteSymbol(w, distances, t.distance_symbol);
  // The distance symbols 30 and 31 have codewords in the fixed code but no table entry, so nothing
  // follows them.
  if (t.distance_symbol < 30) w.Value(t.distance_extra, kDistanceExtraBits[t.distance_symbol]);
}

// Extra bits after a code-length symbol: 16 repeats 3 to 6 times, 17 gives 3 to 10 zeros and 18
// gives 11 to 138. The symbols 0 to 15 are lengths themselves and get 0, so that the callers can
// write or read the extra value without a test.
unsigned RepeatBits(unsigned symbol) {
  return symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0;
}

// The code lengths run-length coded as an encoder would: 17 and 18 for zeros, 16 for
// repeats of the length before.
std::vector<CodeLengthToken> RunLengths(const std::vector<uint8_t>& lengths) {
  std::vector<CodeLengthToken> tokens;
  for (size_t i = 0; i < lengths.size();) {
    const uint8_t value = lengths[i];
    size_t run = 1;
    while (i + run < lengths.size() && lengths[i + run] == value) ++run;
    i += run;
    if (value == 0) {
      // A run of 140 zeros becomes one 18 with the extra value 127 (138 zeros) and then two single
      // zeros, since 17 needs three. After this loop at most 10 zeros are left, which a single 17
      // can hold.
      while (run >= 11) {
        const size_t n = std::min<size_t>(run, 138);
        tokens.push_back({18, static_cast<uint8_t>(n - 11)});
        run -= n;
      }
      if (run >= 3) {
        tokens.push_back({17, static_cast<uint8_t>(run - 3)});
        run = 0;
      }
    } else {
      // Symbol 16 repeats the length before it, so the first of a run has to be written out. Eight
      // lengths of 5 become a 5, a 16 with the extra value 3 (six more) and a last single 5.
      tokens.push_back({value, 0});
      --run;
      while (run >= 3) {
        const size_t n = std::min<size_t>(run, 6);
        tokens.push_back({16, static_cast<uint8_t>(n - 3)});
        run -= n;
      }
    }
    for (; run > 0; --run) tokens.push_back({value, 0});
  }
  return tokens;
}

// A complete code over `used` (two symbols at least), its lengths as even as can be.
std::vector<uint8_t> EvenLengths(size_t count, std::vector<uint16_t> used) {
  std::vector<uint8_t> lengths(count, 0);
  unsigned bits = 1;
  while ((size_t{1} << bits) < used.size()) ++bits;
  // With `bits` the smallest depth that has room for all the symbols, the spare codewords are used
  // up by making that many symbols one bit shorter. Five symbols give bits = 3 and shorter = 3, so
  // the lengths are 2, 2, 2, 3, 3, and 3/4 + 2/8 fills the code exactly. A single symbol would
  // come out with length 0, hence the two at least.
  const size_t shorter = (size_t{1} << bits) - used.size();
  for (size_t i = 0; i < used.size(); ++i) {
    lengths[used[i]] = static_cast<uint8_t>(i < shorter ? bits - 1 : bits);
  }
  return lengths;
}

// A code for the symbols that occur in the tokens, filled up to two with the lowest symbols not
// yet used, because EvenLengths needs two. With 19 symbols at most, the lengths reach 5 and fit
// the 3-bit fields of the header.
std::vector<uint8_t> PrecodeFor(const std::vector<CodeLengthToken>& tokens) {
  std::vector<uint16_t> used;
  for (const CodeLengthToken& t : tokens) {
    if (std::find(used.begin(), used.end(), t.symbol) == used.end()) used.push_back(t.symbol);
  }
  for (uint16_t extra = 0; used.size() < 2; ++extra) {
    if (std::find(used.begin(), used.end(), extra) == used.end()) used.push_back(extra);
  }
  return EvenLengths(19, used);
}

// Deflate codes both tables as one sequence, so a run may begin in the literal lengths and go on
// into the distance lengths.
std::vector<uint8_t> JoinedLengths(const DeflateBlock& b) {
  std::vector<uint8_t> all = b.literal_lengths;
  all.insert(all.end(), b.distance_lengths.begin(), b.distance_lengths.end());
  return all;
}

// The parts of the header that a block leaves empty are derived here, and those it sets are
// written as given. So whoever changes a block's code lengths must also clear code_length_tokens
// and precode_lengths, or the header goes on describing the old tables.
void WriteDynamicHeader(BitWriter& w, const DeflateBlock& b) {
  // The clamps keep the counts within what the 5-bit fields can say, 257 to 288 and 1 to 32. That
  // goes past the 286 and 30 that ParseDynamicHeader takes, so tables that are too long can be
  // written.
  const size_t literal_count = std::clamp<size_t>(b.literal_lengths.size(), 257, 288);
  const size_t distance_count = std::clamp<size_t>(b.distance_lengths.size(), 1, 32);
  w.Value(static_cast<uint32_t>(literal_count - 257), 5);
  w.Value(static_cast<uint32_t>(distance_count - 1), 5);
  const std::vector<CodeLengthToken> tokens =
      b.code_length_tokens.empty() ? RunLengths(JoinedLengths(b)) : b.code_length_tokens;
  std::vector<uint8_t> precode = b.precode_lengths.empty() ? PrecodeFor(tokens) : b.precode_lengths;
  precode.resize(19, 0);
  unsigned count = b.precode_count;
  // A count of 0 asks for the shortest header: zero lengths are dropped from the end of the
  // storage order, down to the four that the format always stores.
  if (count == 0) {
    count = 19;
    while (count > 4 && precode[kPrecodeOrder[count - 1]] == 0) --count;
  }
  count = std::clamp(count, 4u, 19u);
  w.Value(count - 4, 4);
  for (unsigned i = 0; i < count; ++i) w.Value(precode[kPrecodeOrder[i]], 3);
  const Code code = MakeCode(precode);
  for (const CodeLengthToken& t : tokens) {
    WriteSymbol(w, code, t.symbol);
    w.Value(t.extra, RepeatBits(t.symbol));
  }
}

void WriteBlock(BitWriter& w, const DeflateBlock& b) {
  w.Value(b.final ? 1 : 0, 1);
  w.Value(b.type, 2);
  if (b.type == 0) {
    w.Align();
    // LEN has 16 bits, so no more than 65535 stored bytes can be described. The writer is at a
    // byte boundary here, and the low bits go first, which makes both fields little-endian. A
    // stored_nlen of 0 or more replaces the complement that belongs there.
    const uint32_t length = static_cast<uint32_t>(b.stored.size() & 0xFFFF);
    w.Value(length, 16);
    w.Value(b.stored_nlen >= 0 ? static_cast<uint32_t>(b.stored_nlen) : ~length & 0xFFFF, 16);
    for (uint8_t byte : b.stored) w.Value(byte, 8);
    return;
  }
  // Type 3 is reserved and has no layout, so the raw bits of the tokens are all that follows the
  // block header.
  if (b.type == 3) {
    for (const DeflateToken& t : b.tokens) w.Value(t.raw_symbol, t.raw_symbol_bits);
    return;
  }
  std::vector<uint8_t> literal_lengths, distance_lengths;
  if (b.type == 1) {
    const std::vector<uint8_t> fixed = FixedLengths();
    literal_lengths.assign(fixed.begin(), fixed.begin() + 288);
    distance_lengths.assign(fixed.begin() + 288, fixed.end());
  } else {
    // The tokens are written with the block's own tables, even where explicit code_length_tokens
    // make the header describe others.
    WriteDynamicHeader(w, b);
    literal_lengths = b.literal_lengths;
    distance_lengths = b.distance_lengths;
  }
  const Code literals = MakeCode(literal_lengths);
  const Code distances = MakeCode(distance_lengths);
  for (const DeflateToken& t : b.tokens) WriteToken(w, t, literals, distances);
}

// ---- reading ---------------------------------------------------------------------------

struct BitReader {
  const uint8_t* bytes;
  size_t size;
  size_t at = 0;  // in bits

  bool Value(unsigned count, uint32_t* value) {
    // The test comes before any bit is taken, so a read past the end leaves both the position and
    // *value as they were. A count of 0 succeeds with the value 0.
    if (at + count > size * 8) return false;
    *value = 0;
    for (unsigned i = 0; i < count; ++i, ++at) {
      *value |= static_cast<uint32_t>((bytes[at / 8] >> (at % 8)) & 1) << i;
    }
    return true;
  }
};

// Canonical decoding a bit at a time: the first codeword of each length and the symbols in
// canonical order.
struct Decoder {
  uint16_t count[16] = {};
  std::vector<uint16_t> symbols;
};

// Needs a fresh decoder, because the counts and symbols are added to what is there, and lengths of
// at most 15, because they index `count`.
bool MakeDecoder(const std::vector<uint8_t>& lengths, Decoder* d) {
  for (uint8_t length : lengths) ++d->count[length];
  d->count[0] = 0;
  int left = 1;
  for (unsigned bits = 1; bits < 16; ++bits) {
    // `left` is the number of codewords still free at this length. The lengths {1, 1, 1} give 2 -
    // 3 = -1 and are refused. A code that leaves codewords free is accepted here; Decode fails if
    // one of those turns up.
    left = 2 * left - d->count[bits];
    if (left < 0) return false;
  }
  // Symbols ordered by length and then by value, the order in which canonical codewords are handed
  // out. Decode depends on it to turn an offset among the codewords into a symbol.
  for (unsigned bits = 1; bits < 16; ++bits) {
    for (size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] == bits) d->symbols.push_back(static_cast<uint16_t>(s));
    }
  }
  return true;
}

bool Decode(BitReader& r, const Decoder& d, unsigned* symbol) {
  uint32_t code = 0, first = 0, index = 0;
  for (unsigned bits = 1; bits < 16; ++bits) {
    uint32_t bit;
    if (!r.Value(1, &bit)) return false;
    code |= bit;
    const uint32_t count = d.count[bits];
    // `first` is the first codeword of this length and `index` the place of its symbol. For the
    // lengths {2, 1, 3, 3} the symbols stand as 1, 0, 2, 3; the bits 1, 1, 1 reach length 3 with
    // code = 7, first = 6 and index = 2, which gives entry 3, symbol 3. The subtraction can't
    // wrap: a code not matched at one length is at least first + count, and both sides are doubled
    // for the next.
    if (code - first < count) {
      *symbol = d.symbols[index + code - first];
      return true;
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  // Fifteen bits matched nothing: the codeword belongs to no symbol, or the code is empty.
  return false;
}

bool ParseDynamicHeader(BitReader& r, DeflateBlock* b) {
  uint32_t hlit, hdist, hclen;
  if (!r.Value(5, &hlit) || !r.Value(5, &hdist) || !r.Value(4, &hclen)) return false;
  // At most 286 literal and 30 distance lengths are allowed, though the 5-bit fields could say 288
  // and 32.
  if (hlit > 29 || hdist > 29) return false;
  b->precode_count = hclen + 4;
  b->precode_lengths.assign(19, 0);
  for (unsigned i = 0; i < b->precode_count; ++i) {
    uint32_t length;
    if (!r.Value(3, &length)) return false;
    b->precode_lengths[kPrecodeOrder[i]] = static_cast<uint8_t>(length);
  }
  Decoder precode;
  if (!MakeDecoder(b->precode_lengths, &precode)) return false;
  const size_t total = hlit + 257 + hdist + 1;
  std::vector<uint8_t> lengths;
  while (lengths.size() < total) {
    unsigned symbol;
    uint32_t extra = 0;
    if (!Decode(r, precode, &symbol) || !r.Value(RepeatBits(symbol), &extra)) return false;
    // The tokens are kept as read, beside the lengths they stand for, so that WriteDynamicHeader
    // can write the same run-length coding again instead of choosing its own.
    b->code_length_tokens.push_back({static_cast<uint8_t>(symbol), static_cast<uint8_t>(extra)});
    if (symbol < 16) {
      lengths.push_back(static_cast<uint8_t>(symbol));
      continue;
    }
    if (symbol == 16 && lengths.empty()) return false;
    const uint8_t value = symbol == 16 ? lengths.back() : 0;
    const size_t repeat = (symbol == 18 ? 11 : 3) + extra;
    // A repeat may cross from the literal lengths into the distance lengths, but not run past the
    // end of both. With 5 lengths still to come, an 18, which gives 11 at least, is refused.
    if (lengths.size() + repeat > total) return false;
    lengths.insert(lengths.end(), repeat, value);
  }
  // Without a codeword for symbol 256 the block could not end. The index exists, since `total` is
  // 258 at least.
  if (lengths[256] == 0) return false;
  b->literal_lengths.assign(lengths.begin(), lengths.begin() + hlit + 257);
  b->distance_lengths.assign(lengths.begin() + hlit + 257, lengths.end());
  return true;
}

bool ParseBody(BitReader& r, const std::vector<uint8_t>& literal_lengths,
               const std::vector<uint8_t>& distance_lengths, DeflateBlock* b,
               std::vector<uint8_t>* data) {
  Decoder literals, distances;
  if (!MakeDecoder(literal_lengths, &literals) || !MakeDecoder(distance_lengths, &distances)) {
    return false;
  }
  for (;;) {
    DeflateToken t;
    unsigned symbol;
    // The fixed code has codewords for 286 and 287, so Decode can return them; they must be
    // refused before they index the length tables.
    if (!Decode(r, literals, &symbol) || symbol > 285) return false;
    t.symbol = static_cast<uint16_t>(symbol);
    if (symbol < 256) data->push_back(static_cast<uint8_t>(symbol));
    if (symbol == 256) {
      // The end token is kept in the block's list as well, and the writer adds none of its own.
      b->tokens.push_back(t);
      return true;
    }
    if (symbol > 256) {
      uint32_t length_extra, distance_extra;
      unsigned distance_symbol;
      if (!r.Value(kLengthExtraBits[symbol - 257], &length_extra) ||
          !Decode(r, distances, &distance_symbol) || distance_symbol > 29 ||
          !r.Value(kDistanceExtraBits[distance_symbol], &distance_extra)) {
        return false;
      }
      t.length_extra = static_cast<uint16_t>(length_extra);
      t.distance_symbol = static_cast<uint16_t>(distance_symbol);
      t.distance_extra = static_cast<uint16_t>(distance_extra);
      const unsigned distance = MatchDistance(t);
      // `data` holds the output of the earlier blocks too, so a match may reach back across block
      // boundaries but not to before the first byte.
      if (distance > data->size()) return false;
      // Byte by byte, because a match may overlap what it is producing: length 5 at distance 1
      // repeats the last byte five times, reading bytes that this loop has just added.
      for (unsigned i = 0, length = MatchLength(t); i < length; ++i) {
        data->push_back((*data)[data->size() - distance]);
      }
    }
    b->tokens.push_back(t);
  }
}

bool ParseBlock(BitReader& r, DeflateBlock* b, std::vector<uint8_t>* data) {
  uint32_t final, type;
  if (!r.Value(1, &final) || !r.Value(2, &type)) return false;
  b->final = final != 0;
  b->type = static_cast<uint8_t>(type);
  if (type == 0) {
    // A stored block's length fields start at a byte boundary: from bit 11 the position moves to
    // bit 16, and the bits between are ignored.
    r.at = (r.at + 7) / 8 * 8;
    uint32_t length, nlen;
    if (!r.Value(16, &length) || !r.Value(16, &nlen) || nlen != (~length & 0xFFFF)) return false;
    // The length is checked against the input before the bytes are taken; the position is a whole
    // number of bytes here, so the division loses nothing.
    if (r.at / 8 + length > r.size) return false;
    b->stored.assign(r.bytes + r.at / 8, r.bytes + r.at / 8 + length);
    r.at += 8 * size_t{length};
    data->insert(data->end(), b->stored.begin(), b->stored.end());
    return true;
  }
  if (type == 1) {
    const std::vector<uint8_t> fixed = FixedLengths();
    return ParseBody(r, {fixed.begin(), fixed.begin() + 288}, {fixed.begin() + 288, fixed.end()}, b,
                     data);
  }
  if (type == 2) {
    return ParseDynamicHeader(r, b) &&
           ParseBody(r, b->literal_lengths, b->distance_lengths, b, data);
  }
  return false;
}

// ---- random streams ----------------------------------------------------------------------

unsigned LengthSymbol(unsigned length) {
  // Gives the index into the length tables, not the symbol; MatchToken adds the 257. The search
  // goes down from the longest, so 258 gets its own entry and not the one of base 227. Below 3
  // there is no entry to stop at.
  unsigned s = 28;
  while (kLengthBase[s] > length) --s;
  return s;
}

unsigned DistanceSymbol(unsigned distance) {
  // The same search for distances; it needs a distance of 1 at least.
  unsigned s = 29;
  while (kDistanceBase[s] > distance) --s;
  return s;
}

// The symbols for which a code must have codewords, in ascending order. What a token writes as raw
// bits needs none and is passed over. The tables have room for 286, 287 and the distances 30 and
// 31, which faulty tokens may carry.
std::vector<uint16_t> UsedSymbols(const std::vector<DeflateToken>& tokens, bool distances) {
  std::vector<bool> seen(distances ? 32 : 288, false);
  for (const DeflateToken& t : tokens) {
    if (distances) {
      if (IsMatch(t) && !t.raw_symbol_bits && !t.raw_distance_bits) seen[t.distance_symbol] = true;
    } else if (!t.raw_symbol_bits) {
      seen[t.symbol] = true;
    }
  }
  std::vector<uint16_t> used;
  for (size_t s = 0; s < seen.size(); ++s) {
    if (seen[s]) used.push_back(static_cast<uint16_t>(s));
  }
  return used;
}

// A code over the symbols `used`, of `count` lengths at least (more at random, up to
// `most`): complete, or, where zlib takes it, one codeword of one bit or none at all.
std::vector<uint8_t> RandomCode(StreamRandom& random, std::vector<uint16_t> used, size_t count,
                                size_t most, bool allow_empty) {
  // The table has to reach the highest symbol used, even if that takes it past `most`: with symbol
  // 287 in use, the count becomes 288.
  for (uint16_t s : used) count = std::max<size_t>(count, s + 1u);
  if (count < most && Chance(random, 30))
    count += Below(random, static_cast<unsigned>(most - count + 1));
  if (used.empty() && allow_empty && Chance(random, 60)) return std::vector<uint8_t>(count, 0);
  if (used.size() <= 1 && Chance(random, 50)) {
    std::vector<uint8_t> lengths(count, 0);
    // A single codeword of one bit leaves half the code space free. With no symbol in use it goes
    // to any symbol, so the block has a code it never needs.
    lengths[used.empty() ? Below(random, static_cast<unsigned>(count)) : used[0]] = 1;
    return lengths;
  }
  // Other symbols too, so that there are two at least and sometimes many unused.
  count = std::max<size_t>(count, 2);
  const unsigned more = used.size() < 2 ? 2 - static_cast<unsigned>(used.size()) + Below(random, 4)
                                        : Below(random, 4);
  // The draws may hit symbols already in the list, so this alone doesn't promise two; the loop
  // after it fills up with the lowest free symbols.
  for (unsigned i = 0; i < more; ++i) {
    const uint16_t s = static_cast<uint16_t>(Below(random, static_cast<unsigned>(count)));
    if (std::find(used.begin(), used.end(), s) == used.end()) used.push_back(s);
  }
  if (used.size() < 2) {
    for (uint16_t s = 0; used.size() < 2; ++s) {
      if (std::find(used.begin(), used.end(), s) == used.end()) used.push_back(s);
    }
  }
  return RandomCompleteLengths(random, count, used, 15);
}

// Draws both tables to suit the tokens, which must be complete by now, end token included: a
// symbol added later may have no codeword and would be written as nothing. Header parts left from
// earlier tables are cleared, so that the writer derives them anew.
void MakeDynamic(DeflateBlock* b, StreamRandom& random) {
  b->type = 2;
  b->literal_lengths = RandomCode(random, UsedSymbols(b->tokens, false), 257, 286, false);
  b->distance_lengths = RandomCode(random, UsedSymbols(b->tokens, true), 1, 30, true);
  b->precode_lengths.clear();
  b->code_length_tokens.clear();
  b->precode_count = 0;
}

// Counts the bytes the tokens stand for. The end token adds 0, since MatchLength gives 0 for what
// is not a match.
size_t OutputOf(const std::vector<DeflateToken>& tokens) {
  size_t bytes = 0;
  for (const DeflateToken& t : tokens) bytes += t.symbol < 256 ? 1 : MatchLength(t);
  return bytes;
}

DeflateBlock EmptyStoredBlock() {
  DeflateBlock b;
  b.type = 0;
  return b;
}

// The block of `tokens` (ending with their end token) covering data[from, from + bytes).
DeflateBlock RandomBlock(const std::vector<uint8_t>& data, size_t from, size_t bytes,
                         std::vector<DeflateToken> tokens, StreamRandom& random) {
  DeflateBlock b;
  // Out of 100 draws, 15 ask for a stored block, 25 for the fixed code and 60 for a dynamic one. A
  // stored block that can't be had falls through to the fixed code, as its draw is below 40 as
  // well.
  const unsigned kind = Below(random, 100);
  // Stored where the tokens are the data's (a changed stream's may not be).
  if (kind < 15 && bytes <= 65535 && from + bytes <= data.size()) {
    b.type = 0;
    b.stored.assign(data.begin() + static_cast<ptrdiff_t>(from),
                    data.begin() + static_cast<ptrdiff_t>(from + bytes));
    return b;
  }
  b.tokens = std::move(tokens);
  b.tokens.push_back(EndToken());
  if (kind < 40) {
    b.type = 1;
  } else {
    MakeDynamic(&b, random);
  }
  return b;
}

// ---- faults ------------------------------------------------------------------------------

void FixHeaderCheck(std::vector<uint8_t>& z) {
  // The two header bytes, read as one big-endian number, must be a multiple of 31. The low five
  // bits are cleared and refilled; the level and dictionary bits above them stay. For 78 80 the
  // remainder is 3, so 28 is added and the header becomes 78 9C.
  z[1] = static_cast<uint8_t>(z[1] & 0xE0);
  const unsigned rest = (unsigned{z[0]} << 8 | z[1]) % 31;
  if (rest) z[1] = static_cast<uint8_t>(z[1] + 31 - rest);
}

std::vector<DeflateToken> RandomLiterals(StreamRandom& random, size_t count) {
  std::vector<DeflateToken> tokens;
  for (size_t i = 0; i < count; ++i) tokens.push_back(LiteralToken(static_cast<uint8_t>(random())));
  return tokens;
}

// The code space the lengths take, in units of 2^-15.
uint32_t CodeSpace(const std::vector<uint8_t>& lengths) {
  // A complete code takes 32768 units: the lengths {1, 2, 2} give 16384 + 8192 + 8192. More is
  // over-subscribed, less is incomplete.
  uint32_t space = 0;
  for (uint8_t length : lengths) space += length ? 1u << (15 - length) : 0;
  return space;
}

// Changes a code that zlib takes (complete, one codeword of one bit, or empty) into one that
// over-subscribes the code space, or into one that leaves it incomplete and is not a single
// codeword of one bit.  Lengths stay at most `longest`.
void BreakCode(std::vector<uint8_t>& lengths, bool oversubscribe, StreamRandom& random,
               unsigned longest) {
  std::vector<size_t> nonzero, zero;
  for (size_t s = 0; s < lengths.size(); ++s) (lengths[s] ? nonzero : zero).push_back(s);
  const bool complete = CodeSpace(lengths) == 32768;
  if (oversubscribe) {
    std::vector<size_t> shortenable;
    for (size_t s : nonzero) {
      if (lengths[s] > 1) shortenable.push_back(s);
    }
    // In a complete code, shortening any codeword takes up more space than there is: {1, 2, 2}
    // made into {1, 1, 2} needs 40960 units.
    if (complete && !shortenable.empty() && (zero.empty() || Chance(random, 50))) {
      --lengths[shortenable[Below(random, static_cast<unsigned>(shortenable.size()))]];
      return;
    }
    // Codewords for symbols that have none, until the space is over-subscribed.
    while (CodeSpace(lengths) <= 32768) {
      if (zero.empty()) {
        zero.push_back(lengths.size());
        lengths.push_back(0);
      }
      const size_t pick = Below(random, static_cast<unsigned>(zero.size()));
      lengths[zero[pick]] = static_cast<uint8_t>(1 + Below(random, 3));
      zero.erase(zero.begin() + static_cast<ptrdiff_t>(pick));
    }
    return;
  }
  if (nonzero.size() <= 1) {
    // One codeword of two bits, or two.
    const size_t first =
        nonzero.empty() ? zero[Below(random, static_cast<unsigned>(zero.size()))] : nonzero[0];
    // One codeword of two bits takes 8192 units and two take 16384, so the code stays incomplete
    // and is not the single one-bit codeword that zlib accepts.
    lengths[first] = 2;
    if (lengths.size() > 1 && Chance(random, 50)) lengths[first == 0 ? 1 : 0] = 2;
    return;
  }
  // What is left is a complete code, and one bit more on any codeword opens a gap in it. There is
  // one to lengthen: a complete code with all lengths at 15 would need 32768 symbols, and
  // PrecodeFor gives no length above 5 where the limit is 7.
  std::vector<size_t> lengthenable;
  for (size_t s : nonzero) {
    if (lengths[s] < longest) lengthenable.push_back(s);
  }
  ++lengths[lengthenable[Below(random, static_cast<unsigned>(lengthenable.size()))]];
}

DeflateBlock DynamicBlockOf(std::vector<DeflateToken> tokens, StreamRandom& random) {
  DeflateBlock b;
  b.tokens = std::move(tokens);
  MakeDynamic(&b, random);
  return b;
}

// The faulty block for a fault in the deflate data, `before` bytes into the output.
DeflateBlock FaultyBlock(StreamFault fault, size_t before, StreamRandom& random) {
  std::vector<DeflateToken> tokens = RandomLiterals(random, 1 + Below(random, 8));
  DeflateBlock b;
  switch (fault) {
    case StreamFault::bad_block_type:
      b.type = 3;
      b.tokens.push_back(DeflateToken{});
      b.tokens.back().raw_symbol_bits = 16;
      b.tokens.back().raw_symbol = static_cast<uint16_t>(random());
      return b;
    case StreamFault::stored_length_mismatch:
      b.type = 0;
      b.stored.assign(1 + Below(random, 20), 0x55);
      // One flipped bit is enough to break the complement: for 5 stored bytes NLEN should be FFFA,
      // and with bit 0 flipped it is FFFB.
      b.stored_nlen = static_cast<int32_t>((~b.stored.size() ^ (1u << Below(random, 16))) & 0xFFFF);
      return b;
    case StreamFault::invalid_length_symbol:
      b.type = 1;
      b.tokens = tokens;
      b.tokens.push_back(DeflateToken{});
      b.tokens.back().symbol = static_cast<uint16_t>(286 + Below(random, 2));
      return b;
    case StreamFault::invalid_distance_symbol:
      b.type = 1;
      b.tokens = tokens;
      // Distance 1 can be reached, as at least one literal comes before; the distance symbol put
      // in next is then the one thing wrong with the match.
      b.tokens.push_back(MatchToken(3 + Below(random, 20), 1));
      b.tokens.back().distance_symbol = static_cast<uint16_t>(30 + Below(random, 2));
      return b;
    case StreamFault::distance_too_far_back: {
      // The farthest a match can reach is 32768 bytes: where the data so far is longer,
      // the fault comes in the first block.
      const size_t output = before + tokens.size();
      // The distance lies between output + 1 and 32768: after 104 bytes it is 105 to 32768.
      // `output` must stay below 32768, or the bound of the draw would wrap; the callers see to
      // this by starting over at 0 where `before` + 9 reaches 32768.
      tokens.push_back(
          MatchToken(3 + Below(random, 256),
                     static_cast<unsigned>(output + 1 +
                                           Below(random, static_cast<unsigned>(32768 - output)))));
      tokens.push_back(EndToken());
      b = Chance(random, 50) ? DynamicBlockOf(tokens, random) : DeflateBlock{};
      b.tokens = tokens;
      return b;
    }
    case StreamFault::unused_literal_codeword:
      b.type = 2;
      // The end of block is the only symbol, with the one-bit codeword 0. The raw bit 1 written
      // after the header is then the codeword that belongs to nothing.
      b.literal_lengths.assign(257, 0);
      b.literal_lengths[256] = 1;
      b.distance_lengths.assign(1 + Below(random, 30), 0);
      b.tokens.push_back(DeflateToken{});
      b.tokens.back().raw_symbol_bits = 1;
      b.tokens.back().raw_symbol = 1;
      return b;
    case StreamFault::unused_distance_codeword: {
      // A distance code of one codeword: its other one; or no distance code at all.
      tokens.push_back(MatchToken(3 + Below(random, 30), 1));
      tokens.back().raw_distance_bits = 1;
      tokens.back().raw_distance = 1;
      tokens.push_back(EndToken());
      b = DynamicBlockOf(tokens, random);
      // Replaced only after the block is made, because MakeDynamic draws a table of its own. One
      // codeword of one bit is 0, which leaves the raw bit 1 unused; in a table without codewords
      // either bit will do, so the other branch draws it. The match is the last token but one,
      // before the end token.
      b.distance_lengths.assign(1 + Below(random, 30), 0);
      if (Chance(random, 60)) {
        b.distance_lengths[Below(random, static_cast<unsigned>(b.distance_lengths.size()))] = 1;
      } else {
        b.tokens[b.tokens.size() - 2].raw_distance = static_cast<uint16_t>(Below(random, 2));
      }
      return b;
    }
    default:
      break;
  }
  // The faults of a dynamic block's header.
  tokens.push_back(MatchToken(3, 1));
  tokens.push_back(EndToken());
  // One match gives the block both a length and a distance symbol, so each of its two tables has a
  // codeword to break. The header parts stay empty, and the writer derives them from the tables as
  // changed below.
  b = DynamicBlockOf(tokens, random);
  switch (fault) {
    case StreamFault::too_many_length_codes:
      // The added lengths are 0 and leave the code itself as it was; the count alone is out of
      // range.
      b.literal_lengths.resize(287 + Below(random, 2), 0);
      break;
    case StreamFault::too_many_distance_codes:
      b.distance_lengths.resize(31 + Below(random, 2), 0);
      break;
    case StreamFault::missing_end_of_block:
      b.literal_lengths[256] = 0;
      break;
    case StreamFault::literal_code_oversubscribed:
    case StreamFault::literal_code_incomplete:
      // The block's code has the end-of-block code and a length symbol at least.
      BreakCode(b.literal_lengths, fault == StreamFault::literal_code_oversubscribed, random, 15);
      break;
    case StreamFault::distance_code_oversubscribed:
    case StreamFault::distance_code_incomplete:
      BreakCode(b.distance_lengths, fault == StreamFault::distance_code_oversubscribed, random, 15);
      break;
    case StreamFault::code_length_code_oversubscribed:
    case StreamFault::code_length_code_incomplete: {
      // The run-length tokens are fixed first and the broken code is set beside them; left empty,
      // it would be derived again as a complete one. A count of 19 sends every length, so a change
      // at the end of the storage order is written too.
      b.code_length_tokens = RunLengths(JoinedLengths(b));
      b.precode_lengths = PrecodeFor(b.code_length_tokens);
      b.precode_count = 19;
      const unsigned variant = Below(random, 4);
      if (fault == StreamFault::code_length_code_incomplete && variant == 0) {
        b.precode_lengths.assign(19, 0);  // no codes at all
      } else if (fault == StreamFault::code_length_code_incomplete && variant == 1) {
        b.precode_lengths.assign(19, 0);  // one codeword of one bit: zlib takes none here
        b.precode_lengths[Below(random, 19)] = 1;
      } else {
        BreakCode(b.precode_lengths, fault == StreamFault::code_length_code_oversubscribed, random,
                  7);
        b.precode_lengths.resize(19);
      }
      break;
    }
    case StreamFault::repeat_without_previous:
      // The code-length code is left for the writer, which derives it from these tokens and so has
      // a codeword for the added 16.
      b.code_length_tokens = RunLengths(JoinedLengths(b));
      b.code_length_tokens.insert(b.code_length_tokens.begin(),
                                  {16, static_cast<uint8_t>(Below(random, 4))});
      break;
    case StreamFault::repeat_past_end: {
      b.code_length_tokens = RunLengths(JoinedLengths(b));
      const CodeLengthToken last = b.code_length_tokens.back();
      b.code_length_tokens.pop_back();
      // The number of lengths that the dropped last token stood for. Whatever replaces it must
      // cover at least one more.
      const unsigned left = last.symbol < 16 ? 1 : (last.symbol == 18 ? 11u : 3u) + last.extra;
      // No single token covers more than 138, so this takes two: 18 with the extra value 126 gives
      // 137 zeros and 17 with 0 gives 3, which makes 140.
      if (left == 138) {
        b.code_length_tokens.push_back({18, 126});
        b.code_length_tokens.push_back({17, 0});
      } else if (left < 6 && last.symbol != 17 && last.symbol != 18 && Chance(random, 40)) {
        b.code_length_tokens.push_back({16, static_cast<uint8_t>(std::max(left + 1, 3u) - 3)});
      } else {
        // Between left + 1 and 138 zeros, and never fewer than the 3 that a 17 can say. With left
        // = 1, a draw of 0 gives 2, which is raised to 3; from 11 on, symbol 18 takes over.
        const unsigned repeat = std::max(left + 1 + Below(random, 138 - left), 3u);
        if (repeat <= 10) {
          b.code_length_tokens.push_back({17, static_cast<uint8_t>(repeat - 3)});
        } else {
          b.code_length_tokens.push_back({18, static_cast<uint8_t>(repeat - 11)});
        }
      }
      break;
    }
    default:
      break;
  }
  return b;
}

}  // namespace

// ---- tokens ------------------------------------------------------------------------------

DeflateToken LiteralToken(uint8_t byte) {
  DeflateToken t;
  t.symbol = byte;
  return t;
}

// Takes lengths of 3 to 258 and distances of 1 to 32768. MatchToken(20, 100) gives the symbol 269
// with the extra value 1 and the distance symbol 13 with the extra value 3.
DeflateToken MatchToken(unsigned length, unsigned distance) {
  DeflateToken t;
  const unsigned ls = LengthSymbol(length);
  const unsigned ds = DistanceSymbol(distance);
  t.symbol = static_cast<uint16_t>(257 + ls);
  t.length_extra = static_cast<uint16_t>(length - kLengthBase[ls]);
  t.distance_symbol = static_cast<uint16_t>(ds);
  t.distance_extra = static_cast<uint16_t>(distance - kDistanceBase[ds]);
  return t;
}

DeflateToken EndToken() {
  DeflateToken t;
  t.symbol = 256;
  return t;
}

// 286 and 287 don't count as matches, which keeps them out of the length tables in the functions
// below.
bool IsMatch(const DeflateToken& t) {
  return t.symbol >= 257 && t.symbol <= 285;
}

unsigned MatchLength(const DeflateToken& t) {
  return IsMatch(t) ? kLengthBase[t.symbol - 257] + t.length_extra : 0;
}

// 0 stands for no distance, as real ones start at 1; the distance symbols 30 and 31 get it too.
unsigned MatchDistance(const DeflateToken& t) {
  return IsMatch(t) && t.distance_symbol < 30 ? kDistanceBase[t.distance_symbol] + t.distance_extra
                                              : 0;
}

// ---- streams -----------------------------------------------------------------------------

std::vector<uint8_t> WriteDeflate(const DeflateStream& stream) {
  // One writer serves all blocks, because a block may start in the middle of a byte. Blocks after
  // a final one are written as well, and the last byte is filled up with zeros.
  BitWriter w;
  for (const DeflateBlock& b : stream.blocks) WriteBlock(w, b);
  return w.bytes;
}

std::vector<uint8_t> FixedLengths() {
  // 288 literal and length codes, then 32 distance codes of 5 bits; writer and parser split the
  // vector at 288. The symbols 286, 287, 30 and 31 are never valid in data, but they have to be
  // here for the other codewords to come out right.
  std::vector<uint8_t> lengths(288 + 32, 5);
  std::fill(lengths.begin(), lengths.begin() + 144, 8);
  std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
  std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
  std::fill(lengths.begin() + 280, lengths.begin() + 288, 8);
  return lengths;
}

// Reads blocks up to the first final one. `consumed` is then the number of bytes touched, a partly
// used last byte included, so bytes after the stream are left to the caller. On failure it is not
// set, while `stream` and `data` keep what was read so far, the last block perhaps half filled.
bool ParseDeflate(const uint8_t* bytes, size_t size, DeflateStream* stream,
                  std::vector<uint8_t>* data, size_t* consumed) {
  BitReader r{bytes, size};
  stream->blocks.clear();
  data->clear();
  for (;;) {
    stream->blocks.emplace_back();
    if (!ParseBlock(r, &stream->blocks.back(), data)) return false;
    if (stream->blocks.back().final) break;
  }
  *consumed = (r.at + 7) / 8;
  return true;
}

uint32_t AdlerOf(const std::vector<uint8_t>& data) {
  uint32_t s1 = 1, s2 = 0;
  for (uint8_t byte : data) {
    // s2 adds up s1 after each byte, so it depends on the order of the bytes. The single byte 61
    // gives s1 = s2 = 98, hence 00620062; no data at all gives 1. Reducing at every byte keeps the
    // sums far from overflow.
    s1 = (s1 + byte) % 65521;
    s2 = (s2 + s1) % 65521;
  }
  return s2 << 16 | s1;
}

std::vector<uint8_t> ZlibWrap(const std::vector<uint8_t>& deflate, const std::vector<uint8_t>& data,
                              unsigned window_bits) {
  std::vector<uint8_t> z;
  z.reserve(deflate.size() + 6);
  // Window sizes of 2^8 to 2^15 are stored as 0 to 7 in the high half, with method 8, deflate, in
  // the low one; 15 gives 78.
  z.push_back(static_cast<uint8_t>((window_bits - 8) << 4 | 8));
  z.push_back(0x80);
  FixHeaderCheck(z);
  for (uint8_t byte : deflate) z.push_back(byte);
  // The checksum is that of `data` as passed in, whatever the deflate bytes decode to; it is
  // stored big-endian, unlike the fields inside deflate.
  const uint32_t adler = AdlerOf(data);
  for (int shift = 24; shift >= 0; shift -= 8) z.push_back(static_cast<uint8_t>(adler >> shift));
  return z;
}

std::vector<uint8_t> RandomCompleteLengths(StreamRandom& random, size_t count,
                                           const std::vector<uint16_t>& used, unsigned longest) {
  // Leaves of a code tree, split at random until there is one for each symbol: now the
  // deepest leaf that can grow, now any, so that both long and even codes come out.
  std::vector<uint8_t> leaves = {1, 1};
  // Splitting a leaf of length n into two of n + 1 keeps the code complete: {1, 1} becomes {2, 1,
  // 2}, then perhaps {3, 1, 2, 3}. There are two leaves from the start, so with fewer symbols than
  // that a leaf is left over and the code is not complete.
  while (leaves.size() < used.size()) {
    std::vector<size_t> growable;
    for (size_t i = 0; i < leaves.size(); ++i) {
      if (leaves[i] < longest) growable.push_back(i);
    }
    // Every leaf is at the limit, so the tree can't grow; the symbols beyond the number of leaves
    // then stay without a codeword.
    if (growable.empty()) break;
    size_t pick = growable[Below(random, static_cast<unsigned>(growable.size()))];
    if (Chance(random, 30)) {
      for (size_t i : growable) {
        if (leaves[i] > leaves[pick]) pick = i;
      }
    }
    ++leaves[pick];
    leaves.push_back(leaves[pick]);
  }
  // Without the shuffle the lengths would follow the order in which the leaves were split, and the
  // first symbols of `used` would tend to get particular ones.
  std::shuffle(leaves.begin(), leaves.end(), random);
  std::vector<uint8_t> lengths(count, 0);
  for (size_t i = 0; i < used.size() && i < leaves.size(); ++i) lengths[used[i]] = leaves[i];
  return lengths;
}

std::vector<DeflateToken> TokensFor(const std::vector<uint8_t>& data, StreamRandom& random,
                                    unsigned max_distance) {
  std::vector<DeflateToken> tokens;
  std::unordered_map<uint32_t, std::vector<size_t>> seen;  // 3-byte prefix -> positions
  const unsigned literal_percent = Below(random, 40);
  for (size_t i = 0; i < data.size();) {
    size_t best_length = 0, best_distance = 0;
    if (i + 3 <= data.size()) {
      const uint32_t key = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
      std::vector<size_t>& positions = seen[key];
      // Tries the eight latest positions with the same three bytes, nearest first; once one is too
      // far, those before it are farther still. Positions are noted where a token starts, so those
      // inside a match are not found later.
      for (size_t k = positions.size(); k-- > 0 && positions.size() - k <= 8;) {
        const size_t distance = i - positions[k];
        if (distance > max_distance) break;
        size_t length = 0;
        // The source may run into the bytes being matched: in "aaaa" the second byte starts a
        // match of length 3 at distance 1.
        while (length < 258 && i + length < data.size() &&
               data[i + length] == data[i + length - distance]) {
          ++length;
        }
        // A strict comparison, so among equally long matches the nearest stays.
        if (length > best_length) best_length = length, best_distance = distance;
      }
      positions.push_back(i);
    }
    if (best_length >= 3 && !Chance(random, literal_percent)) {
      // Now and then a match is cut to a random length from 3 up to the one found, for 10 a draw
      // of 0 to 7 on top of 3. The bytes left over are then matched or written as literals in the
      // next rounds.
      if (Chance(random, 20))
        best_length = 3 + Below(random, static_cast<unsigned>(best_length - 2));
      tokens.push_back(
          MatchToken(static_cast<unsigned>(best_length), static_cast<unsigned>(best_distance)));
      i += best_length;
    } else {
      tokens.push_back(LiteralToken(data[i]));
      ++i;
    }
  }
  return tokens;
}

// The tokens must come without end tokens, since RandomBlock adds one to each coded block. They
// must also stand for `data` from its start, because stored blocks copy their bytes from there.
DeflateStream RandomStream(const std::vector<uint8_t>& data,
                           const std::vector<DeflateToken>& tokens, StreamRandom& random) {
  DeflateStream stream;
  // Two streams in five stay in one piece; the others get 1 to 6 cuts. Cuts may coincide or fall
  // at 0, which gives blocks without output.
  const unsigned cuts = Below(random, 100) < 40 ? 0 : 1 + Below(random, 6);
  std::vector<size_t> ends;
  for (unsigned i = 0; i < cuts && !tokens.empty(); ++i)
    ends.push_back(Below(random, static_cast<unsigned>(tokens.size())));
  // The end of the tokens is always a cut, so none are lost and there is a block even when there
  // are no tokens.
  ends.push_back(tokens.size());
  std::sort(ends.begin(), ends.end());
  size_t token_at = 0, byte_at = 0;
  for (size_t end : ends) {
    if (Chance(random, 12)) stream.blocks.push_back(EmptyStoredBlock());  // a sync flush
    std::vector<DeflateToken> part(tokens.begin() + static_cast<ptrdiff_t>(token_at),
                                   tokens.begin() + static_cast<ptrdiff_t>(end));
    // Counted before the tokens are moved into the block; afterwards `part` could no longer be
    // relied on.
    const size_t bytes = OutputOf(part);
    stream.blocks.push_back(RandomBlock(data, byte_at, bytes, std::move(part), random));
    token_at = end;
    byte_at += bytes;
  }
  if (Chance(random, 10)) {
    // An empty block with the end-of-block code alone.
    stream.blocks.push_back(DynamicBlockOf({EndToken()}, random));
  }
  stream.blocks.back().final = true;
  return stream;
}

const char* StreamFaultName(StreamFault fault) {
  // Indexed by the value of the enumerator, so the names must stay in the order of the
  // enumeration. With fewer names than kStreamFaultCount the last entries would be null pointers,
  // and the compiler would accept it.
  static const char* const kNames[kStreamFaultCount] = {"bad_header_check",
                                                        "bad_method",
                                                        "window_too_large",
                                                        "preset_dictionary",
                                                        "bad_block_type",
                                                        "stored_length_mismatch",
                                                        "too_many_length_codes",
                                                        "too_many_distance_codes",
                                                        "code_length_code_oversubscribed",
                                                        "code_length_code_incomplete",
                                                        "repeat_without_previous",
                                                        "repeat_past_end",
                                                        "missing_end_of_block",
                                                        "literal_code_oversubscribed",
                                                        "literal_code_incomplete",
                                                        "distance_code_oversubscribed",
                                                        "distance_code_incomplete",
                                                        "unused_literal_codeword",
                                                        "invalid_length_symbol",
                                                        "unused_distance_codeword",
                                                        "invalid_distance_symbol",
                                                        "distance_too_far_back",
                                                        "distance_beyond_window",
                                                        "bad_adler32",
                                                        "data_after_end"};
  const unsigned index = static_cast<unsigned>(fault);
  return index < kStreamFaultCount ? kNames[index] : "unknown";
}

// True for the faults that lie in the zlib header or checksum, and for a match beyond the window,
// because raw deflate doesn't state a window size.
bool FaultNeedsWrapper(StreamFault fault) {
  switch (fault) {
    case StreamFault::bad_header_check:
    case StreamFault::bad_method:
    case StreamFault::window_too_large:
    case StreamFault::preset_dictionary:
    case StreamFault::distance_beyond_window:
    case StreamFault::bad_adler32:
      return true;
    default:
      return false;
  }
}

namespace {

// The stream with the fault in a block after the first `keep` blocks of a well-formed one.
FaultyStream DeflateFault(StreamFault fault, const std::vector<uint8_t>& data, bool zlib_wrapper,
                          StreamRandom& random) {
  DeflateStream stream = RandomStream(data, TokensFor(data, random, 32768), random);
  std::vector<uint8_t> inflated;
  // The block at `keep` and those after it are dropped, so the faulty block takes the place of one
  // of them and may even come first.
  size_t keep = Below(random, static_cast<unsigned>(stream.blocks.size()));
  // The output before each block, to place the distance faults.
  std::vector<size_t> before(1, 0);
  for (const DeflateBlock& b : stream.blocks) {
    before.push_back(before.back() + (b.type == 0 ? b.stored.size() : OutputOf(b.tokens)));
  }
  unsigned window_bits = 15;
  // FaultyBlock may put 8 literals ahead of its match and still needs a distance above that output
  // but not above 32768. Where the output is already too long for this, the fault moves to the
  // first block, with nothing before it.
  if (fault == StreamFault::distance_too_far_back && before[keep] + 9 >= 32768) keep = 0;
  DeflateBlock faulty;
  if (fault == StreamFault::distance_beyond_window) {
    // Literals enough for a window of 2^bits and a match reaching beyond it, within the
    // data; every match of the stream within that window.
    window_bits = 8 + Below(random, 7);
    const size_t window = size_t{1} << window_bits;
    stream = RandomStream(data, TokensFor(data, random, static_cast<unsigned>(window)), random);
    keep = stream.blocks.size();
    size_t output = 0;
    for (const DeflateBlock& b : stream.blocks)
      output += b.type == 0 ? b.stored.size() : OutputOf(b.tokens);
    // Brings the output past the window, so that the distance is wrong for the window and not for
    // the data. With a window of 256 and 100 bytes so far, 157 literals make 257, and the match
    // gets the distance 257.
    std::vector<DeflateToken> tokens =
        RandomLiterals(random, output > window ? 1 : window + 1 - output);
    output += tokens.size();
    const size_t reach = std::min<size_t>(output, 32768);
    tokens.push_back(MatchToken(
        3 + Below(random, 256),
        static_cast<unsigned>(window + 1 + Below(random, static_cast<unsigned>(reach - window)))));
    tokens.push_back(EndToken());
    faulty = Chance(random, 50) ? DynamicBlockOf(tokens, random) : DeflateBlock{};
    faulty.tokens = tokens;
  } else {
    faulty = FaultyBlock(fault, before[keep], random);
  }
  stream.blocks.resize(keep);
  // A final block ahead of the faulty one would end the stream before the fault is reached.
  for (DeflateBlock& b : stream.blocks) b.final = false;
  stream.blocks.push_back(faulty);
  stream.blocks.back().final = Chance(random, 50);
  std::vector<uint8_t> bytes = WriteDeflate(stream);
  // Bytes after the faulty block, as a stream would go on.
  for (unsigned i = Below(random, 16); i > 0; --i) bytes.push_back(static_cast<uint8_t>(random()));
  if (!zlib_wrapper) return {bytes, false};
  return {ZlibWrap(bytes, data, window_bits), true};
}

}  // namespace

FaultyStream MakeFaultyStream(StreamFault fault, const std::vector<uint8_t>& data,
                              bool zlib_wrapper, StreamRandom& random) {
  // Some faults exist only with the zlib framing, so it may be added without being asked for; the
  // flag in the result tells which kind of stream came out.
  zlib_wrapper = zlib_wrapper || FaultNeedsWrapper(fault);
  if (fault == StreamFault::distance_beyond_window) return DeflateFault(fault, data, true, random);
  const bool in_header =
      fault == StreamFault::bad_header_check || fault == StreamFault::bad_method ||
      fault == StreamFault::window_too_large || fault == StreamFault::preset_dictionary;
  if (!in_header && fault != StreamFault::bad_adler32 && fault != StreamFault::data_after_end) {
    return DeflateFault(fault, data, zlib_wrapper, random);
  }
  // The remaining faults leave the deflate data valid and change what surrounds it.
  const DeflateStream stream = RandomStream(data, TokensFor(data, random, 32768), random);
  std::vector<uint8_t> bytes = WriteDeflate(stream);
  if (zlib_wrapper) bytes = ZlibWrap(bytes, data);
  switch (fault) {
    case StreamFault::bad_header_check:
      // One flipped bit among the low five changes the header's value by 16 at most, so it can't
      // be a multiple of 31 again.
      bytes[1] = static_cast<uint8_t>(bytes[1] ^ (1u << Below(random, 5)));
      break;
    case StreamFault::bad_method: {
      // Any method but 8: the draws 0 to 7 stand as they are, and 8 to 14 become 9 to 15. The
      // check bits are then put right, which leaves the method as the one thing wrong.
      unsigned method = Below(random, 15);
      if (method >= 8) ++method;
      bytes[0] = static_cast<uint8_t>((bytes[0] & 0xF0) | method);
      FixHeaderCheck(bytes);
      break;
    }
    case StreamFault::window_too_large:
      // Window codes 8 to 15, above the 7 that stands for the largest window of 32768 bytes.
      bytes[0] = static_cast<uint8_t>((8 + Below(random, 8)) << 4 | 8);
      FixHeaderCheck(bytes);
      break;
    case StreamFault::preset_dictionary: {
      // Bit 5 announces a dictionary. FixHeaderCheck keeps it, and the four bytes of the
      // dictionary's identifier have to follow the header, before the deflate data.
      bytes[1] = static_cast<uint8_t>(bytes[1] | 0x20);
      FixHeaderCheck(bytes);
      const uint32_t id = static_cast<uint32_t>(random());
      const uint8_t dictionary_id[4] = {static_cast<uint8_t>(id >> 24),
                                        static_cast<uint8_t>(id >> 16),
                                        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
      bytes.insert(bytes.begin() + 2, dictionary_id, dictionary_id + 4);
      break;
    }
    case StreamFault::bad_adler32:
      // The value is never 0, so the chosen byte of the checksum always changes.
      bytes[bytes.size() - 1 - Below(random, 4)] ^= static_cast<uint8_t>(1 + Below(random, 255));
      break;
    default:  // data_after_end
      for (unsigned i = 1 + Below(random, 16); i > 0; --i)
        bytes.push_back(static_cast<uint8_t>(random()));
      break;
  }
  return {bytes, zlib_wrapper};
}

// Makes one random change, which may leave the stream valid, break it or, where the change doesn't
// suit the chosen block, do nothing. Two draws in ten put in a block with a known fault. `b`
// refers into `blocks`, so no case may use it after inserting a block.
void MutateStream(DeflateStream* stream, const std::vector<uint8_t>& data, StreamRandom& random) {
  std::vector<DeflateBlock>& blocks = stream->blocks;
  if (blocks.empty()) return;
  DeflateBlock& b = blocks[Below(random, static_cast<unsigned>(blocks.size()))];
  switch (Below(random, 10)) {
    case 0: {  // the same data cut into other blocks with other codes
      std::vector<DeflateToken> tokens;
      for (const DeflateBlock& block : blocks) {
        if (block.type == 0) {
          for (uint8_t byte : block.stored) tokens.push_back(LiteralToken(byte));
        }
        for (const DeflateToken& t : block.tokens) {
          // The old end tokens are left out because RandomStream closes each new block itself; one
          // in the middle would end its block early.
          if (t.symbol != 256) tokens.push_back(t);
        }
      }
      *stream = RandomStream(data, tokens, random);
      return;
    }
    case 1:  // a code length
      if (b.type == 2) {
        std::vector<uint8_t>& lengths = Chance(random, 70) ? b.literal_lengths : b.distance_lengths;
        lengths[Below(random, static_cast<unsigned>(lengths.size()))] =
            static_cast<uint8_t>(Below(random, 16));
        // The header parts described the old lengths. Cleared, they are derived again when the
        // block is written, so the changed length really reaches the stream.
        b.code_length_tokens.clear();
        b.precode_lengths.clear();
        b.precode_count = 0;
      }
      return;
    case 2:  // the code counts
      if (b.type == 2) {
        if (Chance(random, 50)) {
          // May cut the table or lengthen it with zeros. Tokens whose symbol falls off the end are
          // then written as no bits at all.
          b.literal_lengths.resize(257 + Below(random, 32), 0);
        } else {
          b.distance_lengths.resize(1 + Below(random, 32), 0);
        }
        b.code_length_tokens.clear();
        b.precode_lengths.clear();
        b.precode_count = 0;
      }
      return;
    case 3:  // a token's values
      if (!b.tokens.empty()) {
        DeflateToken& t = b.tokens[Below(random, static_cast<unsigned>(b.tokens.size()))];
        switch (Below(random, 4)) {
          case 0:
            t.symbol = static_cast<uint16_t>(Below(random, 288));
            break;
          case 1:
            // The value may be too large for its symbol: the writer keeps the low bits, so 31 on a
            // symbol with 2 extra bits comes out as 3.
            t.length_extra = static_cast<uint16_t>(Below(random, 32));
            break;
          case 2:
            t.distance_symbol = static_cast<uint16_t>(Below(random, 32));
            break;
          default:
            t.distance_extra = static_cast<uint16_t>(Below(random, 8192));
            break;
        }
      }
      return;
    case 4:  // a token more or fewer
      if (!b.tokens.empty()) {
        const size_t at = Below(random, static_cast<unsigned>(b.tokens.size()));
        if (Chance(random, 50)) {
          // This may take the end token, and the reader then runs on into the next block's bits.
          // An insertion goes before an existing token, so a closing end token stays last.
          b.tokens.erase(b.tokens.begin() + static_cast<ptrdiff_t>(at));
        } else {
          b.tokens.insert(b.tokens.begin() + static_cast<ptrdiff_t>(at),
                          MatchToken(3 + Below(random, 256), 1 + Below(random, 32768)));
        }
      }
      return;
    case 5:  // a block's end or type
      if (Chance(random, 50)) {
        b.final = !b.final;
      } else if (b.type == 2 && !b.tokens.empty()) {
        // The tokens stay and are written with the fixed code; the old tables remain in the block
        // unused. The other way round, new tables are drawn to suit the tokens.
        b.type = 1;
      } else if (b.type == 1) {
        MakeDynamic(&b, random);
      }
      return;
    case 6:  // a flush marker
      // The place is always before an existing block, so the stream's last block, normally the
      // final one, stays last.
      blocks.insert(blocks.begin() +
                        static_cast<ptrdiff_t>(Below(random, static_cast<unsigned>(blocks.size()))),
                    EmptyStoredBlock());
      return;
    case 7:  // the code-length code
      if (b.type == 2) {
        // Both parts are filled in first, since a block may have left them for the writer to
        // derive; once set they are written as they are, so the change made below is kept.
        if (b.code_length_tokens.empty()) b.code_length_tokens = RunLengths(JoinedLengths(b));
        if (b.precode_lengths.empty()) b.precode_lengths = PrecodeFor(b.code_length_tokens);
        if (Chance(random, 50)) {
          b.precode_lengths[Below(random, 19)] = static_cast<uint8_t>(Below(random, 8));
        } else {
          CodeLengthToken& t = b.code_length_tokens[Below(
              random, static_cast<unsigned>(b.code_length_tokens.size()))];
          t.symbol = static_cast<uint8_t>(Below(random, 19));
          t.extra = static_cast<uint8_t>(Below(random, 128));
        }
      }
      return;
    default: {  // a fault in the deflate data
      size_t at = Below(random, static_cast<unsigned>(blocks.size()));
      size_t before = 0;
      for (size_t i = 0; i < at; ++i)
        before += blocks[i].type == 0 ? blocks[i].stored.size() : OutputOf(blocks[i].tokens);
      // The faults that can be made inside the deflate data. Those of the framing, the window and
      // the bytes after the end have no place in a list of blocks.
      static constexpr StreamFault kDataFaults[] = {StreamFault::bad_block_type,
                                                    StreamFault::stored_length_mismatch,
                                                    StreamFault::too_many_length_codes,
                                                    StreamFault::too_many_distance_codes,
                                                    StreamFault::code_length_code_oversubscribed,
                                                    StreamFault::code_length_code_incomplete,
                                                    StreamFault::repeat_without_previous,
                                                    StreamFault::repeat_past_end,
                                                    StreamFault::missing_end_of_block,
                                                    StreamFault::literal_code_oversubscribed,
                                                    StreamFault::literal_code_incomplete,
                                                    StreamFault::distance_code_oversubscribed,
                                                    StreamFault::distance_code_incomplete,
                                                    StreamFault::unused_literal_codeword,
                                                    StreamFault::invalid_length_symbol,
                                                    StreamFault::unused_distance_codeword,
                                                    StreamFault::invalid_distance_symbol,
                                                    StreamFault::distance_too_far_back};
      const StreamFault fault = kDataFaults[Below(random, std::size(kDataFaults))];
      // The same limit as in DeflateFault: too far into the output no distance would be left that
      // is out of reach, so the block goes to the front instead.
      if (fault == StreamFault::distance_too_far_back && before + 9 >= 32768) at = 0, before = 0;
      blocks.insert(blocks.begin() + static_cast<ptrdiff_t>(at),
                    FaultyBlock(fault, before, random));
      return;
    }
  }
}

}  // namespace kvt::test
