// The instrumented-class cache: one entry per class name and class digest under
// <cache dir>/<configuration prefix>/, a class file and, for an instrumented class, a
// traced-methods file. Entries appear whole and as pairs (see cachefiles.cpp), and what they
// hold is checked both ways: a reply is stored, and an entry believed, only when it is a class
// file of the requested name.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/cachefiles.h"
#include "core/cachepack.h"
#include "core/internal.h"
#include "support/classname.h"
#include "support/log.h"
#include "support/printable.h"
#include "support/utils.h"
#include "support/wire.h"

// The file-system calls are POSIX ones: the agent libraries link Boost statically, and
// Debian's static Boost.Filesystem is not position-independent, so a shared agent cannot
// contain it.

namespace {

// Room left in a 255-byte file name after ".<32-digit digest>.class" and a temporary suffix.
constexpr size_t kMaxLastComponent = 160;
constexpr size_t kMaxComponent = 255;
constexpr size_t kDigestLength = 32;

[[noreturn]] void fatalPath(const std::string& path, int error) {
  errno = error;
  fatal_ioerror(path.c_str());
}

void missLine(const char* line) {
  if (propVerbose > 1) {
    std::fprintf(logStream, "%s", line);
    std::fflush(logStream);
  }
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
      if (*p == '\0') break;
      start = p + 1;
    }
  }
  // Every path of the entry, its temporary files' included, must fit a path argument.
  size_t longest = (propCachePath ? std::strlen(propCachePath) : 0) + 1 +
                   (classCachePrefix ? std::strlen(classCachePrefix) : 0) + 1 +
                   std::strlen(name) + 1 + kDigestLength + std::strlen(".class") +
                   kMaxTemporarySuffix;
  return longest < PATH_MAX;
}

CachePaths cachePaths(const char* className, const char* digest) {
  // Built in place: this runs for every class in scope.
  CachePaths paths;
  std::string& base = paths.classFile;
  const size_t name = std::strlen(className);
  base.reserve(std::strlen(propCachePath) + std::strlen(classCachePrefix) + name +
               std::strlen(digest) + 10);
  base.append(propCachePath).append(1, '/').append(classCachePrefix).append(1, '/');
  const size_t stem = base.size();
  base.append(className, name);
  std::replace(base.begin() + static_cast<long>(stem), base.end(), '$', '_');
  base.append(1, '.').append(digest);
  paths.tracedMethodsFile.reserve(base.size() + 3);
  paths.tracedMethodsFile.append(base).append(".tm");
  base.append(".class");
  return paths;
}

namespace {

// An entry as one read found it.
struct Entry {
  std::unique_ptr<unsigned char[]> bytes;
  int32_t size = 0;  // 0: the class keeps its own bytes
  std::vector<int32_t> ids;
};

enum class Found { kMiss, kEntry, kReplaced };

// The first read of a class file: room for the class's own bytes twice over and a page more,
// so that an instrumented entry, a little larger than the class, nearly always fits.
size_t firstReadRoom(jint ownLength) {
  return 2 * static_cast<size_t>(ownLength > 0 ? ownLength : 0) + 4096;
}

[[noreturn]] void cannotAllocate(int32_t size, const char* className) {
  std::string line = "Cannot allocate " + std::to_string(size) + " bytes for the cached class " +
                     className + "\n";
  fatal_error(line.c_str());
}

// The ids of a traced-methods file's bytes; the count is believed only as far as the ids are
// really there.
void parseTracedMethods(const std::vector<unsigned char>& raw, std::vector<int32_t>& ids) {
  if (raw.size() < 4) fatal_error("Damaged traced methods file");
  int32_t count = wire::getInt(raw.data());
  if (count < 0 || (raw.size() - 4) / 4 < static_cast<size_t>(count))
    fatal_error("Damaged traced methods file");
  ids.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = wire::getInt(raw.data() + 4 + 4 * i);
}

// One read, retried only when a signal cut it off before anything arrived; the count read,
// or -1 on an error.
long readOnce(int fd, unsigned char* dest, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, dest, n);
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

// Makes room for size bytes of which the first `kept` are kept.
void growTo(std::unique_ptr<unsigned char[]>& buffer, size_t kept, size_t size,
            const char* className) {
  std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[size]);
  if (!grown) cannotAllocate(static_cast<int32_t>(size), className);
  std::memcpy(grown.get(), buffer.get(), kept);
  buffer = std::move(grown);
}

