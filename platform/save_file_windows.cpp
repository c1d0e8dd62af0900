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
//
// Every file the save makes of its own is created under one probe name and renamed through
// its handle to a fresh name before a byte is written: a folder that takes new files but
// lets none be renamed or removed (an append-only folder beneath Wine, where the mark for
// deletion is taken and then silently not carried out) refuses that rename, and the save is
// refused before anything is compressed, with the empty probe file all that stays, which
// later saves there find.  A new file there is made under its own name instead.  On
// Windows an ACL that lets nothing be deleted refuses the file at its creation already,
// since it is opened for deleting: the folder then counts as one that takes no new file.
//
// A disk file that a new file cannot stand in for (one with other names, one in a folder
// that takes no new file) is written in place, as on POSIX systems: the new contents go
// to a temporary file marked for deletion first; at the finish, under an exclusive lock on
// the file, its old contents are copied to a named, flushed copy, the new ones written
// over them and flushed, and the copy removed; a failure writes the old contents back,
// and the copy stays where that fails too.
// The records come from malloc behind the allocation seam.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "save_file.h"
#include "seams.h"
#include "temporary_name.h"

namespace kvt {

struct SaveFile {
  FILE* stream;
  wchar_t* target;     // the file that is saved, "\\?\" form; null for a device
  wchar_t* temp;       // the temporary file; null when the target is written in place
  bool regular;        // a disk file: FlushFileBuffers applies
  bool doomed;         // the temporary file goes when its handle closes, until the commit
  bool in_place;       // an existing disk file, written over from the stream's file at the end
  bool direct;         // a new file made under its name: the folder lets none be renamed
  HANDLE held;         // in place: the file itself; else null
  wchar_t* copy_name;  // in place: where the copy of its old contents is named
  bool copy_hidden;    // in place: the copy lies beside the file, with the hidden attribute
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

// What came of creating a file of the save's own in a folder.  `keeps_files`: the folder
// took the file but refused to let it be renamed, so that a temporary file there could
// never take the target's name nor be removed.
enum class TemporaryResult : uint8_t { created, refused, keeps_files, failed, out_of_memory };

// Sets or clears the deletion of `file` when its last handle closes.  The handle needs
// DELETE access.  (FILE_FLAG_DELETE_ON_CLOSE could not be cleared at the commit.)
bool DeleteWhenClosed(HANDLE file, bool doomed) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = doomed ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

// How a file of the save's own is opened; always with DELETE access, which its rename and
// its deletion take.
struct OwnFile {
  DWORD access;
  DWORD share;
  DWORD flags;  // attributes and flags; without FILE_FLAG_DELETE_ON_CLOSE it is marked after
};

// The new contents of a file written in place: read back, and gone when the handle
// closes, from their creation on.
constexpr OwnFile kDoomedFile{GENERIC_READ | GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE};

// The copy of a file's old contents: read back, and marked for deletion once created, a
// mark that is cleared when the copy is complete (a FILE_FLAG_DELETE_ON_CLOSE would remove
// it at the close however it went, and the copy must stay wherever the old contents
// cannot be put back).
constexpr OwnFile kCopyFile{GENERIC_READ | GENERIC_WRITE | DELETE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_ATTRIBUTE_TEMPORARY};

// The name under which every save first creates its file in a folder, the same for all of
// them, so that a folder that lets nothing be renamed keeps at most this one empty file.
// No longer than a temporary name, so that it fits wherever one does.
constexpr wchar_t kProbeName[] = L".kvtpng32-probe.tmp";
constexpr size_t kProbeNameLength = sizeof kProbeName / sizeof(wchar_t) - 1;
static_assert(kProbeNameLength <= kTemporaryNameLength);
// Times a save creates the probe name anew after it cleared one that was left there.
constexpr int kProbeRounds = 4;

// A record for renaming an open file to a name of up to `chars` characters: never over
// another file, the name a full one.
FILE_RENAME_INFO* AllocateRenaming(size_t chars) {
  const size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + (chars + 1) * sizeof(wchar_t);
  auto* renaming = static_cast<FILE_RENAME_INFO*>(Allocate(bytes));
  if (renaming) std::memset(renaming, 0, offsetof(FILE_RENAME_INFO, FileName));
  return renaming;
}

// Renames the open file `file` to `name`, which `renaming` has room for, through its
// handle: the DELETE access it was opened with is all it takes, and no other handle needs
// to be closed, or could come between.  The name goes with its terminating zero.
bool RenameOpenFile(HANDLE file, FILE_RENAME_INFO* renaming, const wchar_t* name) {
  const size_t chars = std::wcslen(name);
  std::memcpy(renaming->FileName, name, (chars + 1) * sizeof(wchar_t));
  renaming->FileNameLength = static_cast<DWORD>(chars * sizeof(wchar_t));
  const size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + (chars + 1) * sizeof(wchar_t);
  return SetFileInformationByHandle(file, FileRenameInfo, renaming, static_cast<DWORD>(bytes)) != 0;
}

bool NameTaken(DWORD error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

enum class Moved : uint8_t { moved, kept, failed };

// Moves the open file `file`, in the folder of `name` (its first `folder` characters), to a
// fresh temporary name, which `name` then holds.  A folder that refuses the rename
// (ERROR_ACCESS_DENIED: an append-only folder beneath Wine; on Windows, an ACL that lets
// nothing be deleted) keeps the file: the move over the target, or the removal, would be
// refused in the same way.
Moved MoveToFreshName(HANDLE file, wchar_t* name, size_t folder, FILE_RENAME_INFO* renaming) {
  for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
    WriteWideTemporaryName(name + folder);
    if (RenameOpenFile(file, renaming, name)) return Moved::moved;
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) return Moved::kept;
    if (!NameTaken(error)) break;
  }
  return Moved::failed;
}

enum class Probe : uint8_t { cleared, kept, taken };

// A file that holds the probe name `name`: one that a folder which lets nothing be renamed
// kept, one that a save killed before it marked the file left, or another save's that it
// still holds for the moment from its create to its rename, or has marked for deletion
// (which refuses an open).  An empty regular file is moved to a fresh name and removed
// (cleared), unless the folder refuses that (kept): then the file shows that the folder
// keeps its files, with nothing more made.  Saves that do this at once share the file;
// one that holds it for writing, or anything else under the name, is not the module's to
// touch (taken).  `name` holds another name afterwards.
Probe ClearProbe(wchar_t* name, size_t folder, FILE_RENAME_INFO* renaming) {
  const HANDLE file = CreateFileW(
      name, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_FILE_NOT_FOUND ? Probe::cleared : Probe::taken;
  }
  constexpr DWORD kNotOurs =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY;
  BY_HANDLE_FILE_INFORMATION info{};
  Probe result = Probe::taken;
  if (GetFileInformationByHandle(file, &info) && !(info.dwFileAttributes & kNotOurs) &&
      info.nFileSizeHigh == 0 && info.nFileSizeLow == 0) {
    switch (MoveToFreshName(file, name, folder, renaming)) {
      case Moved::moved:
        DeleteWhenClosed(file, true);
        result = Probe::cleared;
        break;
      case Moved::kept:
        result = Probe::kept;
        break;
      case Moved::failed:
        break;
    }
  }
  CloseHandle(file);
  return result;
}

// The file just created as `*file`, marked for deletion (*marked: whether it is), moved to
// a fresh name.  Where the folder keeps it, or the move fails, it is closed again: the
// mark removes it where the folder lets anything go.
TemporaryResult MoveCreated(HANDLE* file, const OwnFile& kind, wchar_t* name, size_t folder,
                            FILE_RENAME_INFO* renaming, bool* marked) {
  *marked = (kind.flags & FILE_FLAG_DELETE_ON_CLOSE) != 0 || DeleteWhenClosed(*file, true);
  const Moved moved = MoveToFreshName(*file, name, folder, renaming);
  if (moved == Moved::moved) return TemporaryResult::created;
  CloseHandle(*file);
  *file = INVALID_HANDLE_VALUE;
  return moved == Moved::kept ? TemporaryResult::keeps_files : TemporaryResult::failed;
}

TemporaryResult CreateOwnFileWith(wchar_t* name, size_t folder, const OwnFile& kind,
                                  FILE_RENAME_INFO* renaming, HANDLE* file, bool* marked) {
  for (int round = 0; round < kProbeRounds; ++round) {
    std::memcpy(name + folder, kProbeName, (kProbeNameLength + 1) * sizeof(wchar_t));
    *file = CreateFileW(name, kind.access, kind.share, nullptr, CREATE_NEW, kind.flags, nullptr);
    if (*file != INVALID_HANDLE_VALUE)
      return MoveCreated(file, kind, name, folder, renaming, marked);
    if (!NameTaken(GetLastError())) break;
    const Probe probe = ClearProbe(name, folder, renaming);
    if (probe == Probe::kept) return TemporaryResult::keeps_files;
    if (probe == Probe::taken) break;
  }
  // Fresh names, each moved to another in the same way, where the probe name is taken (so
  // only a save that overlaps the very first one in a folder that lets nothing be renamed
  // leaves a file of its own there), or refused for a reason of the folder's, which
  // refuses these too.
  DWORD error = ERROR_SUCCESS;
  for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
    WriteWideTemporaryName(name + folder);
    *file = CreateFileW(name, kind.access, kind.share, nullptr, CREATE_NEW, kind.flags, nullptr);
    if (*file != INVALID_HANDLE_VALUE)
      return MoveCreated(file, kind, name, folder, renaming, marked);
    error = GetLastError();
    if (!NameTaken(error)) break;
  }
  return FolderRefusesNewFiles(error) ? TemporaryResult::refused : TemporaryResult::failed;
}

