/* kvtpng32.h: the PNG format module's interface for host applications.
 *
 * The module reads PNG files into device-independent bitmaps (DIBs) and writes DIBs as
 * PNG files.  A DIB block is one global memory block holding a 40-byte BITMAPINFOHEADER,
 * its colour table (2, 16 or 256 RGBQUAD entries at 1, 4 or 8 bits per pixel, none at
 * 24) and, for a full block, biHeight rows stored bottom-up, each row padded with zero
 * bytes to a multiple of 4 bytes:
 *
 *   stride               = (biBitCount * biWidth + 31) / 32 * 4
 *   image row r (top 0)  = biSize + 4 * biClrUsed + stride * (biHeight - 1 - r)
 *
 * Pixels run left to right; at 1 and 4 bits the leftmost pixel is in the high-order
 * bits, and a 24-bit pixel is stored blue, green, red.
 *
 * Outcome codes.  Every file operation records one code, which PNGGetLastError reads
 * (see there).  The texts are the module's own wording for each code.
 *
 * Threads.  Any export may be called from several threads at once.  The outcome code is
 * kept per thread: PNGGetLastError reports the calling thread's own last file operation,
 * whatever other threads do meanwhile.  The module's fixed palettes are constant data and
 * the global memory table is guarded by a lock; nothing else outlives a call or is shared
 * between calls, so no call sees anything of the calls of other threads.  The caller
 * keeps two rules: a block is not freed or changed while another thread uses it (several
 * threads may write the same block at once, to different files), and no two threads
 * write the same file name at the same time.
 *
 * A write of a large image compresses on several threads of its own, all ended before
 * PNGWriteGraphicFile returns: as many as the environment variable KVTPNG32_THREADS says
 * (a whole number from 1; 1 starts none), else one for each processor the process may
 * run on, never more than 32.  The file is the same whatever the number.
 */
#ifndef KVTPNG32_H
#define KVTPNG32_H

#include "kvtpng32_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KVTPNG32_BUILDING) && defined(__GNUC__) && !defined(_WIN32)
#define KVTPNG32_API __attribute__((visibility("default")))
#else
#define KVTPNG32_API
#endif

#define KVTPNG32_NO_ERROR 0             /* "No error" */
#define KVTPNG32_OPEN_ERROR 1           /* "Error opening the file" */
#define KVTPNG32_FORMAT_ERROR 2         /* "Corrupted or badly formed file" */
#define KVTPNG32_READ_ERROR 3           /* "Error reading the file" (never recorded) */
#define KVTPNG32_MEMORY_ERROR 4         /* "Error allocating memory" */
#define KVTPNG32_UNSUPPORTED_FUNCTION 5 /* "Unsupported function" */
#define KVTPNG32_CREATE_ERROR 6         /* "Error creating the file" */
#define KVTPNG32_WRITE_ERROR 7          /* "Error writing the file" */
#define KVTPNG32_TOO_MANY_BITS 8        /* "Too many bits for the destination" (never recorded) */

/* The library entry point.  Stores `instance` and returns 1 for every reason; loading
 * never fails on the module's account. */
KVTPNG32_API BOOL WINAPI DllEntryPoint(HINSTANCE instance, DWORD reason, LPVOID reserved);

/* The file extension this module handles: the static text "PNG", the same address on
 * every call.  The caller neither changes nor frees it. */
KVTPNG32_API const char* WINAPI PNGGetFileExtension(void);

/* The module's version number, 256 (0x0100). */
KVTPNG32_API WORD WINAPI PNGGetLibraryVersion(void);

/* The outcome code of the calling thread's last file operation (PNGGetFileInformation,
 * PNGReadGraphicFile or PNGWriteGraphicFile); 0 before any.  Reads the code and changes
 * nothing. */
KVTPNG32_API WORD WINAPI PNGGetLastError(void);

/* Reports a PNG file's size, bit count and colour table without decoding its image.
 *
 * file_name  path of the file, passed to the C runtime unchanged.
 * Result     a header-only DIB block (the header and the colour table, biSizeImage 0)
 *            with the width, height, bit count and colour table that PNGReadGraphicFile
 *            gives the same file; or null.  The block is unlocked and belongs to the
 *            caller, who releases it with GlobalFree.
 * Outcome    NoError; OpenError if the file cannot be opened or is not a regular file (a
 *            folder, a device, a FIFO, which is refused without waiting for a writer);
 *            MemoryError for everything
 *            else (a file that is not PNG or is damaged ahead of its image data, an
 *            image wider or taller than 65,535 pixels or whose block would exceed
 *            4,294,967,295 bytes, exhausted memory).  Damage after the start of the
 *            image data is not seen. */
KVTPNG32_API HGLOBAL WINAPI PNGGetFileInformation(const char* file_name);

