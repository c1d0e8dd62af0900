// The shared library as a host loads it: by name, with nothing but the exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "kvtpng32.h"

namespace {

struct Library {
  Library() : handle(dlopen(KVTPNG32_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle) dlclose(handle);
  }
  template <typename F>
  F Find(const char* name) const {
    return reinterpret_cast<F>(dlsym(handle, name));
  }
  void* handle;
};

TEST(Library, LoadsAndAnswersThroughItsExports) {
  Library library;
  ASSERT_NE(library.handle, nullptr) << dlerror();
  using Entry = BOOL (*)(HINSTANCE, DWORD, LPVOID);
  using Text = const char* (*)();
  using Word = WORD (*)();
  using Read = HGLOBAL (*)(const char*);
  using Free = HGLOBAL (*)(HGLOBAL);
  auto entry = library.Find<Entry>("DllEntryPoint");
  auto extension = library.Find<Text>("PNGGetFileExtension");
  auto version = library.Find<Word>("PNGGetLibraryVersion");
  auto last_error = library.Find<Word>("PNGGetLastError");
  auto info = library.Find<Read>("PNGGetFileInformation");
  auto global_free = library.Find<Free>("GlobalFree");
  ASSERT_TRUE(entry && extension && version && last_error && info && global_free);
  ASSERT_NE(library.Find<void*>("PNGReadGraphicFile"), nullptr);
  ASSERT_NE(library.Find<void*>("PNGWriteGraphicFile"), nullptr);
  EXPECT_EQ(entry(nullptr, DLL_PROCESS_ATTACH, nullptr), TRUE);
  EXPECT_STREQ(extension(), "PNG");
  EXPECT_EQ(version(), 0x0100);
  EXPECT_EQ(last_error(), KVTPNG32_NO_ERROR);
  EXPECT_EQ(info("/nonexistent/folder/file.png"), nullptr);
  EXPECT_NE(last_error(), KVTPNG32_NO_ERROR);
  EXPECT_EQ(global_free(nullptr), nullptr);
  // Internal routines stay inside the library.
  EXPECT_EQ(library.Find<void*>("_ZN3kvt9CreateDibEttPKht"), nullptr);
}

}  // namespace