// Creates a file of the save's own, opened as `kind` says and marked for deletion, in the
// folder of `name` (its first `folder` characters, followed by room for a temporary name)
// under a fresh temporary name, which `name` then holds.  It is created under the probe
// name and renamed through its handle before anything is written, so that a folder that
// takes new files but lets none be renamed or removed is found out before any work is
// done, while the file is still empty: that folder keeps the empty probe file alone, and
// every later save there finds it and learns the same without making another.  Costs one
// rename.  *marked tells whether the mark was set; nothing is left where it fails.
TemporaryResult CreateOwnFile(wchar_t* name, size_t folder, const OwnFile& kind, HANDLE* file,
                              bool* marked) {
  *file = INVALID_HANDLE_VALUE;
  FILE_RENAME_INFO* renaming = AllocateRenaming(folder + kTemporaryNameLength);
  if (!renaming) return TemporaryResult::out_of_memory;
  const TemporaryResult result = CreateOwnFileWith(name, folder, kind, renaming, file, marked);
  std::free(renaming);
  return result;
}

// Creates the temporary file in the folder of `save->target`, marked for deletion.
TemporaryResult CreateTemporary(SaveFile* save, DWORD attributes, HANDLE* file) {
  const size_t folder = FolderLength(save->target);
  save->temp = AllocateWide(folder + kTemporaryNameLength + 1);
  if (!save->temp) return TemporaryResult::out_of_memory;
  std::memcpy(save->temp, save->target, folder * sizeof(wchar_t));
  // Where the mark cannot be set, the file is removed by name on a failure, as before.
  const OwnFile kind{GENERIC_WRITE | DELETE, 0, attributes};
  const TemporaryResult result = CreateOwnFile(save->temp, folder, kind, file, &save->doomed);
  if (result != TemporaryResult::created) {
    std::free(save->temp);
    save->temp = nullptr;
  }
  return result;
}

