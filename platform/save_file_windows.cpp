// Saving a file on Windows: a temporary file beside the target, moved over it.
//
// Names are converted from the code page of the system's ANSI file functions (the one
// the C runtime's fopen uses) to UTF-16, made absolute and given the "\\?\" prefix, so
// that a temporary name longer than MAX_PATH beside a target just within it still works;
// every name is held on the heap at its full length.  An existing target is opened once
// to learn what it is: a disk file is replaced, and its final path (links followed) names
// the file that is saved; a device (NUL, a serial port, a console) is written in place.
// The temporary file is marked for deletion from its creation until the commit, so that
// whatever ends the process before then, a crash or a kill, leaves nothing of it.
// The records come from malloc behind the allocation seam.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "save_file.h"
#include "seams.h"
#include "temporary_name.h"

namespace kvt {

struct SaveFile {
  FILE* stream;
  wchar_t* target;  // the file that is saved, "\\?\" form; null for a device
  wchar_t* temp;    // the temporary file; null when the target is written in place
  bool regular;     // a disk file (FlushFileBuffers applies; it may be removed)
  bool doomed;      // the temporary file goes when its handle closes, until the commit
};

namespace {

constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
constexpr wchar_t kLongUncPrefix[] = L"\\\\?\\UNC\\";
// Attributes a replacement takes over from the file it replaces.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

void* Allocate(size_t bytes) {
  if (!AllocationMayProceed()) return nullptr;
  return std::malloc(bytes);
}

wchar_t* AllocateWide(size_t chars) {
  return static_cast<wchar_t*>(Allocate(chars * sizeof(wchar_t)));
}

enum class NameResult : uint8_t { ok, unusable, out_of_memory };

// `path` in UTF-16, from the code page the ANSI file functions use.
NameResult Widen(const char* path, wchar_t** wide) {
  const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
  const int chars = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (chars <= 0) return NameResult::unusable;
  *wide = AllocateWide(static_cast<size_t>(chars));
  if (!*wide) return NameResult::out_of_memory;
  if (MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, path, -1, *wide, chars) != chars) {
    std::free(*wide);
    *wide = nullptr;
    return NameResult::unusable;
  }
  return NameResult::ok;
}

// The absolute form of `name` with the prefix that lifts MAX_PATH: "\\?\C:\..." or
// "\\?\UNC\server\share\...".  Names already in the "\\?\" or "\\.\" namespaces (a device)
// are kept as GetFullPathName gives them.
NameResult LongFullPath(const wchar_t* name, wchar_t** full) {
  DWORD chars = GetFullPathNameW(name, 0, nullptr, nullptr);
  if (chars == 0) return NameResult::unusable;
  wchar_t* absolute = nullptr;
  // The size can change between the calls if the current folder does; retry until it fits.
  for (;;) {
    absolute = AllocateWide(chars);
    if (!absolute) return NameResult::out_of_memory;
    const DWORD got = GetFullPathNameW(name, chars, absolute, nullptr);
    if (got == 0) {
      std::free(absolute);
      return NameResult::unusable;
    }
    if (got < chars) break;
    std::free(absolute);
    chars = got;
  }
  const wchar_t* prefix = nullptr;
  const wchar_t* rest = absolute;
  if (absolute[0] == L'\\' && absolute[1] == L'\\') {
    if (absolute[2] == L'?' || absolute[2] == L'.') {
      *full = absolute;
      return NameResult::ok;
    }
    prefix = kLongUncPrefix;
    rest = absolute + 2;
  } else {
    prefix = kLongPrefix;
  }
  const size_t prefix_chars = std::wcslen(prefix);
  const size_t rest_chars = std::wcslen(rest);
  *full = AllocateWide(prefix_chars + rest_chars + 1);
  if (*full) {
    std::memcpy(*full, prefix, prefix_chars * sizeof(wchar_t));
    std::memcpy(*full + prefix_chars, rest, (rest_chars + 1) * sizeof(wchar_t));
  }
  std::free(absolute);
  return *full ? NameResult::ok : NameResult::out_of_memory;
}

// The final path of an open file, with links followed, in "\\?\" form.
NameResult FinalPath(HANDLE file, wchar_t** path) {
  DWORD chars = GetFinalPathNameByHandleW(file, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  for (;;) {
    if (chars == 0) return NameResult::unusable;
    *path = AllocateWide(chars);
    if (!*path) return NameResult::out_of_memory;
    const DWORD got =
        GetFinalPathNameByHandleW(file, *path, chars, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (got != 0 && got < chars) return NameResult::ok;
    std::free(*path);
    *path = nullptr;
    chars = got;
  }
}

// Length of the folder part of a full name, through its last backslash.
size_t FolderLength(const wchar_t* name) {
  const wchar_t* slash = std::wcsrchr(name, L'\\');
  return slash ? static_cast<size_t>(slash - name) + 1 : 0;
}

// Writes a fresh temporary name and its terminating zero at `at`.  The name is ASCII, so
// each character widens as it is.
void WriteWideTemporaryName(wchar_t* at) {
  char name[kTemporaryNameLength + 1];
  WriteTemporaryName(name);
  for (size_t i = 0; i <= kTemporaryNameLength; ++i) at[i] = static_cast<unsigned char>(name[i]);
}

// The error by which a folder refuses new files while the target in it may still be
// writable.  Others, a temporary name too long for the file system among them, would
// fail the target too or are reasons not to truncate it.
bool FolderRefusesNewFiles(DWORD error) {
  return error == ERROR_ACCESS_DENIED;
}

enum class TemporaryResult : uint8_t { created, refused, failed, out_of_memory };

// Sets or clears the deletion of `file` when its last handle closes.  The handle needs
// DELETE access.  (FILE_FLAG_DELETE_ON_CLOSE could not be cleared at the commit.)
bool DeleteWhenClosed(HANDLE file, bool doomed) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = doomed ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

// Creates the temporary file exclusively in the folder of `save->target`.
TemporaryResult CreateTemporary(SaveFile* save, DWORD attributes, HANDLE* file) {
  const size_t folder = FolderLength(save->target);
  save->temp = AllocateWide(folder + kTemporaryNameLength + 1);
  if (!save->temp) return TemporaryResult::out_of_memory;
  std::memcpy(save->temp, save->target, folder * sizeof(wchar_t));
  DWORD error = ERROR_SUCCESS;
  for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
    WriteWideTemporaryName(save->temp + folder);
    *file = CreateFileW(save->temp, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, attributes,
                        nullptr);
    if (*file != INVALID_HANDLE_VALUE) {
      // Where the mark cannot be set, the file is removed by name on a failure, as before.
      save->doomed = DeleteWhenClosed(*file, true);
      return TemporaryResult::created;
    }
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  std::free(save->temp);
  save->temp = nullptr;
  return FolderRefusesNewFiles(error) ? TemporaryResult::refused : TemporaryResult::failed;
}

// A copy of the wide string `text`, or null when memory runs out.
wchar_t* CopyWide(const wchar_t* text) {
  const size_t chars = std::wcslen(text) + 1;
  wchar_t* copy = AllocateWide(chars);
  if (copy) std::memcpy(copy, text, chars * sizeof(wchar_t));
  return copy;
}

// An existing disk file named `full`, whose handle `existing` is open for writing: a
// temporary file where the folder allows one, else the target itself, truncated through
// that handle.  The file saved is the one its final path names, links followed; where
// the system cannot tell that path (some file systems, long names under some
// implementations), the full name given: a symbolic link there is then replaced by the
// new file rather than followed.
SaveOpen OpenExistingFile(SaveFile* save, const wchar_t* full, HANDLE existing, HANDLE* file) {
  NameResult named = FinalPath(existing, &save->target);
  if (named == NameResult::unusable) {
    save->target = CopyWide(full);
    named = save->target ? NameResult::ok : NameResult::out_of_memory;
  }
  if (named != NameResult::ok) {
    CloseHandle(existing);
    return named == NameResult::out_of_memory ? SaveOpen::out_of_memory : SaveOpen::cannot_create;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(existing, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(existing);
    return SaveOpen::cannot_create;
  }
  save->regular = true;
  const DWORD kept = info.dwFileAttributes & kKeptAttributes;
  const DWORD attributes = kept ? kept : FILE_ATTRIBUTE_NORMAL;
  switch (CreateTemporary(save, attributes, file)) {
    case TemporaryResult::created:
      CloseHandle(existing);
      return SaveOpen::opened;
    case TemporaryResult::refused:
      if (SetFilePointer(existing, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(existing)) {
        *file = existing;
        return SaveOpen::opened;
      }
      CloseHandle(existing);
      return SaveOpen::cannot_create;
    case TemporaryResult::failed:
      CloseHandle(existing);
      return SaveOpen::cannot_create;
    case TemporaryResult::out_of_memory:
      break;
  }
  CloseHandle(existing);
  return SaveOpen::out_of_memory;
}

// Opens what the save writes to: the target as it stands when it exists (a device, or a
// disk file to be replaced), or a temporary file beside the name of a new one.
SaveOpen OpenTarget(SaveFile* save, const wchar_t* full, HANDLE* file) {
  HANDLE existing =
      CreateFileW(full, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    if (GetFileType(existing) != FILE_TYPE_DISK) {
      save->regular = false;  // a device: written as it is, never replaced or removed
      *file = existing;
      return SaveOpen::opened;
    }
    return OpenExistingFile(save, full, existing, file);
  }
  // A folder, a read-only or locked file, a missing folder: nothing to replace or create.
  if (GetLastError() != ERROR_FILE_NOT_FOUND) return SaveOpen::cannot_create;
  save->target = CopyWide(full);
  if (!save->target) return SaveOpen::out_of_memory;
  save->regular = true;
  switch (CreateTemporary(save, FILE_ATTRIBUTE_NORMAL, file)) {
    case TemporaryResult::created:
      return SaveOpen::opened;
    case TemporaryResult::refused:
      // Creating the target in that folder would be refused as well.
    case TemporaryResult::failed:
      return SaveOpen::cannot_create;
    case TemporaryResult::out_of_memory:
      break;
  }
  return SaveOpen::out_of_memory;
}

// The C runtime's binary stream over `file`; the stream owns the handle from then on.
// On failure the handle is closed.  Neither the handle nor the runtime's descriptor is
// handed to a child process.
FILE* StreamOver(HANDLE file) {
  const int fd =
      _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    CloseHandle(file);
    return nullptr;
  }
  FILE* stream = _fdopen(fd, "wb");
  if (!stream) _close(fd);  // closes the handle too
  return stream;
}

void FreeSave(SaveFile* save) {
  std::free(save->target);
  std::free(save->temp);
  std::free(save);
}

// Pushes the stream's buffer to the file and a disk file to the disk.
bool FlushToDisk(const SaveFile* save) {
  if (std::fflush(save->stream) != 0) return false;
  if (!save->regular) return true;
  const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(save->stream)));
  return file != INVALID_HANDLE_VALUE && FlushFileBuffers(file);
}

// Moves the temporary file over the target (nothing to do for a file written in place)
// once the stream is closed.  A failed move removes the temporary file.
bool Commit(const SaveFile* save) {
  if (!save->temp) return true;
  // Atomic for an existing target; WRITE_THROUGH returns only once the move is on disk.
  if (MoveFileExW(save->temp, save->target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  DeleteFileW(save->temp);
  return false;
}

// Removes what the save made once the stream is closed: the temporary file, or a disk
// file written in place.
void Abandon(const SaveFile* save) {
  if (save->temp) {
    DeleteFileW(save->temp);
  } else if (save->regular) {
    DeleteFileW(save->target);
  }
}

}  // namespace

uint64_t TemporaryNameEntropy() {
  LARGE_INTEGER ticks{};
  QueryPerformanceCounter(&ticks);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) ^
         static_cast<uint64_t>(ticks.QuadPart) ^
         (static_cast<uint64_t>(GetCurrentProcessId()) << 40);
}

SaveOpen OpenSaveFile(const char* path, SaveFile** save) {
  *save = nullptr;
  if (!path || !*path) return SaveOpen::cannot_create;
  auto* opening = static_cast<SaveFile*>(Allocate(sizeof(SaveFile)));
  if (!opening) return SaveOpen::out_of_memory;
  *opening = SaveFile{};

  wchar_t* wide = nullptr;
  wchar_t* full = nullptr;
  NameResult named = Widen(path, &wide);
  if (named == NameResult::ok) {
    named = LongFullPath(wide, &full);
    std::free(wide);
  }
  SaveOpen result = named == NameResult::ok              ? SaveOpen::opened
                    : named == NameResult::out_of_memory ? SaveOpen::out_of_memory
                                                         : SaveOpen::cannot_create;
  HANDLE file = INVALID_HANDLE_VALUE;
  if (result == SaveOpen::opened) result = OpenTarget(opening, full, &file);
  std::free(full);
  if (result != SaveOpen::opened) {
    FreeSave(opening);
    return result;
  }
  opening->stream = StreamOver(file);
  if (!opening->stream) {
    Abandon(opening);
    FreeSave(opening);
    return SaveOpen::out_of_memory;
  }
  *save = opening;
  return SaveOpen::opened;
}

FILE* SaveFileStream(const SaveFile* save) {
  return save->stream;
}

bool FinishSaveFile(SaveFile* save, bool keep) {
  keep = keep && FlushToDisk(save);
  if (keep && save->doomed) {
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(save->stream)));
    keep = file != INVALID_HANDLE_VALUE && DeleteWhenClosed(file, false);
  }
  // A written stream that does not close cleanly may have lost its last bytes.
  keep = std::fclose(save->stream) == 0 && keep;
  if (keep) {
    keep = Commit(save);
  } else {
    Abandon(save);
  }
  FreeSave(save);
  return keep;
}

}  // namespace kvt
