/* host.c: how a host application uses the kvtpng32 module.
 *
 * It loads the library at run time, as an imaging application loads its format modules,
 * finds the exports by name, asks for a PNG file's header, reads the file into a DIB
 * block, prints the block's header, writes the block back as a new PNG file and frees
 * the block with GlobalFree, the library's own allocator.
 *
 * Usage: host LIBRARY IN.png OUT.png
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "kvtpng32.h"

typedef const char*(WINAPI* ExtensionFn)(void);
typedef WORD(WINAPI* VersionFn)(void);
typedef HGLOBAL(WINAPI* ReadFn)(const char*);
typedef WORD(WINAPI* WriteFn)(const char*, HGLOBAL);
typedef LPVOID (*LockFn)(HGLOBAL);
typedef BOOL (*UnlockFn)(HGLOBAL);
typedef HGLOBAL (*FreeFn)(HGLOBAL);

/* dlsym returns an object pointer; copying it into a function pointer is the portable
 * way to convert it. */
static int Find(void* library, const char* name, void* function) {
  void* address = dlsym(library, name);
  if (!address) {
    fprintf(stderr, "host: the library has no %s\n", name);
    return 0;
  }
  memcpy(function, &address, sizeof address);
  return 1;
}

static void PrintHeader(const char* title, const BITMAPINFOHEADER* h) {
  printf(
      "%s: biSize %u, biWidth %d, biHeight %d, biPlanes %u, biBitCount %u, biCompression %u, "
      "biSizeImage %u, biClrUsed %u\n",
      title, (unsigned)h->biSize, (int)h->biWidth, (int)h->biHeight, (unsigned)h->biPlanes,
      (unsigned)h->biBitCount, (unsigned)h->biCompression, (unsigned)h->biSizeImage,
      (unsigned)h->biClrUsed);
}

/* Locks a block just long enough to print its header. */
static int ShowBlock(const char* title, HGLOBAL block, LockFn lock, UnlockFn unlock) {
  const BITMAPINFOHEADER* header = (const BITMAPINFOHEADER*)lock(block);
  if (!header) return 0;
  PrintHeader(title, header);
  unlock(block);
  return 1;
}

int main(int argc, char** argv) {
  ExtensionFn extension;
  VersionFn version, last_error;
  ReadFn query, read;
  WriteFn write;
  LockFn lock;
  UnlockFn unlock;
  FreeFn global_free;
  void* library;
  HGLOBAL block;
  int ok;

  if (argc != 4) {
    fprintf(stderr, "usage: host LIBRARY IN.png OUT.png\n");
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "host: %s\n", dlerror());
    return 1;
  }
  ok = Find(library, "PNGGetFileExtension", &extension) &&
       Find(library, "PNGGetLibraryVersion", &version) &&
       Find(library, "PNGGetLastError", &last_error) &&
       Find(library, "PNGGetFileInformation", &query) &&
       Find(library, "PNGReadGraphicFile", &read) && Find(library, "PNGWriteGraphicFile", &write) &&
       Find(library, "GlobalLock", &lock) && Find(library, "GlobalUnlock", &unlock) &&
       Find(library, "GlobalFree", &global_free);
  if (!ok) {
    dlclose(library);
    return 1;
  }
  printf("module: .%s files, version 0x%04X\n", extension(), (unsigned)version());

  /* The query returns a header-only block: the header and colour table, no pixels. */
  block = query(argv[2]);
  if (!block) {
    fprintf(stderr, "host: %s: query failed with outcome code %u\n", argv[2], last_error());
    dlclose(library);
    return 1;
  }
  ok = ShowBlock("information", block, lock, unlock);
  global_free(block);

  block = ok ? read(argv[2]) : NULL;
  if (!block) {
    fprintf(stderr, "host: %s: read failed with outcome code %u\n", argv[2], last_error());
    dlclose(library);
    return 1;
  }
  ok = ShowBlock("read", block, lock, unlock);

  /* The block stays the host's across the write; the host frees it afterwards. */
  if (ok && !write(argv[3], block)) {
    fprintf(stderr, "host: %s: write failed with outcome code %u\n", argv[3], last_error());
    ok = 0;
  }
  global_free(block);
  if (ok) printf("written: %s\n", argv[3]);
  dlclose(library);
  return ok ? 0 : 1;
}