// A copy of the wide string `text`, or null when memory runs out.
wchar_t* CopyWide(const wchar_t* text) {
  const size_t chars = std::wcslen(text) + 1;
  wchar_t* copy = AllocateWide(chars);
  if (copy) std::memcpy(copy, text, chars * sizeof(wchar_t));
  return copy;
}

// Reads or writes `count` bytes at `offset` of `file` through one call; false unless the
// call moved them all.  The offset is given with each call, so the file pointer that the
// stream writes at does not matter.
bool ReadAt(HANDLE file, uint64_t offset, void* bytes, DWORD count) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  return ReadFile(file, bytes, count, &got, &at) && got == count;
}

bool WriteAt(HANDLE file, uint64_t offset, const void* bytes, DWORD count) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD put = 0;
  return WriteFile(file, bytes, count, &put, &at) && put == count;
}

// Copies `count` bytes from offset 0 of `from` to offset 0 of `to`.  A source shorter
// than `count` fails the copy.
bool CopyBytes(HANDLE from, HANDLE to, uint64_t count) {
  char buffer[32768];
  for (uint64_t done = 0; done < count;) {
    const uint64_t left = count - done;
    const DWORD part = left < sizeof buffer ? static_cast<DWORD>(left) : DWORD{sizeof buffer};
    if (!ReadAt(from, done, buffer, part) || !WriteAt(to, done, buffer, part)) return false;
    done += part;
  }
  return true;
}

