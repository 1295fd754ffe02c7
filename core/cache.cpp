// The instrumented-class cache: one entry per class name and class digest under
// <cache dir>/<configuration prefix>/, a class file and, for an instrumented class, a
// traced-methods file. Entries appear whole: each file is written under a temporary name in
// its directory and renamed into place, the traced-methods file first, so a reader that finds
// the class file finds a complete entry, and a store cut short leaves no entry at all.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/internal.h"
#include "support/log.h"
#include "support/printable.h"
#include "support/utils.h"

// The file-system calls are POSIX ones: the agent libraries link Boost statically, and
// Debian's static Boost.Filesystem is not position-independent, so a shared agent cannot
// contain it.

namespace {

// Room left in a 255-byte file name after ".<32-digit digest>.class" and a temporary suffix.
constexpr size_t kMaxLastComponent = 160;
constexpr size_t kMaxComponent = 255;

[[noreturn]] void fatalPath(const std::string& path, int error) {
  errno = error;
  fatal_ioerror(path.c_str());
}

// Reads exactly n bytes; false at end of file.
bool readFully(int fd, unsigned char* dest, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, dest, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    dest += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFully(int fd, const unsigned char* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, data, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Writes a file of the entry under a name of its own, then renames it over the final path.
void writeAtomically(const std::string& path, const unsigned char* data, size_t n,
                     const char* openMessage, const char* writeMessage) {
  static unsigned long counter = 0;  // stores run under loadMutex
  // A name that exists was left by a killed process that had our pid (pids are reused, and
  // containers sharing a cache start theirs alike): it is skipped, never opened.
  std::string temporary;
  int fd;
  do {
    temporary =
        path + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp";
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EEXIST);
  if (fd < 0) fatal_ioerror(openMessage);
  if (!writeFully(fd, data, n)) {
    int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    fatal_ioerror(writeMessage);
  }
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    fatal_ioerror(writeMessage);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    fatal_ioerror(writeMessage);
  }
}

// False when a directory of the path below the cache directory is a symbolic link: an entry
// is never read or written through one, wherever it points (a lookup comes first, so stores
// are covered too). The cache directory itself may be a link; the walk stops at the first
// component that does not exist yet. The entry's own files are opened without following.
bool noLinkBelowCache(const std::string& path) {
  struct stat st;
  for (size_t slash = path.find('/', std::strlen(propCachePath) + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (::lstat(path.substr(0, slash).c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

// The cache directory, opened once it exists, for openat2; -1 before that, or for good where
// the kernel has no openat2.
std::atomic<int> cacheDirectoryFd{-1};
std::atomic<bool> noOpenat2{false};

int cacheDirectory() {
  int fd = cacheDirectoryFd.load();
  if (fd >= 0 || noOpenat2.load()) return fd;
  fd = ::open(propCachePath, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int none = -1;
  if (!cacheDirectoryFd.compare_exchange_strong(none, fd)) {
    ::close(fd);
    return none;
  }
  return fd;
}

// Opens a file of an entry for reading without following a symbolic link below the cache
// directory. openat2 refuses links in the same walk that opens the file; where it is missing,
// or refuses, the lstat walk decides (a link there ends the process).
int openEntryFile(const std::string& path) {
  int directory = cacheDirectory();
  if (directory >= 0) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const char* relative = path.c_str() + std::strlen(propCachePath) + 1;
    long fd = ::syscall(SYS_openat2, directory, relative, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOENT || errno == ENOTDIR) return -1;
    if (errno == ENOSYS) noOpenat2.store(true);
  }
  if (!noLinkBelowCache(path)) fatalPath(path, ELOOP);
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool cacheEnabled() { return propCachePath != nullptr && propCachePath[0] != '\0'; }

bool cacheableName(const char* name) {
  if (name[0] == '\0' || name[0] == '/') return false;
  const char* start = name;
  for (const char* p = name;; ++p) {
    if (*p == '\\') return false;
    if (*p == '/' || *p == '\0') {
      size_t length = static_cast<size_t>(p - start);
      if (length == 0) return false;
      if (length == 1 && start[0] == '.') return false;
      if (length == 2 && start[0] == '.' && start[1] == '.') return false;
      if (length > (*p == '\0' ? kMaxLastComponent : kMaxComponent)) return false;
      if (*p == '\0') return true;
      start = p + 1;
    }
  }
}

CachePaths cachePaths(const char* className, const char* digest) {
  std::string stem(className);
  for (char& c : stem)
    if (c == '$') c = '_';
  std::string base = std::string(propCachePath) + "/" + classCachePrefix + "/" + stem + "." + digest;
  return CachePaths{base + ".class", base + ".tm"};
}

bool cacheLookup(const char* className, const CachePaths& paths, jint* newLength,
                 unsigned char** newBytes, ClassAllocator allocator, std::vector<int32_t>& ids) {
  if (propVerbose > 1) {
    std::fprintf(logStream, "Looking for %s\n", printable(paths.classFile.c_str()).c_str());
    std::fflush(logStream);
  }
  // Opening is the existence test; only a failure that is not absence needs a second look.
  // The size comes from the file opened, so it matches the bytes read even if another
  // process replaces the entry meanwhile.
  // A link is unreachable for the cache, like a looping one: the process ends.
  int fd = openEntryFile(paths.classFile);
  struct stat st;
  if (fd < 0) {
    int error = errno;
    if (error != ENOENT && error != ENOTDIR) {
      if (::stat(paths.classFile.c_str(), &st) == 0) fatal_error("Could not open class file");
      error = errno;
    }
    if (error != ENOENT && error != ENOTDIR) fatalPath(paths.classFile, error);
    if (propVerbose > 1) {
      std::fprintf(logStream, "Class not found in cache.\n");
      std::fflush(logStream);
    }
    return false;
  }
  if (::fstat(fd, &st) != 0) fatalPath(paths.classFile, errno);
  if (st.st_size > INT32_MAX) fatalPath(paths.classFile, EFBIG);
  auto size = static_cast<int32_t>(st.st_size);
  if (size == 0) {
    ::close(fd);
    if (propVerbose > 1) std::fprintf(logStream, "Using original\n");
    return true;
  }

  if (propVerbose > 0) std::fprintf(logStream, "Instrumented: %s\n", printable(className).c_str());
  unsigned char* buffer = allocateClassBytes(allocator, size, "cached", className);
  if (!readFully(fd, buffer, static_cast<size_t>(size))) fatal_ioerror("EOF on read from class file");
  ::close(fd);
  if (propVerbose > 1) std::fprintf(logStream, "Class definition uploaded from cache.\n");

  fd = openEntryFile(paths.tracedMethodsFile);
  if (fd < 0) fatal_error("Could not open traced methods file");
  // Read to its end: the count is believed only as far as the ids are really there.
  std::vector<unsigned char> raw;
  try {
    unsigned char chunk[4096];
    for (;;) {
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fatalPath(paths.tracedMethodsFile, errno);
      if (got == 0) break;
      raw.insert(raw.end(), chunk, chunk + got);
    }
  } catch (const std::bad_alloc&) {
    fatal_error("Cannot allocate the traced methods of a cached class");
  }
  ::close(fd);
  auto word = [&raw](size_t at) {
    return static_cast<int32_t>((uint32_t{raw[at]} << 24) | (uint32_t{raw[at + 1]} << 16) |
                                (uint32_t{raw[at + 2]} << 8) | uint32_t{raw[at + 3]});
  };
  if (raw.size() < 4) fatal_error("Damaged traced methods file");
  int32_t count = word(0);
  if (count < 0 || (raw.size() - 4) / 4 < static_cast<size_t>(count))
    fatal_error("Damaged traced methods file");
  ids.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) ids[static_cast<size_t>(i)] = word(4 + 4 * static_cast<size_t>(i));
  *newBytes = buffer;
  *newLength = size;
  return true;
}

bool mkdirs(const std::string& path) {
  size_t end = path.find_last_of('/');
  if (end == std::string::npos || end == 0) return true;  // the current or the root directory
  std::string directory = path.substr(0, end);
  struct stat st;
  if (::stat(directory.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  // Each ancestor in turn, from the top; one that exists must be a directory.
  for (size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    std::string step = directory.substr(0, slash);
    if (::mkdir(step.c_str(), 0777) != 0) {
      if (errno != EEXIST) return false;
      if (::stat(step.c_str(), &st) != 0) return false;
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
      }
    }
    if (slash == std::string::npos) return true;
  }
}

void cacheStore(const CachePaths& paths, const unsigned char* bytes, int32_t length,
                const std::vector<int32_t>& ids) {
  if (propVerbose > 1) std::fprintf(logStream, "Caching %s\n", printable(paths.classFile.c_str()).c_str());
  if (!mkdirs(paths.classFile)) fatal_ioerror("Error in mkdirs");
  std::vector<unsigned char> traced;
  traced.reserve(4 + 4 * ids.size());
  auto put = [&traced](int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    traced.push_back(static_cast<unsigned char>(v >> 24));
    traced.push_back(static_cast<unsigned char>(v >> 16));
    traced.push_back(static_cast<unsigned char>(v >> 8));
    traced.push_back(static_cast<unsigned char>(v));
  };
  put(static_cast<int32_t>(ids.size()));
  for (int32_t id : ids) put(id);
  writeAtomically(paths.tracedMethodsFile, traced.data(), traced.size(),
                  "Opening cache traced methods file for output", "Writing cached traced methods");
  writeAtomically(paths.classFile, bytes, static_cast<size_t>(length),
                  "Opening cache class file for output", "Writing cached class");
  if (propVerbose > 1) std::fprintf(logStream, "Cached.\n");
}

void cacheStoreEmpty(const CachePaths& paths) {
  if (propVerbose > 1) std::fprintf(logStream, "Caching empty: %s\n", printable(paths.classFile.c_str()).c_str());
  if (!mkdirs(paths.classFile)) fatal_ioerror("Error in mkdirs");
  writeAtomically(paths.classFile, nullptr, 0, "Opening cache class file for output",
                  "Writing cached class");
  if (propVerbose > 1) std::fprintf(logStream, "Cached empty.\n");
}
