/*
 * Gives tests scratch folders and files, a temporary environment variable and a view of the
 * process's open descriptors. TempDir and ScopedEnvironment do their work in the constructor and
 * undo it in the destructor. Failures while preparing a folder or file throw, except in
 * NestedFolder, which returns an empty path; removal ignores errors, since it runs from a
 * destructor.
 */
#include "test_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kvt::test {

std::string NewTempFolder(bool in_memory) {
  std::error_code error;
  const std::string base = in_memory && std::filesystem::is_directory("/dev/shm", error)
                               ? std::string("/dev/shm")
                               : std::filesystem::temp_directory_path().string();
  // mkdtemp overwrites the six X's in place, so `pattern` itself becomes the folder's path.
  std::string pattern = base + "/kvtpng32-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder in " + base);
  return pattern;
}

void RemoveFolder(const std::string& path) {
  std::error_code ignored;
  // A test's child may have bound the folder onto itself in a mount namespace of its own
  // (in a chroot); where the mount holding the folder passes mounts on, that bind is here
  // too, and a mount point cannot be removed.
  umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator opens a subfolder only when it is advanced, so the rights added here come in
    // time for the descent.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path, ignored);
}

TempDir::TempDir(bool in_memory) : path(NewTempFolder(in_memory)) {}

TempDir::~TempDir() {
  RemoveFolder(path);
}

std::string TempDir::Path(const std::string& name) const {
  return path + "/" + name;
}

std::string TempDir::File(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const std::string file = Path(name);
  WriteFile(file, bytes);
  return file;
}

ScopedEnvironment::ScopedEnvironment(const char* variable, const char* value) : name(variable) {
  const char* old = std::getenv(variable);
  was_set = old != nullptr;
  // Copied before the change below, since setenv may invalidate the pointer that getenv returned.
  if (old) old_value = old;
  if (value) {
    setenv(variable, value, 1);
  } else {
    unsetenv(variable);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  // The flag tells a variable that was empty from one that was not set; the first comes back
  // empty, the second is removed.
  if (was_set) {
    setenv(name.c_str(), old_value.c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool FileExists(const std::string& path) {
  // stat follows symbolic links, so a dangling link counts as missing, and a folder counts as
  // existing.
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string NestedFolder(const std::string& root, size_t length) {
  std::string folder = root;
  if (mkdir(folder.c_str(), 0755) != 0) return "";
  while (folder.size() < length) {
    const size_t rest = length - folder.size();  // a slash and the name of each level
    // A full level takes 201 bytes, and only when at least 2 remain for the next slash and name: a
    // rest of 203 leaves 2, while 202 is used up by one name of 201. From a root of 10 bytes to a
    // length of 400, the names are 200 and 188 bytes long.
    folder += "/" + std::string(rest > 202 ? 200 : rest - 1, 'd');
    if (mkdir(folder.c_str(), 0755) != 0) return "";
  }
  return folder;
}

std::map<int, bool> OpenDescriptors() {
  std::map<int, bool> open;
  DIR* listing = opendir("/proc/self/fd");
  if (!listing) return open;
  while (const dirent* entry = readdir(listing)) {
    // Skips "." and "..", which atoi would turn into descriptor 0.
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    const int flags = fcntl(fd, F_GETFD);
    // The listing has a descriptor of its own, which is left out; so is a number that fcntl no
    // longer finds open.
    if (fd != dirfd(listing) && flags >= 0) open[fd] = (flags & FD_CLOEXEC) != 0;
  }
  closedir(listing);
  return open;
}

int OpenDescriptorCount() {
  return static_cast<int>(OpenDescriptors().size());
}

std::string PngSuiteFolder() {
  const char* from_environment = std::getenv("KVTPNG32_PNGSUITE");
  // A variable set to empty text counts as not set.
  if (from_environment && *from_environment) return from_environment;
  return KVTPNG32_PNGSUITE_DEFAULT;
}

}  // namespace kvt::test
