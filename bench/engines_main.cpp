// Whether a decompressor judges deflate streams as zlib does: the check behind the read's
// choice of zlib as its engine (docs/performance.md).
//
//   kvtpng32_bench_engines
//
// Builds deflate streams by hand, some well-formed and some that break a rule of the
// format (RFC 1951) in a way a decoder may overlook, inflates each with zlib and with
// libdeflate, and prints one line per stream: what each made of it.  The read may use a
// decompressor only if it refuses every stream that zlib refuses, since libpng, which
// inflates with zlib, must stay the judge of every file.  Exits 1 when libdeflate accepts
// a stream that zlib refuses (or is missing), 2 when a well-formed control is refused, 0
// when the two agree on all of them.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef KVTPNG32_BENCH_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

// Bits in the order deflate packs them: values from the least significant bit, Huffman
// codes from the most significant.
struct BitWriter {
  std::vector<uint8_t> bytes;
  unsigned used = 0;  // bits of the last byte taken

  void Bit(unsigned bit) {
    if (used == 0) bytes.push_back(0);
    bytes.back() = static_cast<uint8_t>(bytes.back() | (bit & 1) << used);
    used = (used + 1) % 8;
  }
  void Value(unsigned value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) Bit(value >> i);
  }
  void Code(unsigned code, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) Bit(code >> i);
  }
};

struct Symbol {
  bool distance;  // a distance symbol, else a literal/length symbol
  unsigned value;
};

// The canonical codes of `lengths` (RFC 1951, 3.2.2): code[s], 0 where lengths[s] is 0.
std::vector<unsigned> CanonicalCodes(const std::vector<unsigned>& lengths) {
  unsigned count[16] = {};
  for (unsigned length : lengths) ++count[length];
  count[0] = 0;
  unsigned next[16] = {};
  for (unsigned bits = 1, code = 0; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::vector<unsigned> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s]) codes[s] = next[lengths[s]]++;
  }
  return codes;
}

// A final block with the fixed codes (RFC 1951, 3.2.6).
std::vector<uint8_t> FixedBlock(const std::vector<Symbol>& symbols) {
  BitWriter w;
  w.Value(1, 1);
  w.Value(1, 2);
  for (const Symbol& s : symbols) {
    const unsigned v = s.value;
    if (s.distance) {
      w.Code(v, 5);
    } else if (v < 144) {
      w.Code(0x30 + v, 8);
    } else if (v < 256) {
      w.Code(0x190 + v - 144, 9);
    } else if (v < 280) {
      w.Code(v - 256, 7);
    } else {
      w.Code(0xC0 + v - 280, 8);
    }
  }
  return w.bytes;
}

// Code lengths of at most 15 bits for `count` symbols that fill `space` units of the code
// space exactly (a unit is 2^-15 of it), each symbol taking the largest share that leaves
// the others at least a unit each.  Empty when no such lengths are found.
std::vector<unsigned> FillingLengths(unsigned count, uint32_t space, unsigned shortest) {
  std::vector<unsigned> lengths(count, 0);
  for (unsigned s = 0; s < count; ++s) {
    const unsigned after = count - s - 1;
    for (unsigned bits = shortest; bits <= 15 && lengths[s] == 0; ++bits) {
      const uint32_t share = 1u << (15 - bits);
      if (space >= share + after && (after > 0 || space == share)) {
        lengths[s] = bits;
        space -= share;
      }
    }
    if (lengths[s] == 0) return {};
  }
  return lengths;
}

