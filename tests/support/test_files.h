// test_files.h: temporary folders and files, descriptor counts, and the PngSuite folder.
#ifndef KVTPNG32_TESTS_SUPPORT_TEST_FILES_H
#define KVTPNG32_TESTS_SUPPORT_TEST_FILES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kvt::test {

// A new, empty folder of our own: under /dev/shm with `in_memory` where there is one
// (so that no disk is timed or worn), else under the system's temporary folder.
// Throws std::runtime_error when none can be made.
std::string NewTempFolder(bool in_memory = false);

// Removes a folder with everything in it, read-only folders included, and a bind of the
// folder onto itself (see EnterPrivateMountNamespace) first; errors are ignored.
void RemoveFolder(const std::string& path);

// A NewTempFolder, removed with all it holds.
struct TempDir {
  explicit TempDir(bool in_memory = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path(const std::string& name) const;
  // Writes `bytes` as the file `name` in the folder and returns its path.
  std::string File(const std::string& name, const std::vector<uint8_t>& bytes) const;
  std::string path;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Names in a folder, sorted.
std::vector<std::string> ListFolder(const std::string& path);

// Makes `root` and, below it, real nested folders (each name at most 255 bytes) down to
// a folder whose path is exactly `length` bytes long, and returns that path; empty when a
// folder cannot be made.
std::string NestedFolder(const std::string& root, size_t length);

// Sets the environment variable `name` to `value` (unsets it for null) until destroyed,
// then puts back what it was.  Not while other threads may read the environment.
struct ScopedEnvironment {
  ScopedEnvironment(const char* name, const char* value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  std::string name;
  bool was_set;
  std::string old_value;
};

// The open file descriptors of this process, each with whether it is closed on exec.
std::map<int, bool> OpenDescriptors();
int OpenDescriptorCount();

// The PngSuite folder: the environment's KVTPNG32_PNGSUITE, else the build's (the copy in
// tests/data/pngsuite unless the cache variable names another).
std::string PngSuiteFolder();

}  // namespace kvt::test

#endif
