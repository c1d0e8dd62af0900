/* A program built against an installed kvtpng32, the way a host's build finds it. */
#include <kvtpng32.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  HGLOBAL block = GlobalAlloc(GHND, 64);
  const int ok = PNGGetLibraryVersion() == 0x0100 && strcmp(PNGGetFileExtension(), "PNG") == 0 &&
                 block != NULL && GlobalFree(block) == NULL &&
                 PNGReadGraphicFile("/nonexistent/file.png") == NULL &&
                 PNGGetLastError() == KVTPNG32_OPEN_ERROR;
  printf("consumer: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