// A final block with dynamic codes for `literals` literal/length symbols and `distances`
// distance symbols (the header's HLIT + 257 and HDIST + 1), coding the bytes "ab".  The
// literals take 9 bits each (half the code space), end-of-block 2 bits, the length symbols
// and the distance symbols complete codes of their own.
std::vector<uint8_t> DynamicBlock(unsigned literals, unsigned distances) {
  std::vector<unsigned> literal_lengths(256, 9);
  literal_lengths.push_back(2);
  const std::vector<unsigned> lengths = FillingLengths(literals - 257, 1u << 13, 3);
  const std::vector<unsigned> distance_lengths = FillingLengths(distances, 1u << 15, 1);
  if (lengths.empty() || distance_lengths.empty()) return {};
  literal_lengths.insert(literal_lengths.end(), lengths.begin(), lengths.end());
  // Code-length code: lengths 0..15 five bits each (half the space), 16 and 17 two bits.
  std::vector<unsigned> precode(19, 0);
  for (unsigned s = 0; s < 16; ++s) precode[s] = 5;
  precode[16] = precode[17] = 2;
  const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

  BitWriter w;
  w.Value(1, 1);
  w.Value(2, 2);
  w.Value(literals - 257, 5);
  w.Value(distances - 1, 5);
  w.Value(19 - 4, 4);
  for (unsigned s : order) w.Value(precode[s], 3);
  const std::vector<unsigned> precodes = CanonicalCodes(precode);
  for (unsigned length : literal_lengths) w.Code(precodes[length], precode[length]);
  for (unsigned length : distance_lengths) w.Code(precodes[length], precode[length]);
  const std::vector<unsigned> codes = CanonicalCodes(literal_lengths);
  for (unsigned symbol : {97u, 98u, 256u}) w.Code(codes[symbol], literal_lengths[symbol]);
  return w.bytes;
}

struct Verdict {
  bool accepted;
};

Verdict Zlib(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return {false};
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_FINISH);
  const Verdict verdict{result == Z_STREAM_END};
  inflateEnd(&z);
  return verdict;
}

#ifdef KVTPNG32_BENCH_HAVE_LIBDEFLATE
Verdict Libdeflate(const std::vector<uint8_t>& stream, std::vector<uint8_t>& out) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) return {false};
  size_t got = 0;
  const libdeflate_result result =
      libdeflate_deflate_decompress(d, stream.data(), stream.size(), out.data(), out.size(), &got);
  libdeflate_free_decompressor(d);
  return {result == LIBDEFLATE_SUCCESS};
}
#endif

}  // namespace

int main() {
  const Symbol a{false, 97}, end{false, 256};
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    bool well_formed;  // a control: every decoder must take it
  };
  const Case cases[] = {
      {"fixed codes, a literal and a match (well-formed)",
       FixedBlock({a, {false, 257}, {true, 0}, end}), true},
      {"fixed codes, length symbol 286", FixedBlock({a, {false, 286}, {true, 0}, end}), false},
      {"fixed codes, length symbol 287", FixedBlock({a, {false, 287}, {true, 0}, end}), false},
      {"fixed codes, distance symbol 30", FixedBlock({a, a, a, a, {false, 257}, {true, 30}, end}),
       false},
      {"dynamic codes, 286 and 30 symbols (well-formed)", DynamicBlock(286, 30), true},
      {"dynamic codes, 288 literal/length symbols", DynamicBlock(288, 30), false},
      {"dynamic codes, 32 distance symbols", DynamicBlock(286, 32), false},
  };
  std::printf("zlib %s", zlibVersion());
#ifdef KVTPNG32_BENCH_HAVE_LIBDEFLATE
  std::printf(", libdeflate %s\n", LIBDEFLATE_VERSION_STRING);
#else
  std::printf("; libdeflate was not found when this was built\n");
  return 1;
#endif
  bool lenient = false;
  std::vector<uint8_t> out(1 << 16);
  for (const Case& c : cases) {
    const Verdict z = Zlib(c.stream, out);
#ifdef KVTPNG32_BENCH_HAVE_LIBDEFLATE
    const Verdict d = Libdeflate(c.stream, out);
    if (c.stream.empty() || (c.well_formed && !(z.accepted && d.accepted))) {
      std::printf("the stream \"%s\" is not made as it should be\n", c.what);
      return 2;
    }
    if (d.accepted && !z.accepted) lenient = true;
    std::printf("  %-50s zlib: %-8s libdeflate: %s\n", c.what, z.accepted ? "accepts" : "refuses",
                d.accepted ? "accepts" : "refuses");
#endif
  }
  std::printf(lenient ? "libdeflate accepts streams that zlib refuses\n"
                      : "libdeflate judges these streams as zlib does\n");
  return lenient ? 1 : 0;
}
