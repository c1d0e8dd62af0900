#!/usr/bin/python3
"""Decodes a PNG file with pypng and prints what it holds, for comparison by the tests.

Output: a line "width height bitdepth planes", a line "palette" followed by one line
"r g b" per entry for an indexed image, a line "rows", then one line per image row (top
first) with every sample value in decimal.  Exits 2 when pypng cannot read the file.
"""
import sys

import png


def main(path):
    try:
        width, height, rows, info = png.Reader(filename=path).read()
        rows = [list(row) for row in rows]
    except Exception as error:  # pypng raises several kinds; any of them is a rejection
        print("rejected: %s" % error, file=sys.stderr)
        return 2
    print(width, height, info["bitdepth"], info["planes"])
    if "palette" in info:
        print("palette")
        for entry in info["palette"]:
            print(" ".join(str(v) for v in entry))
    print("rows")
    for row in rows:
        print(" ".join(str(v) for v in row))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
