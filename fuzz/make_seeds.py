#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets.

    make_seeds.py FOLDER

FOLDER/png gets small valid PNG files of every colour type, bit depth and interlacing,
with and without the ancillary chunks the read cares about (tRNS, bKGD, gAMA, sRGB,
iCCP) and those it skips (text, time, physical size), several IDAT chunk splits, and a
few odd but valid layouts, and the PngSuite images of tests/data/pngsuite, the broken ones
included.  FOLDER/block gets DIB blocks for the write target: header, colour table and
pixels at 1, 4, 8 and 24 bits, with assorted widths.  FOLDER/bmp gets the BMP files of
tests/data/bmp for the BMP reader's target, one of each flavour the reader reads.
FOLDER/inflate gets the inflate target's inputs (fuzz/inflate_input.h): the image data of
the PNG seeds as zlib streams, raw streams of zlib's deflate at every level and strategy
with sync flushes, and seeds for its generated streams, one for each fault.  FOLDER/parts
gets the parts target's inputs (fuzz/fuzz_parts.cpp): random fields, every bit count,
with and without damages.  Everything else is made here from a fixed random seed, so the
corpus is the same on every machine.
"""
import os
import random
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
BMP_FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data",
                            "bmp")
PNGSUITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data",
                        "pngsuite")
FORMATS = [(0, 1), (0, 2), (0, 4), (0, 8), (0, 16), (2, 8), (2, 16), (3, 1), (3, 2),
           (3, 4), (3, 8), (4, 8), (4, 16), (6, 8), (6, 16)]
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def pack_row(samples, depth):
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if depth == 8:
        return bytes(samples)
    out, bits, used = bytearray(), 0, 0
    for s in samples:
        bits = (bits << depth) | s
        used += depth
        if used == 8:
            out.append(bits)
            bits, used = 0, 0
    if used:
        out.append(bits << (8 - used))
    return bytes(out)


def raw_image(pixels, width, height, depth, channels, interlaced, rng):
    """Filtered scanlines (filter 0 or 1 per row) for the pixels, per pass if interlaced."""
    def rows(coords):
        out = bytearray()
        for line in coords:
            samples = [s for (x, y) in line for s in pixels[y][x]]
            data = pack_row(samples, depth)
            if rng.random() < 0.5:
                out.append(0)
                out += data
            else:  # Sub filter, on whole bytes per pixel
                bpp = max(1, depth * channels // 8)
                out.append(1)
                out += bytes((data[i] - (data[i - bpp] if i >= bpp else 0)) & 0xFF
                             for i in range(len(data)))
        return out

    if not interlaced:
        return rows([[(x, y) for x in range(width)] for y in range(height)])
    out = bytearray()
    for x0, y0, dx, dy in ADAM7:
        lines = [[(x, y) for x in range(x0, width, dx)] for y in range(y0, height, dy)]
        lines = [line for line in lines if line]
        out += rows(lines)
    return out


def make_png(rng, color_type, depth, width, height, interlaced=False, extras_before=(),
             extras_after=(), trns=False, bkgd=False, idat_pieces=1, level=6):
    channels = CHANNELS[color_type]
    top = (1 << depth) - 1
    entries = min(1 << depth, rng.randint(2, 256)) if color_type == 3 else 0
    if color_type == 3:
        top = entries - 1
    pixels = [[tuple(rng.randint(0, top) for _ in range(channels)) for _ in range(width)]
              for _ in range(height)]
    if color_type in (4, 6):  # make alpha 0, full and between all appear
        for y in range(height):
            for x in range(width):
                alpha = [0, top, rng.randint(0, top)][(x + y) % 3]
                pixels[y][x] = pixels[y][x][:-1] + (alpha,)
    out = SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0,
                                                  0, 1 if interlaced else 0))
    for extra in extras_before:
        out += extra
    if color_type == 3:
        out += chunk(b"PLTE", bytes(rng.randrange(256) for _ in range(3 * entries)))
    if trns:
        if color_type == 0:
            out += chunk(b"tRNS", struct.pack(">H", pixels[0][0][0]))
        elif color_type == 2:
            out += chunk(b"tRNS", struct.pack(">HHH", *pixels[0][0]))
        elif color_type == 3:
            out += chunk(b"tRNS", bytes(rng.randrange(256) for _ in range(rng.randint(1, entries))))
    if bkgd:
        if color_type in (0, 4):
            out += chunk(b"bKGD", struct.pack(">H", rng.randint(0, (1 << depth) - 1)))
        elif color_type in (2, 6):
            out += chunk(b"bKGD", struct.pack(">HHH", *(rng.randint(0, (1 << depth) - 1)
                                                       for _ in range(3))))
        else:
            out += chunk(b"bKGD", bytes([rng.randint(0, entries - 1)]))
    data = zlib.compress(bytes(raw_image(pixels, width, height, depth, channels, interlaced, rng)),
                         level)
    cuts = sorted([0, len(data)] + [rng.randint(0, len(data)) for _ in range(idat_pieces - 1)])
    for a, b in zip(cuts, cuts[1:]):
        out += chunk(b"IDAT", data[a:b])
    for extra in extras_after:
        out += extra
    return out + chunk(b"IEND", b"")


def icc_profile(colour_space):
    """The smallest profile libpng accepts: a 128-byte header and an empty tag table.

    Stored uncompressed: libpng wants an iCCP chunk of at least 92 bytes."""
    header = bytearray(132)
    struct.pack_into(">I", header, 0, len(header))
    struct.pack_into(">I", header, 8, 0x02100000)
    header[12:16] = b"mntr"
    header[16:20] = colour_space
    header[20:24] = b"XYZ "
    header[36:40] = b"acsp"
    struct.pack_into(">3I", header, 68, 0x0000F6D6, 0x00010000, 0x0000D32D)
    return bytes(header)


def png_seeds(rng):
    seeds = {}
    for color_type, depth in FORMATS:
        for interlaced in (False, True):
            name = "c%d_d%02d_%s" % (color_type, depth, "adam7" if interlaced else "plain")
            seeds[name + "_7x5.png"] = make_png(rng, color_type, depth, 7, 5, interlaced)
            seeds[name + "_1x1.png"] = make_png(rng, color_type, depth, 1, 1, interlaced)
            seeds[name + "_trns_bkgd_9x3.png"] = make_png(rng, color_type, depth, 9, 3, interlaced,
                                                          trns=True, bkgd=True)
    gama = chunk(b"gAMA", struct.pack(">I", 45455))
    srgb = chunk(b"sRGB", b"\x00")
    chrm = chunk(b"cHRM", struct.pack(">8I", 31270, 32900, 64000, 33000, 30000, 60000, 15000,
                                      6000))
    iccp = chunk(b"iCCP", b"profile\x00\x00" + zlib.compress(icc_profile(b"GRAY"), 0))
    sbit = chunk(b"sBIT", b"\x05\x06\x05")
    text = chunk(b"tEXt", b"Comment\x00made for the fuzzer")
    ztxt = chunk(b"zTXt", b"Comment\x00\x00" + zlib.compress(b"compressed text " * 20))
    itxt = chunk(b"iTXt", b"Title\x00\x00\x00en\x00Title\x00international text")
    phys = chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1))
    time = chunk(b"tIME", struct.pack(">HBBBBB", 2024, 1, 2, 3, 4, 5))
    seeds["rgba8_gama_9x4.png"] = make_png(rng, 6, 8, 9, 4, extras_before=[gama], bkgd=True)
    seeds["rgba16_gama_srgb_5x5.png"] = make_png(rng, 6, 16, 5, 5, True, [gama, srgb])
    seeds["ga8_chrm_iccp_6x3.png"] = make_png(rng, 4, 8, 6, 3, False, [chrm, iccp], bkgd=True)
    seeds["rgb8_sbit_text_after_4x4.png"] = make_png(rng, 2, 8, 4, 4, False, [sbit, text],
                                                     [ztxt, itxt, time])
    seeds["pal4_phys_text_11x2.png"] = make_png(rng, 3, 4, 11, 2, False, [phys, text], [text])
    seeds["gray8_many_idat_16x16.png"] = make_png(rng, 0, 8, 16, 16, idat_pieces=6)
    seeds["rgb8_level0_10x10.png"] = make_png(rng, 2, 8, 10, 10, level=0)
    seeds["gray2_wide_70x2.png"] = make_png(rng, 0, 2, 70, 2)
    seeds["pal1_tall_3x40_adam7.png"] = make_png(rng, 3, 1, 3, 40, True, trns=True)
    seeds["rgb16_trns_33x3_adam7.png"] = make_png(rng, 2, 16, 33, 3, True, trns=True, bkgd=True)
    seeds["rgb8_big_64x64.png"] = make_png(rng, 2, 8, 64, 64, level=1)
    for name in sorted(os.listdir(PNGSUITE)):
        if name.endswith(".png"):
            with open(os.path.join(PNGSUITE, name), "rb") as f:
                seeds["pngsuite_" + name] = f.read()
    return seeds


def block(bits, width, height, rng, clr_used=None, size=40):
    colors = 1 << bits if bits <= 8 else 0
    clr_used = colors if clr_used is None else clr_used
    stride = (bits * width + 31) // 32 * 4
    header = struct.pack("<IiiHHIIiiII", size, width, height, 1, bits, 0, stride * height, 0, 0,
                         clr_used, clr_used)
    table = bytes(rng.randrange(256) if i % 4 != 3 else 0 for i in range(4 * clr_used))
    pixels = bytes(rng.randrange(256) for _ in range(stride * height))
    return header + bytes(size - 40) + table + pixels


def block_seeds(rng):
    seeds = {}
    for bits in (1, 4, 8, 24):
        for width, height in ((1, 1), (3, 2), (7, 3), (9, 4), (33, 2)):
            seeds["b%02d_%dx%d.dib" % (bits, width, height)] = block(bits, width, height, rng)
    seeds["b24_clrused2_5x3.dib"] = block(24, 5, 3, rng, clr_used=2)
    seeds["b24_noise_64x64.dib"] = block(24, 64, 64, rng)  # more than 8,192 bytes of IDAT
    seeds["b08_flat_40x40.dib"] = block(8, 40, 40, random.Random(0)) [:1064] + bytes(40 * 40)
    return seeds


def bmp_seeds():
    seeds = {}
    for name in sorted(os.listdir(BMP_FIXTURES)):
        if name.endswith(".bmp"):
            with open(os.path.join(BMP_FIXTURES, name), "rb") as f:
                seeds[name] = f.read()
    return seeds


def inflate_input(kind, payload, rng, stop_at_flush=False):
    """The inflate target's header (kind, piece styles and seeds), then the payload."""
    first = kind | (4 if stop_at_flush else 0) | rng.randrange(4) << 3 | rng.randrange(8) << 5
    return bytes([first, rng.randrange(256), rng.randrange(256), rng.randrange(256)]) + payload