// Cuts or extends `file` to `size` bytes, whatever its file pointer.
bool SetSize(HANDLE file, uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// `folder` (its first `chars` characters) followed by `name`, as one new string.
wchar_t* JoinWide(const wchar_t* folder, size_t chars, const wchar_t* name) {
  const size_t name_chars = std::wcslen(name);
  wchar_t* joined = AllocateWide(chars + name_chars + 1);
  if (!joined) return nullptr;
  std::memcpy(joined, folder, chars * sizeof(wchar_t));
  std::memcpy(joined + chars, name, (name_chars + 1) * sizeof(wchar_t));
  return joined;
}

// The user's temporary folder (GetTempPathW: at most MAX_PATH + 1 characters and a
// backslash), which survives a reboot; its length in *chars, 0 when there is none.
void TemporaryFolder(wchar_t (&folder)[MAX_PATH + 2], DWORD* chars) {
  *chars = GetTempPathW(MAX_PATH + 2, folder);
  if (*chars == 0 || *chars > MAX_PATH + 1 || folder[*chars - 1] != L'\\') *chars = 0;
}

// Whether two open files hold the same bytes.
bool SameContents(HANDLE a, HANDLE b) {
  LARGE_INTEGER one{}, two{};
  if (!GetFileSizeEx(a, &one) || !GetFileSizeEx(b, &two) || one.QuadPart != two.QuadPart) {
    return false;
  }
  char left[16384], right[16384];
  for (uint64_t at = 0; at < static_cast<uint64_t>(one.QuadPart);) {
    const uint64_t rest = static_cast<uint64_t>(one.QuadPart) - at;
    const DWORD part = rest < sizeof left ? static_cast<DWORD>(rest) : DWORD{sizeof left};
    if (!ReadAt(a, at, left, part) || !ReadAt(b, at, right, part) ||
        std::memcmp(left, right, part) != 0) {
      return false;
    }
    at += part;
  }
  return true;
}

// A copy of the old contents called `name` that an earlier save left: one that holds what
// `file` holds now is removed; one that differs may hold the only copy of an old image.
// True when none is left.
bool NoLeftover(const wchar_t* name, HANDLE file) {
  if (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES) return true;
  const HANDLE kept = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (kept == INVALID_HANDLE_VALUE) return false;
  const bool same = SameContents(kept, file);
  CloseHandle(kept);
  return same && DeleteFileW(name);
}

// An existing disk file, open as `existing` (`readable` when for reading too), written in
// place: the new contents go to a file marked for deletion first, beside it where the
// folder takes one, else in the temporary folder, and the copy of the old contents is
// named there at the finish ("." + name + ".kvtpng32-old", hidden, beside the file; in the
// temporary folder under the volume and the file's index).  A file we may not read cannot
// be copied, and is refused.  Takes `existing`: on `opened` it is save->held, else closed.
SaveOpen OpenInPlace(SaveFile* save, HANDLE existing, bool readable, HANDLE* file) {
  BY_HANDLE_FILE_INFORMATION info{};
  wchar_t in_temp[MAX_PATH + 2 + kTemporaryNameLength + 1];
  DWORD temp_chars = 0;
  TemporaryFolder(reinterpret_cast<wchar_t(&)[MAX_PATH + 2]>(in_temp), &temp_chars);
  const size_t folder = FolderLength(save->target);
  wchar_t elsewhere[64];
  wchar_t* beside_name = JoinWide(L".", 1, save->target + folder);
  wchar_t* beside = beside_name ? JoinWide(save->target, folder, beside_name) : nullptr;
  std::free(beside_name);
  wchar_t* kept_beside = beside ? JoinWide(beside, std::wcslen(beside), L".kvtpng32-old") : nullptr;
  std::free(beside);
  wchar_t* kept_away = nullptr;
  if (readable && GetFileInformationByHandle(existing, &info) && temp_chars) {
    std::swprintf(elsewhere, 64, L"kvtpng32-%08lx-%08lx%08lx.old",
                  static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh),
                  static_cast<unsigned long>(info.nFileIndexLow));
    kept_away = JoinWide(in_temp, temp_chars, elsewhere);
  }
  wchar_t* room = AllocateWide(folder + kTemporaryNameLength + 1);
  SaveOpen result = SaveOpen::cannot_create;
  if (!kept_beside || !room || (readable && temp_chars && !kept_away)) {
    result = SaveOpen::out_of_memory;
  } else if (readable && NoLeftover(kept_beside, existing) &&
             (!kept_away || NoLeftover(kept_away, existing))) {
    std::memcpy(room, save->target, folder * sizeof(wchar_t));
    bool marked = false;
    const TemporaryResult made = CreateOwnFile(room, folder, kDoomedFile, file, &marked);
    save->copy_hidden = made == TemporaryResult::created;
    // A folder that keeps its files would keep the copy too: refused, as a replacement is.
    if ((made == TemporaryResult::refused || made == TemporaryResult::failed) && temp_chars) {
      CreateOwnFile(in_temp, temp_chars, kDoomedFile, file, &marked);
    }
    if (made == TemporaryResult::out_of_memory) {
      result = SaveOpen::out_of_memory;
    } else if (*file != INVALID_HANDLE_VALUE && (save->copy_hidden || kept_away)) {
      save->copy_name = save->copy_hidden ? kept_beside : kept_away;
      if (save->copy_hidden)
        kept_beside = nullptr;
      else
        kept_away = nullptr;
      save->held = existing;
      existing = nullptr;
      save->in_place = true;
      result = SaveOpen::opened;
    } else if (*file != INVALID_HANDLE_VALUE) {
      CloseHandle(*file);
    }
  }
  std::free(room);
  std::free(kept_beside);
  std::free(kept_away);
  if (existing) CloseHandle(existing);
  return result;
}