// The first read of a traced-methods file takes this much: 1,023 ids.
constexpr size_t kTracedRoom = 4096;

// Reads the entry's two files. kReplaced when a store replaced the class file while it was
// read: the traced-methods file read beside it may be the next store's, and neither is used.
//
// A lookup is an open and a read of each file and one fstat of the class file: the first read
// gets `room` bytes, more than a usual entry holds, and the fstat after the traced-methods
// file says at once whether the class file still has its name, is a regular file and was read
// whole. Only a read that fills its room, ends at once or fails, or bytes that are no class,
// ask what the file is first.
Found readEntry(const char* className, const CachePaths& paths, size_t room, Entry& entry) {
  // Opening is the existence test; only a failure that is not absence needs a second look.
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
    missLine("Class not found in cache.\n");
    return Found::kMiss;
  }
  entry.bytes.reset(new (std::nothrow) unsigned char[room]);
  if (!entry.bytes) cannotAllocate(static_cast<int32_t>(room), className);
  long got = readOnce(fd, entry.bytes.get(), room);
  // What the opened file is: a FIFO, a directory or a device is no entry, unreachable like a
  // file that cannot be opened. The size comes from the file opened, so it matches the bytes
  // read.
  auto regularFile = [&] {
    if (::fstat(fd, &st) != 0) fatalPath(paths.classFile, errno);
    if (!S_ISREG(st.st_mode)) fatal_error("Could not open class file");
    if (st.st_size > INT32_MAX) fatalPath(paths.classFile, EFBIG);
  };
  // The rest of a class file longer than what was read.
  auto readRest = [&](size_t size) {
    if (size <= static_cast<size_t>(got)) {
      got = static_cast<long>(size);
      return;
    }
    growTo(entry.bytes, static_cast<size_t>(got), size, className);
    if (!readFully(fd, entry.bytes.get() + got, size - static_cast<size_t>(got)))
      fatal_ioerror("EOF on read from class file");
    got = static_cast<long>(size);
  };
  bool whole = false;  // known to hold the whole file
  if (got <= 0 || static_cast<size_t>(got) == room) {
    const int error = errno;
    regularFile();
    if (st.st_size == 0) {
      ::close(fd);
      entry.size = 0;
      return Found::kEntry;
    }
    if (got < 0) {
      errno = error;
      fatal_ioerror("EOF on read from class file");
    }
    readRest(static_cast<size_t>(st.st_size));
    whole = true;
  }
  entry.size = static_cast<int32_t>(got);
  // Checked before the VM's buffer is taken: an entry that is no class of this name is a
  // miss, which the store after the collector's reply replaces.
  if (!isClassFileNamed(entry.bytes.get(), entry.size, className)) {
    if (!whole) regularFile();
    ::close(fd);
    std::fprintf(stderr,
                 "[ZEV] The cache entry %s is not the class %s; asking the collector.\n",
                 printable(paths.classFile.c_str()).c_str(), printable(className).c_str());
    std::fflush(stderr);
    return Found::kMiss;
  }

  int tracedFd = openEntryFile(paths.tracedMethodsFile);
  bool tracedRegular = false;
  std::vector<unsigned char> raw;
  if (tracedFd >= 0) {
    raw.resize(kTracedRoom);
    long n = readOnce(tracedFd, raw.data(), raw.size());
    tracedRegular = n >= 4 && static_cast<size_t>(n) < raw.size();
    if (!tracedRegular) {
      // Too short for a count, cut off, or no file to read: what is it?
      const int error = errno;
      struct stat tracedSt;
      if (::fstat(tracedFd, &tracedSt) != 0) fatalPath(paths.tracedMethodsFile, errno);
      tracedRegular = S_ISREG(tracedSt.st_mode);
      if (!tracedRegular) {
        n = 0;
      } else if (n < 0) {
        fatalPath(paths.tracedMethodsFile, error);
      } else if (static_cast<size_t>(n) == raw.size()) {
        try {
          raw.resize(std::max(raw.size(), static_cast<size_t>(tracedSt.st_size)));
        } catch (const std::exception&) {
          fatal_error("Cannot allocate the traced methods of a cached class");
        }
        long more = readUpTo(tracedFd, raw.data() + n, raw.size() - static_cast<size_t>(n));
        if (more < 0) fatalPath(paths.tracedMethodsFile, errno);
        n += more;
      }
    }
    raw.resize(static_cast<size_t>(n));
    ::close(tracedFd);
  }
  if (::fstat(fd, &st) != 0) fatalPath(paths.classFile, errno);
  if (st.st_nlink == 0) {
    ::close(fd);
    return Found::kReplaced;
  }
  if (!whole) {
    if (!S_ISREG(st.st_mode)) fatal_error("Could not open class file");
    if (st.st_size > INT32_MAX) fatalPath(paths.classFile, EFBIG);
    // A read may stop short of the end; stores never change a file in place (they rename).
    if (st.st_size < got) {
      ::close(fd);
      return Found::kReplaced;
    }
    if (st.st_size > got) readRest(static_cast<size_t>(st.st_size));
    entry.size = static_cast<int32_t>(got);
  }
  ::close(fd);
  if (tracedFd < 0 || !tracedRegular) fatal_error("Could not open traced methods file");
  parseTracedMethods(raw, entry.ids);
  return Found::kEntry;
}

}  // namespace