def idat_data(png):
    data, at = b"", 8
    while at + 12 <= len(png):
        (length,) = struct.unpack(">I", png[at:at + 4])
        if png[at + 4:at + 8] == b"IDAT":
            data += png[at + 8:at + 8 + length]
        at += 12 + length
    return data


def inflate_seeds(rng, pngs):
    seeds = {}
    for name, png in sorted(pngs.items()):
        data = idat_data(png)
        if data and png[:8] == SIGNATURE and len(seeds) < 60:
            seeds["idat_" + name.replace(".png", ".bin")] = inflate_input(1, data, rng)
    rows = bytes(rng.choice((0, 0, 1, 2, rng.randrange(256))) for _ in range(30000))
    for level in (0, 1, 6, 9):
        for strategy in (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE,
                         zlib.Z_FIXED):
            for bits in (9, 15):
                z = zlib.compressobj(level, zlib.DEFLATED, -bits, 8, strategy)
                raw = b"".join(z.compress(rows[i:i + 7000]) + z.flush(zlib.Z_SYNC_FLUSH)
                               for i in range(0, len(rows), 7000)) + z.flush()
                name = "raw_l%d_s%d_w%d.bin" % (level, strategy, bits)
                seeds[name] = inflate_input(0, raw, rng, stop_at_flush=True)
    for fault in range(25):
        payload = bytes([fault]) + bytes(rng.randrange(8) for _ in range(rng.randrange(2000)))
        seeds["fault_%02d.bin" % fault] = inflate_input(2 + rng.randrange(2), payload, rng)
    seeds["generated_clean.bin"] = inflate_input(3, b"\xff" + rows[:5000], rng)
    return seeds


def parts_seeds(rng):
    """Inputs of the parts target: its fields at random, a bit count each in turn, the
    first four without damages.  The fields: bit count (1 byte), width (2), height (1), the
    pixels' seed (4), segment and part bytes (2 each), threads (1), the number of chunk
    sizes (1) and the sizes (2 each), the number of damages (1) and the damages."""
    seeds = {}
    for n in range(24):
        fields = bytearray(rng.randrange(256) for _ in range(64))
        fields[0] = n % 4
        if n < 4:
            fields[14 + 2 * (1 + fields[13] % 3)] = 0
        seeds["parts_%02d.bin" % n] = bytes(fields)
    return seeds


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    rng = random.Random(20240601)
    pngs = png_seeds(rng)
    for folder, seeds in (("png", pngs), ("block", block_seeds(rng)), ("bmp", bmp_seeds()),
                          ("inflate", inflate_seeds(rng, pngs)), ("parts", parts_seeds(rng))):
        path = os.path.join(sys.argv[1], folder)
        os.makedirs(path, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(path, name), "wb") as out:
                out.write(data)
        print("%d seeds in %s" % (len(seeds), path))


if __name__ == "__main__":
    main()