// An existing disk file named `full`, whose handle `existing` is open for writing (and
// for reading when `readable`): replaced by a temporary file where a new file can stand
// in for it, else written in place (OpenInPlace).  A file with other names is written in
// place, since a move would leave them with the old contents, and so is a file in a folder
// that refuses the temporary file.  The file saved is the one its final path names, links
// followed; where the system cannot tell that path (some file systems, long names under
// some implementations), the full name given: a symbolic link there is then replaced by
// the new file rather than followed.
SaveOpen OpenExistingFile(SaveFile* save, const wchar_t* full, HANDLE existing, bool readable,
                          HANDLE* file) {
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
  if (info.nNumberOfLinks > 1) return OpenInPlace(save, existing, readable, file);
  const DWORD kept = info.dwFileAttributes & kKeptAttributes;
  const DWORD attributes = kept ? kept : FILE_ATTRIBUTE_NORMAL;
  switch (CreateTemporary(save, attributes, file)) {
    case TemporaryResult::created:
      CloseHandle(existing);
      return SaveOpen::opened;
    case TemporaryResult::refused:  // the folder takes no new file
      return OpenInPlace(save, existing, readable, file);
    case TemporaryResult::keeps_files:
      // The replacement could never be moved over the file, and whatever a save in place
      // made beside it would stay.
    case TemporaryResult::failed:
      CloseHandle(existing);
      return SaveOpen::cannot_create;
    case TemporaryResult::out_of_memory:
      break;
  }
  CloseHandle(existing);
  return SaveOpen::out_of_memory;
}