namespace {

// Installs an entry found in the pack or the layout.
void serveEntry(const char* className, Entry& entry, jint* newLength, unsigned char** newBytes,
                ClassAllocator allocator, std::vector<int32_t>& ids) {
  // An empty entry, or one holding the class's own bytes (a class the collector left alone):
  // the class keeps its bytes, and the VM has nothing to check again.
  if (entry.size == 0 ||
      (entry.size == *newLength && *newBytes != nullptr &&
       std::memcmp(entry.bytes.get(), *newBytes, static_cast<size_t>(entry.size)) == 0)) {
    if (propVerbose > 1) std::fprintf(logStream, "Using original\n");
    ids = std::move(entry.ids);
    return;
  }
  if (propVerbose > 0) std::fprintf(logStream, "Instrumented: %s\n", printable(className).c_str());
  unsigned char* buffer = takeClassBuffer(allocator, entry.size, "cached", className);
  std::memcpy(buffer, entry.bytes.get(), static_cast<size_t>(entry.size));
  if (propVerbose > 1) std::fprintf(logStream, "Class definition uploaded from cache.\n");
  ids = std::move(entry.ids);
  *newBytes = buffer;
  *newLength = entry.size;
}

}  // namespace

bool cacheLookup(const char* className, const CachePaths& paths, jint* newLength,
                 unsigned char** newBytes, ClassAllocator allocator, std::vector<int32_t>& ids) {
  if (propVerbose > 1) {
    std::fprintf(logStream, "Looking for %s\n", printable(paths.classFile.c_str()).c_str());
    std::fflush(logStream);
  }
  // The out-fields hold the class's own bytes until an entry is served: the pack notes them.
  const unsigned char* ownBytes = *newBytes;
  const jint ownLength = *newLength;
  // A store that replaces the entry while it is read sends the lookup to the new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Entry entry;
    Found found = readEntry(className, paths, firstReadRoom(*newLength), entry);
    if (found == Found::kReplaced) continue;
    if (found == Found::kMiss) {
      cachePackNote(className, paths, ownBytes, ownLength, false);
      return false;
    }
    const bool own = entry.size > 0 && entry.size == ownLength && ownBytes != nullptr &&
                     std::memcmp(entry.bytes.get(), ownBytes, static_cast<size_t>(ownLength)) == 0;
    cachePackNote(className, paths, ownBytes, ownLength, own);
    serveEntry(className, entry, newLength, newBytes, allocator, ids);
    return true;
  }
  cachePackNote(className, paths, ownBytes, ownLength, false);
  missLine("Cache entry busy.\n");
  return false;
}

