/* kvtpng32_platform.h: the Windows types and global memory that the module speaks.
 *
 * On Windows this is the system's own <windows.h>.  Elsewhere it supplies the few types
 * that cross the module's interface, with the packed-DIB layout a host expects, and the
 * global memory functions, which the library itself exports: a host must release the
 * blocks that the module returns with the allocator that made them.
 *
 * Plain C, so that C and C++ hosts can include it.
 */
#ifndef KVTPNG32_PLATFORM_H
#define KVTPNG32_PLATFORM_H

#ifdef _WIN32
#include <windows.h>
#else

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Windows modules of this kind use __stdcall; elsewhere there is one convention. */
#define WINAPI

#if defined(KVTPNG32_BUILDING) && defined(__GNUC__)
#define KVTPNG32_PLATFORM_API __attribute__((visibility("default")))
#else
#define KVTPNG32_PLATFORM_API
#endif

typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef unsigned int UINT;
typedef size_t SIZE_T;
typedef void* LPVOID;
typedef void* HGLOBAL;
typedef void* HINSTANCE;

#define TRUE 1
#define FALSE 0

/* DllEntryPoint reasons. */
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

/* GlobalAlloc flags.  Blocks never move and are never discarded here, so MOVEABLE and
 * DISCARDABLE are accepted and change nothing; ZEROINIT is honoured. */
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GMEM_DISCARDABLE 0x0100u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

/* GlobalFlags result bits. */
#define GMEM_LOCKCOUNT 0x00FFu
#define GMEM_DISCARDED 0x4000u
#define GMEM_INVALID_HANDLE 0x8000u

/* biCompression */
#define BI_RGB 0

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
} BITMAPINFO;

/* The file header of a .bmp file: 14 bytes, so its 32-bit fields are 2-byte aligned. */
#pragma pack(push, 2)
typedef struct tagBITMAPFILEHEADER {
  WORD bfType;
  DWORD bfSize;
  WORD bfReserved1;
  WORD bfReserved2;
  DWORD bfOffBits;
} BITMAPFILEHEADER;
#pragma pack(pop)

#ifdef __cplusplus
#define KVTPNG32_STATIC_ASSERT static_assert
#else
#define KVTPNG32_STATIC_ASSERT _Static_assert
#endif
KVTPNG32_STATIC_ASSERT(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
KVTPNG32_STATIC_ASSERT(sizeof(RGBQUAD) == 4, "RGBQUAD is 4 bytes");
KVTPNG32_STATIC_ASSERT(sizeof(BITMAPINFO) == 44, "BITMAPINFO is the header and one entry");
KVTPNG32_STATIC_ASSERT(sizeof(BITMAPFILEHEADER) == 14, "BITMAPFILEHEADER is 14 bytes");

/* Global memory.  A handle is validated on every call: a null, freed or foreign handle
 * makes each function fail as stated, and freed memory is never touched.  Safe to call
 * from several threads at once, on different blocks.
 *
 * GlobalAlloc   new block of `bytes` bytes, zero-filled with GMEM_ZEROINIT (lazily: pages
 *               are not touched until written); null when memory is exhausted.  A block
 *               of 0 bytes is valid but cannot be locked (it reports GMEM_DISCARDED).
 * GlobalLock    the block's address, stable for its life, and one more lock; null for an
 *               invalid handle, a block of 0 bytes, or a lock count already at 255.
 * GlobalUnlock  one lock fewer; nonzero while locks remain, 0 at the last unlock and for
 *               a block that is not locked or an invalid handle.
 * GlobalFree    frees the block whatever its lock count and returns null; returns the
 *               handle itself when it is invalid (null for null).
 * GlobalSize    the block's size in bytes; 0 for an invalid handle.
 * GlobalFlags   the lock count in the low byte (GMEM_LOCKCOUNT), GMEM_DISCARDABLE if the
 *               block was allocated so, GMEM_DISCARDED for a block of 0 bytes;
 *               GMEM_INVALID_HANDLE for an invalid handle.
 */
KVTPNG32_PLATFORM_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
KVTPNG32_PLATFORM_API LPVOID GlobalLock(HGLOBAL block);
KVTPNG32_PLATFORM_API BOOL GlobalUnlock(HGLOBAL block);
KVTPNG32_PLATFORM_API HGLOBAL GlobalFree(HGLOBAL block);
KVTPNG32_PLATFORM_API SIZE_T GlobalSize(HGLOBAL block);
KVTPNG32_PLATFORM_API UINT GlobalFlags(HGLOBAL block);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */
#endif /* KVTPNG32_PLATFORM_H */
