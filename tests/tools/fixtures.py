"""Independent PNG and BMP encoders and decoders for the tool's tests.

They share nothing with the module or the tool: PNG files are written and read by pypng
(Debian's python3-png), BMP files are built and parsed here from the BMP layout, so that
every expectation is computed without the code under test.
"""
import io
import struct

import png

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
GRAY, RGB, PALETTE, GRAY_ALPHA, RGBA = 0, 2, 3, 4, 6


def pack_row(samples, bit_depth):
    """Packs one row of samples (each below 2**bit_depth), the first in the high bits."""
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


def encode_png(width, height, bit_depth, color_type, rows, palette=None, interlaced=False):
    """rows: one list of samples per image row from the top, as many a pixel as the colour
    type has channels; palette: (r, g, b) entries of an indexed image."""
    writer = png.Writer(width, height, bitdepth=bit_depth, greyscale=color_type in (GRAY, GRAY_ALPHA),
                        alpha=color_type in (GRAY_ALPHA, RGBA), palette=palette,
                        interlace=interlaced)
    out = io.BytesIO()
    writer.write(out, rows)
    return out.getvalue()


def decode_png(data):
    """Decodes a PNG file.  Returns (width, height, bit_depth, color_type, palette or None,
    rows of samples from the top)."""
    width, height, rows, info = png.Reader(bytes=data).read()
    if "palette" in info:
        color_type = PALETTE
    elif info["greyscale"]:
        color_type = GRAY_ALPHA if info["alpha"] else GRAY
    else:
        color_type = RGBA if info["alpha"] else RGB
    palette = [tuple(entry) for entry in info["palette"]] if "palette" in info else None
    return width, height, info["bitdepth"], color_type, palette, [list(row) for row in rows]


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