bool cachePackedLookup(const char* className, jint* newLength, unsigned char** newBytes,
                       ClassAllocator allocator, std::vector<int32_t>& ids) {
  Entry packed;
  char digest[33];
  if (!cachePackLookup(className, *newBytes, *newLength, digest, packed.bytes, packed.size,
                       packed.ids))
    return false;
  // The lines of a lookup by digest: the pack's record says which digest the bytes have.
  if (propVerbose > 2) std::fprintf(logStream, "MD5 sum: %s\n", digest);
  if (propVerbose > 1) {
    std::fprintf(logStream, "Looking for %s\n",
                 printable(cachePaths(className, digest).classFile.c_str()).c_str());
    if (propVerbose > 2) std::fprintf(logStream, "Found in the cache pack.\n");
    std::fflush(logStream);
  }
  serveEntry(className, packed, newLength, newBytes, allocator, ids);
  return true;
}

bool mkdirs(const std::string& path) {
  size_t end = path.find_last_of('/');
  if (end == std::string::npos || end == 0) return true;  // the current or the root directory
  const std::string directory = path.substr(0, end);
  // The deepest first: a store's new package directory nearly always has its parent already,
  // and the ancestors are made only when it has not.
  if (::mkdir(directory.c_str(), 0777) == 0) return true;
  if (errno == ENOENT) {
    if (!mkdirs(directory)) return false;
    if (::mkdir(directory.c_str(), 0777) == 0) return true;
  }
  if (errno != EEXIST) return false;
  // What exists must be a directory.
  struct stat st;
  if (::stat(directory.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

void cacheStore(const char* className, const CachePaths& paths, const unsigned char* bytes,
                int32_t length, const std::vector<int32_t>& ids, bool ownBytes) {
  // One bad reply must not stand in for the collector in every later run.
  if (!isClassFileNamed(bytes, length, className)) {
    std::fprintf(stderr,
                 "[ZEV] The collector's reply for %s is not that class; it is not cached.\n",
                 printable(className).c_str());
    std::fflush(stderr);
    return;
  }
  if (propVerbose > 1) std::fprintf(logStream, "Caching %s\n", printable(paths.classFile.c_str()).c_str());
  removeStaleTemporaries(paths.classFile);
  // The file holds the count of ids, then the ids.
  std::vector<unsigned char> traced;
  traced.reserve(4 + 4 * ids.size());
  wire::appendInt(traced, static_cast<int32_t>(ids.size()));
  for (int32_t id : ids) wire::appendInt(traced, id);
  std::string tracedTemporary = writeTemporary(
      paths.tracedMethodsFile, traced.data(), traced.size(),
      "Opening cache traced methods file for output", "Writing cached traced methods");
  std::string classTemporary =
      writeTemporary(paths.classFile, bytes, static_cast<size_t>(length),
                     "Opening cache class file for output", "Writing cached class");
  struct stat published;
  if (!publishEntry(paths.classFile, classTemporary, &paths.tracedMethodsFile, &tracedTemporary,
                    &published)) {
    if (propVerbose > 0) std::fprintf(logStream, "Cache entry busy, not stored: %s\n",
                                 printable(paths.classFile.c_str()).c_str());
    return;
  }
  if (propVerbose > 1) std::fprintf(logStream, "Cached.\n");
  cachePackStored(paths, bytes, length, ownBytes, ids, published);
}

void cacheStoreEmpty(const CachePaths& paths) {
  if (propVerbose > 1) std::fprintf(logStream, "Caching empty: %s\n", printable(paths.classFile.c_str()).c_str());
  removeStaleTemporaries(paths.classFile);
  std::string classTemporary = writeTemporary(paths.classFile, nullptr, 0,
                                              "Opening cache class file for output",
                                              "Writing cached class");
  struct stat published;
  if (!publishEntry(paths.classFile, classTemporary, nullptr, nullptr, &published)) {
    if (propVerbose > 0) std::fprintf(logStream, "Cache entry busy, not stored: %s\n",
                                 printable(paths.classFile.c_str()).c_str());
    return;
  }
  if (propVerbose > 1) std::fprintf(logStream, "Cached empty.\n");
  cachePackStored(paths, nullptr, 0, false, {}, published);
}
