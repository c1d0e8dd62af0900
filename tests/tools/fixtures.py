"""Small, independent PNG and BMP encoders and decoders for the tool's tests.

They share nothing with the module or the tool: PNG files are built and read here with
zlib and the PNG rules (filter 0 on write; all five filters on read), BMP files from the
BMP layout, so that every expectation is computed without the code under test.
"""
import struct
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
GRAY, RGB, PALETTE, GRAY_ALPHA, RGBA = 0, 2, 3, 4, 6
CHANNELS = {GRAY: 1, RGB: 3, PALETTE: 1, GRAY_ALPHA: 2, RGBA: 4}


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def pack_row(samples, bit_depth):
    """Packs one row of samples (each below 2**bit_depth) as PNG stores it."""
    if bit_depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if bit_depth == 8:
        return bytes(samples)
    out, acc, bits = bytearray(), 0, 0
    for s in samples:
        acc = (acc << bit_depth) | s
        bits += bit_depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2))


def interlaced_rows(rows, width, height, channels):
    """The rows of the seven Adam7 passes, in file order (empty passes have none)."""
    out = []
    for x0, y0, dx, dy in ADAM7:
        for y in range(y0, height, dy):
            row = []
            for x in range(x0, width, dx):
                row += rows[y][channels * x:channels * (x + 1)]
            if row:
                out.append(row)
    return out


def encode_png(width, height, bit_depth, color_type, rows, palette=None, trns=None, bkgd=None,
               interlaced=False):
    """rows: one list of samples per image row from the top, CHANNELS[color_type] a pixel."""
    if interlaced:
        rows = interlaced_rows(rows, width, height, CHANNELS[color_type])
    raw = b"".join(b"\x00" + pack_row(row, bit_depth) for row in rows)
    out = PNG_SIGNATURE + chunk(
        b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0,
                             1 if interlaced else 0))
    if palette is not None:
        out += chunk(b"PLTE", b"".join(bytes(rgb) for rgb in palette))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    if bkgd is not None:
        out += chunk(b"bKGD", bkgd)
    return out + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def decode_png(data):
    """Decodes a non-interlaced PNG of at most 8 bits per sample.  Returns (width, height,
    bit_depth, color_type, palette or None, rows of samples from the top)."""
    assert data[:8] == PNG_SIGNATURE, "not a PNG file"
    pos, idat, palette = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        assert zlib.crc32(kind + body) == struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert interlace == 0 and depth <= 8
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    raw = zlib.decompress(idat)
    bits_per_pixel = depth * CHANNELS[ctype]
    stride = (bits_per_pixel * width + 7) // 8
    step = max(1, bits_per_pixel // 8)
    rows, prior, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up, upleft = prior[i], prior[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - upleft
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upleft)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else upleft
                line[i] = (line[i] + pred) & 0xFF
        prior = line
        rows.append(unpack_row(bytes(line), depth, width * CHANNELS[ctype]))
    return width, height, depth, ctype, palette, rows


def unpack_row(data, bit_depth, count):
    if bit_depth == 8:
        return list(data[:count])
    per_byte, mask, out = 8 // bit_depth, (1 << bit_depth) - 1, []
    for i in range(count):
        shift = 8 - bit_depth * (i % per_byte + 1)
        out.append((data[i // per_byte] >> shift) & mask)
    return out


def bmp_stride(bits, width):
    return (bits * width + 31) // 32 * 4


def pack_bmp_row(pixels, bits, width):
    """pixels: palette indices, or (r, g, b) at 24 bits; padded to the stride."""
    if bits == 24:
        row = b"".join(bytes((b, g, r)) for r, g, b in pixels)
    else:
        row = pack_row(pixels, bits)
    return row + b"\x00" * (bmp_stride(bits, width) - len(row))


def encode_bmp(width, height, bits, rows, palette=(), info_size=40, **override):
    """A BMP file; rows from the top.  `override` replaces header fields by name
    (bfSize, bfOffBits, biSize, biWidth, biHeight, biPlanes, biBitCount, biCompression,
    biSizeImage, biClrUsed) to make files that lie."""
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    pixels = b"".join(pack_bmp_row(row, bits, width) for row in reversed(rows))
    f = dict(bfSize=14 + info_size + len(table) + len(pixels), bfOffBits=14 + info_size + len(table),
             biSize=info_size, biWidth=width, biHeight=height, biPlanes=1, biBitCount=bits,
             biCompression=0, biSizeImage=len(pixels), biClrUsed=len(palette))
    f.update(override)
    header = struct.pack("<2sIHHI", b"BM", f["bfSize"], 0, 0, f["bfOffBits"])
    info = struct.pack("<IiiHHIIiiII", f["biSize"], f["biWidth"], f["biHeight"], f["biPlanes"],
                       f["biBitCount"], f["biCompression"], f["biSizeImage"], 2835, 2835,
                       f["biClrUsed"], 0)
    info += b"\x00" * (info_size - 40)
    return header + info + table + pixels


def parse_bmp(data):
    """(header fields, colour table as (r, g, b), rows from the top as raw stride bytes)."""
    assert data[:2] == b"BM"
    bf_size, _, _, off_bits = struct.unpack("<IHHI", data[2:14])
    names = ("biSize biWidth biHeight biPlanes biBitCount biCompression biSizeImage "
             "biXPelsPerMeter biYPelsPerMeter biClrUsed biClrImportant").split()
    h = dict(zip(names, struct.unpack("<IiiHHIIiiII", data[14:54])))
    h.update(bfSize=bf_size, bfOffBits=off_bits)
    table_at = 14 + h["biSize"]
    table = [tuple(data[table_at + 4 * i:table_at + 4 * i + 3][::-1]) for i in range(h["biClrUsed"])]
    stride = bmp_stride(h["biBitCount"], h["biWidth"])
    rows = [data[off_bits + stride * y:off_bits + stride * (y + 1)] for y in range(h["biHeight"])]
    return h, table, rows[::-1]