/* Decodes a PNG file of any colour type, bit depth and interlacing into a new DIB block.
 *
 * file_name  path of the file, passed to the C runtime unchanged.
 * Result     a full DIB block of 1, 4, 8 or 24 bits per pixel, or null.  The block is
 *            unlocked and belongs to the caller, who releases it with GlobalFree.
 *            Alpha and tRNS transparency of greyscale and truecolour files are
 *            composited over the file's bKGD colour (black without one), 16-bit samples
 *            are reduced to their high byte, 2-bit pixels widen to 4 bits and greyscale
 *            deeper than 8 bits per pixel becomes 24-bit grey.  No gamma correction.
 * Outcome    NoError; OpenError if the file cannot be opened or is not a regular file (as
 *            for PNGGetFileInformation); FormatError if the file
 *            is not PNG, is damaged or truncated anywhere up to IEND; MemoryError for an
 *            image wider or taller than 65,535 pixels, a block that would exceed
 *            4,294,967,295 bytes, or exhausted global memory.  A failed read leaves no
 *            block behind. */
KVTPNG32_API HGLOBAL WINAPI PNGReadGraphicFile(const char* file_name);

/* Writes a DIB block as a PNG file: 1-, 4- and 8-bit blocks as indexed PNG of the same
 * depth with the colour table as palette (all 2^biBitCount entries), 24-bit blocks as 8-bit
 * truecolour PNG.  The file holds IHDR, PLTE (indexed only), IDAT and IEND, nothing else.
 *
 * file_name  path of the file to create or replace.  A symbolic link is followed and the
 *            file it names is saved; the link stays a link.
 * block      the caller's DIB block.  It stays the caller's: it is locked for the call, only
 *            read, and has the lock count it had before on every return.
 * Result     1 on success, 0 on failure.
 * Outcome    NoError on success.  The block is checked first, before any file is touched,
 *            in this order:
 *              MemoryError          a handle that is null, freed or cannot be locked (a
 *                                   block of 0 bytes, a lock count at its limit of 255),
 *                                   or a block shorter than its 40-byte header;
 *              UnsupportedFunction  a block this module does not write: biBitCount other
 *                                   than 1, 4, 8 and 24, biCompression other than BI_RGB;
 *              MemoryError          a malformed block: biWidth or biHeight below 1 (a
 *                                   top-down block), biSize below 40, at 1, 4 and 8 bits a
 *                                   biSize other than 40 or a biClrUsed other than
 *                                   2^biBitCount, or fewer bytes than biSize + 4 * biClrUsed
 *                                   + biHeight rows of stride bytes.
 *            Then the file: CreateError when it cannot be created (a missing folder, a name
 *            that is empty, too long or a folder) or may not be saved (an existing file in
 *            an append-only folder; in a sticky folder open to all, another user's link,
 *            file or FIFO), or an existing file cannot be opened for writing (read-only,
 *            no right, a descriptor open for reading only); MemoryError when memory runs
 *            out for the save's own records, libpng's two records or the row pointers;
 *            WriteError when a write fails (a full disk, a file-size limit), memory runs
 *            out inside libpng or zlib or for compressing the image data on one thread,
 *            the file cannot be flushed to disk, the new file cannot be renamed over the
 *            old one, or a file written in place cannot keep a copy of its old contents.  A
 *            thread that cannot be started, or whose memory cannot be had, is no failure:
 *            the others do its share, down to the calling thread alone.
 * Image data The rows are filtered as libpng 1.6 filters them (indexed rows unfiltered,
 *            truecolour rows by its adaptive choice) and deflated at zlib's level 6 with
 *            a 32 KiB window.  An image whose filtered data fits in 256 KiB gets the very
 *            file libpng writes; a larger one is deflated in segments of that size (of
 *            64 KiB for indexed images) on several threads (see Threads above), primed
 *            with the data before them: it
 *            inflates to the same data as libpng's file and differs from it only in the
 *            compressed bytes (within 0.5 % of its size on the benchmark's corpus).  IDAT
 *            chunks hold 8,192 bytes but the last.
 * Saving     An existing file is replaced only by a complete new file: the new file is
 *            written to a temporary file in the same folder, flushed to disk and renamed
 *            over the old one.  A failure leaves the old file as it was and no other file
 *            behind.  A replaced file keeps its permission bits; a new file gets 0666 less
 *            the umask.  A regular file that a new file cannot stand in for (other names,
 *            an owner the caller cannot give, a folder that takes no new file) is written
 *            in place: the new contents are made complete elsewhere first, then, under a
 *            lock on the file, written over the old ones while a named copy of those is
 *            kept, which a failure writes back.  Written as it stands: a target that is
 *            not a regular file (a device, a FIFO, a terminal), which is never replaced or
 *            removed, and a name of one of the caller's own descriptors (/dev/stdout,
 *            /dev/fd/N, /proc/self/fd/N), written through that descriptor at its position,
 *            whatever it is.  The project's docs/saving.md lists every way a target is saved.
 *            Every descriptor the call opens is closed on exec.
 * Signals    (POSIX) A handler of the caller's, with or without SA_RESTART, cannot cut the
 *            writes short: an interrupted write is resumed and a full non-blocking
 *            descriptor is waited on.  The one wait a handler can end is the open of a
 *            FIFO that has no reader yet (one without SA_RESTART; CreateError then). */
KVTPNG32_API WORD WINAPI PNGWriteGraphicFile(const char* file_name, HGLOBAL block);

#ifdef __cplusplus
}
#endif

#endif /* KVTPNG32_H */
