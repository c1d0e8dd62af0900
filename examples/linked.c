/* linked.c: the shortest use of kvtpng32 from C on Linux, linked against the library.
 *
 * Reads a PNG file into a DIB block, prints its size, writes the block as a new PNG file
 * and frees it.  Usage: linked IN.png OUT.png
 */
#include <stdio.h>

#include "kvtpng32.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: linked IN.png OUT.png\n");
    return 2;
  }
  HGLOBAL dib = PNGReadGraphicFile(argv[1]);
  if (!dib) {
    fprintf(stderr, "linked: %s: outcome code %u\n", argv[1], PNGGetLastError());
    return 1;
  }
  const BITMAPINFOHEADER* header = (const BITMAPINFOHEADER*)GlobalLock(dib);
  printf("%d x %d, %u bits per pixel\n", (int)header->biWidth, (int)header->biHeight,
         (unsigned)header->biBitCount);
  GlobalUnlock(dib);
  WORD saved = PNGWriteGraphicFile(argv[2], dib); /* 1 when saved */
  GlobalFree(dib);                                /* the caller owns the block */
  if (!saved) {
    fprintf(stderr, "linked: %s: outcome code %u\n", argv[2], PNGGetLastError());
    return 1;
  }
  return 0;
}