// A new file in a folder that takes new files but lets none be renamed or removed: an
// append-only folder beneath Wine, or on Windows one whose ACL grants creating files but
// not deleting them, where no file can even be opened for deleting.  No temporary file
// could ever take the name there, so the file is made under it straight away, as a plain
// create makes it: marked for deletion until it is complete where the system takes the
// mark, and emptied when the save fails, so that no part of the image stays under the
// name, which the folder may keep.  Where the folder takes no new file at all, this is
// refused too and nothing is made.
SaveOpen CreateUnderItsName(SaveFile* save, HANDLE* file) {
  *file = CreateFileW(save->target, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (*file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    *file = CreateFileW(save->target, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
  }
  if (*file == INVALID_HANDLE_VALUE) return SaveOpen::cannot_create;
  save->doomed = DeleteWhenClosed(*file, true);
  save->direct = true;
  return SaveOpen::opened;
}

// Opens what the save writes to: the target as it stands when it exists (a device, or a
// disk file to be replaced), or a temporary file beside the name of a new one.
SaveOpen OpenTarget(SaveFile* save, const wchar_t* full, HANDLE* file) {
  // For reading too, so that a file written in place can be copied first; a file we may
  // write but not read can still be replaced, or a device written.
  constexpr DWORD kShared = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  bool readable = true;
  HANDLE existing = CreateFileW(full, GENERIC_READ | GENERIC_WRITE, kShared, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    readable = false;
    existing = CreateFileW(full, GENERIC_WRITE, kShared, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (existing != INVALID_HANDLE_VALUE) {
    if (GetFileType(existing) != FILE_TYPE_DISK) {
      save->regular = false;  // a device: written as it is, never replaced or removed
      *file = existing;
      return SaveOpen::opened;
    }
    return OpenExistingFile(save, full, existing, readable, file);
  }
  // A folder, a read-only or locked file, a missing folder: nothing to replace or create.
  if (GetLastError() != ERROR_FILE_NOT_FOUND) return SaveOpen::cannot_create;
  save->target = CopyWide(full);
  if (!save->target) return SaveOpen::out_of_memory;
  save->regular = true;
  switch (CreateTemporary(save, FILE_ATTRIBUTE_NORMAL, file)) {
    case TemporaryResult::created:
      return SaveOpen::opened;
    case TemporaryResult::keeps_files:
    case TemporaryResult::refused:  // also where no file we may remove can be made there
      return CreateUnderItsName(save, file);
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
  if (save->held) CloseHandle(save->held);
  std::free(save->target);
  std::free(save->temp);
  std::free(save->copy_name);
  std::free(save);
}

// Pushes the stream's buffer to the file and a disk file to the disk.  The new contents of
// a file written in place need not be on disk yet: the file they go into is flushed.
bool FlushToDisk(const SaveFile* save) {
  if (std::fflush(save->stream) != 0) return false;
  if (!save->regular || save->in_place) return true;
  const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(save->stream)));
  if (file == INVALID_HANDLE_VALUE) return false;
  return FlushFileBuffers(file);
}

// The copy of the old contents (`count` bytes of the file), named and on disk before a
// byte of the file changes: made under a temporary name, marked for deletion until it is
// complete and flushed, then moved to its own name, which is never replaced.  Its handle
// in *copy.
bool MakeKeptCopy(const SaveFile* save, uint64_t count, HANDLE* copy) {
  const size_t folder = FolderLength(save->copy_name);
  wchar_t* name = AllocateWide(folder + kTemporaryNameLength + 1);
  if (!name) return false;
  std::memcpy(name, save->copy_name, folder * sizeof(wchar_t));
  bool marked = false;
  bool made = CreateOwnFile(name, folder, kCopyFile, copy, &marked) == TemporaryResult::created &&
              CopyBytes(save->held, *copy, count) && SetSize(*copy, count) &&
              FlushFileBuffers(*copy) && DeleteWhenClosed(*copy, false);
  if (made) {
    made = MoveFileExW(name, save->copy_name, MOVEFILE_WRITE_THROUGH) != 0;
    if (!made) DeleteWhenClosed(*copy, true);
  }
  if (made && save->copy_hidden) {
    SetFileAttributesW(save->copy_name, FILE_ATTRIBUTE_HIDDEN);
  }
  if (!made && *copy != INVALID_HANDLE_VALUE) CloseHandle(*copy);
  std::free(name);
  return made;
}

// The new contents (`from`, `count` bytes) over the file, cut to their length and flushed.
bool Overwrite(const SaveFile* save, HANDLE from, uint64_t count) {
  const uint64_t fails_after = InPlaceWriteFailsAfter();
  if (fails_after) {
    CopyBytes(from, save->held, fails_after < count ? fails_after : count);
    return false;
  }
  return CopyBytes(from, save->held, count) && SetSize(save->held, count) &&
         FlushFileBuffers(save->held);
}

// Writes the complete new contents (the stream's file, `from`) over the file, under an
// exclusive lock on it (LockFileEx, waiting): first the named copy of the old contents,
// then the overwrite; a failure puts the old contents back.  The copy goes once the file
// holds either whole and flushed, and stays when the putting back fails too.
bool WriteInPlace(const SaveFile* save, HANDLE from) {
  LARGE_INTEGER old_size{}, new_size{};
  if (!GetFileSizeEx(from, &new_size)) return false;
  OVERLAPPED whole{};
  const bool locked =
      LockFileEx(save->held, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
  HANDLE copy = INVALID_HANDLE_VALUE;
  bool done = false;
  if (GetFileSizeEx(save->held, &old_size) &&
      MakeKeptCopy(save, static_cast<uint64_t>(old_size.QuadPart), &copy)) {
    const uint64_t count = static_cast<uint64_t>(old_size.QuadPart);
    done = Overwrite(save, from, static_cast<uint64_t>(new_size.QuadPart));
    const bool back = done || (!InPlaceWriteBackFails() && CopyBytes(copy, save->held, count) &&
                               SetSize(save->held, count) && FlushFileBuffers(save->held));
    CloseHandle(copy);
    if (back) DeleteFileW(save->copy_name);
  }
  if (locked) {
    OVERLAPPED again{};
    UnlockFileEx(save->held, 0, MAXDWORD, MAXDWORD, &again);
  }
  return done;
}

// Removes the temporary file `name`; where the folder lets nothing be removed (an ACL
// that allows creating but not deleting; an append-only folder beneath Wine), at least
// empties it, so that no copy of the image stays behind.  Beneath Wine, DeleteFileW
// reports success in an append-only folder, whose entry stays: whether the name went is
// looked up.
void RemoveTemporary(const wchar_t* name) {
  DeleteFileW(name);
  if (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES &&
      GetLastError() == ERROR_FILE_NOT_FOUND) {
    return;
  }
  const HANDLE file =
      CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

// Moves the temporary file over the target (nothing to do for a file written in place)
// once the stream is closed.  A failed move removes the temporary file.
bool Commit(const SaveFile* save) {
  if (!save->temp) return true;
  // Atomic for an existing target; WRITE_THROUGH returns only once the move is on disk.
  if (MoveFileExW(save->temp, save->target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  RemoveTemporary(save->temp);
  return false;
}

// Undoes what the save did once the stream is closed, so that no buffered byte can follow:
// removes the temporary file (one marked for deletion is gone already).  A file written in
// place is untouched until its commit, which puts back what it changed itself.
void Abandon(const SaveFile* save) {
  if (save->temp) RemoveTemporary(save->temp);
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

void TemporaryNameOwner(char* host, uint64_t* process) {
  *process = GetCurrentProcessId();
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD chars = sizeof name;
  host[0] = '\0';
  if (GetComputerNameA(name, &chars)) {
    const size_t length = chars < kTemporaryHostLength ? chars : kTemporaryHostLength;
    std::memcpy(host, name, length);
    host[length] = '\0';
  }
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

char* KeptCopyOf(const char* path) {
  // The copy beside the file, by the name given (links are not followed here).
  wchar_t* wide = nullptr;
  wchar_t* full = nullptr;
  if (!path || !*path || Widen(path, &wide) != NameResult::ok) return nullptr;
  const NameResult named = LongFullPath(wide, &full);
  std::free(wide);
  if (named != NameResult::ok) return nullptr;
  const size_t folder = FolderLength(full);
  wchar_t* hidden = JoinWide(L".", 1, full + folder);
  wchar_t* beside = hidden ? JoinWide(full, folder, hidden) : nullptr;
  wchar_t* kept = beside ? JoinWide(beside, std::wcslen(beside), L".kvtpng32-old") : nullptr;
  std::free(hidden);
  std::free(beside);
  std::free(full);
  char* found = nullptr;
  if (kept && GetFileAttributesW(kept) != INVALID_FILE_ATTRIBUTES) {
    const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const int bytes = WideCharToMultiByte(code_page, 0, kept, -1, nullptr, 0, nullptr, nullptr);
    found = bytes > 0 ? static_cast<char*>(Allocate(static_cast<size_t>(bytes))) : nullptr;
    if (found) WideCharToMultiByte(code_page, 0, kept, -1, found, bytes, nullptr, nullptr);
  }
  std::free(kept);
  return found;
}

bool FinishSaveFile(SaveFile* save, bool keep) {
  keep = keep && FlushToDisk(save);
  // What the stream still buffers goes into the file before it may be emptied below, so
  // that the close writes nothing after that.
  if (!keep) std::fflush(save->stream);
  const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(save->stream)));
  if (save->in_place) {
    // From the stream's file, which goes when the stream closes; emptied first, so that a
    // folder that lets nothing be removed keeps no copy of the image in it.
    keep = keep && file != INVALID_HANDLE_VALUE && WriteInPlace(save, file);
    if (file != INVALID_HANDLE_VALUE) SetSize(file, 0);
  }
  // A file made under its own name in a folder that may keep it: none of the image stays.
  if (!keep && save->direct && file != INVALID_HANDLE_VALUE) SetSize(file, 0);
  if (keep && save->doomed) keep = file != INVALID_HANDLE_VALUE && DeleteWhenClosed(file, false);
  const bool complete = keep;
  // A written stream that does not close cleanly may have lost its last bytes.
  keep = std::fclose(save->stream) == 0 && keep;
  if (keep && !save->in_place) {
    keep = Commit(save);
  } else if (!keep) {
    Abandon(save);
    if (complete && save->direct) RemoveTemporary(save->target);
  }
  FreeSave(save);
  return keep;
}

}  // namespace kvt
