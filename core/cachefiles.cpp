// The file-system side of the instrumented-class cache.
//
// How an entry's two files stay a pair, though several processes look entries up and store
// them at once. A store writes both files under temporary names first. Then, holding an
// exclusive lock on the entry's directory (flock's, which goes with its process: it orders the
// stores of every process), it removes the class file it replaces, renames the
// traced-methods file into place, and renames the class file last. So whenever a class file
// has its name, the traced-methods file beside it is the one its store wrote, and a store
// changes that file only once the class file has lost its name. A lookup reads the class file
// it opened, then the traced-methods file, and believes the pair only if the class file still
// has its name after that. Lookups take no lock and never wait. A store cut short at any
// point leaves the old pair, no class file (a miss), or the new pair.
#include "core/cachefiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "core/internal.h"
#include "support/utils.h"

namespace {

// A store holds its directory's lock for a few renames; one that keeps it much longer is
// stopped, and other stores do not wait for it: they are skipped.
constexpr long kLockWaitMicros = 1000000;
// A temporary file this old belongs to no running store (one lives for a few writes).
constexpr time_t kStaleTemporarySeconds = 600;

[[noreturn]] void fatalPath(const std::string& path, int error) {
  errno = error;
  fatal_ioerror(path.c_str());
}

// The cache directory, opened once it exists, for openat2; -1 before that, or for good where
// the kernel has no openat2. Its device and inode tell whether the handle still names the
// directory at the cache path, and whether the descriptor is still ours at all (a program
// may close descriptors it did not open).
std::atomic<int> cacheDirectoryFd{-1};
std::atomic<dev_t> cacheDirectoryDev{0};
std::atomic<ino_t> cacheDirectoryIno{0};
std::atomic<bool> noOpenat2{false};
std::mutex cacheDirectoryMutex;  // orders the openings of the handle; no call out under it

int openCacheDirectory(struct stat& st) {
  int fd = ::open(propCachePath, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int cacheDirectory() {
  int fd = cacheDirectoryFd.load();
  if (fd >= 0 || noOpenat2.load()) return fd;
  std::lock_guard<std::mutex> lock(cacheDirectoryMutex);
  fd = cacheDirectoryFd.load();
  if (fd >= 0) return fd;
  struct stat st;
  fd = openCacheDirectory(st);
  if (fd < 0) return -1;
  cacheDirectoryDev.store(st.st_dev);
  cacheDirectoryIno.store(st.st_ino);
  cacheDirectoryFd.store(fd);
  return fd;
}

// After a miss: when the handle no longer names the directory at the cache path (it was
// removed and made again, or moved away), takes the directory there now. True when the handle
// changed, so that the miss is worth a second look. Costs two calls, on misses only.
bool reopenCacheDirectory() {
  // The usual answer, that the handle is still the directory at the path, needs no lock:
  // misses on other threads do not wait for each other's look.
  auto unchanged = [](int fd, bool& ours, struct stat& atPath) {
    struct stat handle;
    if (::stat(propCachePath, &atPath) != 0 || !S_ISDIR(atPath.st_mode)) return true;
    ours = ::fstat(fd, &handle) == 0 && handle.st_dev == cacheDirectoryDev.load() &&
           handle.st_ino == cacheDirectoryIno.load();
    return ours && handle.st_dev == atPath.st_dev && handle.st_ino == atPath.st_ino;
  };
  bool ours = false;
  struct stat atPath;
  int fd = cacheDirectoryFd.load();
  if (fd < 0 || unchanged(fd, ours, atPath)) return false;
  std::lock_guard<std::mutex> lock(cacheDirectoryMutex);
  fd = cacheDirectoryFd.load();
  if (fd < 0 || unchanged(fd, ours, atPath)) return false;
  struct stat st;
  int fresh = openCacheDirectory(st);
  if (fresh < 0) return false;
  cacheDirectoryDev.store(st.st_dev);
  cacheDirectoryIno.store(st.st_ino);
  if (ours) {
    // The same number, now naming the new directory: a lookup using it meanwhile sees the old
    // directory or the new one, never a descriptor closed under it.
    if (::dup3(fresh, fd, O_CLOEXEC) < 0) {
      cacheDirectoryFd.store(fresh);
      return true;
    }
    ::close(fresh);
  } else {
    cacheDirectoryFd.store(fresh);  // that number belongs to the program now: left alone
  }
  return true;
}

// Stores of this process into one directory take turns here before its flock: only one of
// them at a time polls the flock, and the next is woken the moment the turn is free instead of
// sleeping out a poll interval. Never destroyed: a fatal exit may happen during a turn.
constexpr size_t kStoreTurns = 64;
std::timed_mutex* const storeTurns = new std::timed_mutex[kStoreTurns];

std::timed_mutex& storeTurnOf(const std::string& directory) {
  return storeTurns[std::hash<std::string>{}(directory) % kStoreTurns];
}

// Takes flock `operation`, waiting a bounded time (less what was waited already) for its
// holder. False when it stays taken; true as well where the file system has no such locks
// (stores there go on unordered).
bool lockEntry(int fd, int operation, long waited) {
  long pause = 50;
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;  // no locks on this file system
    if (waited >= kLockWaitMicros) return false;
    ::usleep(static_cast<useconds_t>(pause));
    waited += pause;
    pause = std::min(pause * 2, 20000L);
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

// Our pid, asked of the kernel once per process; a child of fork asks again.
std::atomic<pid_t> knownPid{0};
void forgetPid() { knownPid.store(0); }
pid_t ownPid() {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, forgetPid) == 0;
  pid_t pid = knownPid.load(std::memory_order_relaxed);
  if (pid != 0 && registered) return pid;
  pid = ::getpid();
  knownPid.store(pid, std::memory_order_relaxed);
  return pid;
}

std::string directoryOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// "<file>.<pid>.<counter>.tmp" -> the pid; 0 for any other name.
pid_t temporaryWriter(const char* name) {
  size_t length = std::strlen(name);
  if (length < 4 || std::strcmp(name + length - 4, ".tmp") != 0) return 0;
  size_t end = length - 4, start = end;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;  // counter
  if (start == end || start == 0 || name[start - 1] != '.') return 0;
  end = start - 1;
  start = end;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;  // pid
  if (start == end || end - start > 10 || start == 0 || name[start - 1] != '.') return 0;
  const std::string base(name, start - 1);
  auto endsWith = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    return base.size() > n && base.compare(base.size() - n, n, suffix) == 0;
  };
  const bool entryFile = endsWith(".class") || endsWith(".tm") || endsWith(".pack");
  if (!entryFile) return 0;
  long long pid = std::stoll(std::string(name + start, end - start));
  return pid > 0 && pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
}

}  // namespace

int openEntryFile(const std::string& path, bool linkEnds) {
  const char* relative = path.c_str() + std::strlen(propCachePath) + 1;
  for (bool again = false;; again = true) {
    int directory = cacheDirectory();
    if (directory < 0) break;
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    long fd = ::syscall(SYS_openat2, directory, relative, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == EBADF) {
      if (!again && reopenCacheDirectory()) continue;
      if (error != EBADF) {
        errno = error;
        return -1;
      }
    }
    if (error == ENOSYS) noOpenat2.store(true);
    break;  // the walk below decides
  }
  if (!noLinkBelowCache(path)) {
    if (linkEnds) fatalPath(path, ELOOP);
    errno = ELOOP;
    return -1;
  }
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

int statEntryFile(const std::string& path, struct stat& st) {
  const int directory = noOpenat2.load() ? -1 : cacheDirectory();
  if (directory < 0) return ::lstat(path.c_str(), &st);
  return ::fstatat(directory, path.c_str() + std::strlen(propCachePath) + 1, &st,
                   AT_SYMLINK_NOFOLLOW);
}

bool readFully(int fd, unsigned char* dest, size_t n) {
  long got = readUpTo(fd, dest, n);
  if (got >= 0 && static_cast<size_t>(got) < n) errno = 0;
  return got >= 0 && static_cast<size_t>(got) == n;
}

long readUpTo(int fd, unsigned char* dest, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, dest + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<long>(done);
}

namespace {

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

thread_local bool storeFailuresThrown = false;

// A store that cannot go on: the process ends with message and errno, or, on the cache
// writer's thread, the writer is told (it ends the process when it may).
[[noreturn]] void storeFailed(const char* message) {
  if (storeFailuresThrown) throw StoreFailure{message, errno};
  fatal_ioerror(message);
}

[[noreturn]] void failStore(const std::string& temporary, const char* message) {
  int error = errno;
  if (!temporary.empty()) ::unlink(temporary.c_str());
  errno = error;
  storeFailed(message);
}

}  // namespace

void throwStoreFailures() { storeFailuresThrown = true; }

std::string writeTemporary(const std::string& path, const unsigned char* data, size_t n,
                           const char* openMessage, const char* writeMessage) {
  static std::atomic<unsigned long> counter{0};  // stores of several threads run at once
  // A name that exists was left by a killed process that had our pid (pids are reused, and
  // containers sharing a cache start theirs alike): it is skipped, never opened.
  // The entry's directory is made when the first file in it cannot be created: a store into
  // a directory that exists (nearly every one) looks for it no further.
  std::string temporary;
  int fd;
  for (bool madeDirectory = false;;) {
    temporary =
        path + "." + std::to_string(ownPid()) + "." + std::to_string(++counter) + ".tmp";
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno == EEXIST) {
      if (fd >= 0) break;
      continue;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || madeDirectory) break;
    if (!mkdirs(path)) storeFailed("Error in mkdirs");
    madeDirectory = true;
  }
  if (fd < 0) storeFailed(openMessage);
  if (!writeFully(fd, data, n)) {
    int error = errno;
    ::close(fd);
    errno = error;
    failStore(temporary, writeMessage);
  }
  if (::close(fd) != 0) failStore(temporary, writeMessage);
  return temporary;
}

bool publishEntry(const std::string& classFile, const std::string& classTemporary,
                  const std::string* tracedMethodsFile, const std::string* tracedTemporary,
                  struct stat* published) {
  const std::string directory = directoryOf(classFile);
  int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) {
    int error = errno;
    ::unlink(classTemporary.c_str());
    if (tracedTemporary) ::unlink(tracedTemporary->c_str());
    errno = error;
    storeFailed(directory.c_str());
  }
  auto busy = [&] {
    ::unlink(classTemporary.c_str());
    if (tracedTemporary) ::unlink(tracedTemporary->c_str());
    ::close(directoryFd);
    return false;
  };
  std::timed_mutex& turn = storeTurnOf(directory);
  const auto asked = std::chrono::steady_clock::now();
  // Against the system clock: libstdc++ then waits in pthread_mutex_timedlock, which the thread
  // sanitizer understands (the steady clock's pthread_mutex_clocklock it does not).
  if (!turn.try_lock_until(std::chrono::system_clock::now() +
                           std::chrono::microseconds(kLockWaitMicros)))
    return busy();
  std::lock_guard<std::timed_mutex> turnHeld(turn, std::adopt_lock);
  const long waited = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - asked)
                                            .count());
  if (!lockEntry(directoryFd, LOCK_EX, waited)) return busy();
  // A failure lets the directory go first: the writer's thread may outlive it.
  auto fail = [&](const std::string& temporary, const char* message) {
    const int error = errno;
    ::close(directoryFd);
    errno = error;
    failStore(temporary, message);
  };
  if (tracedMethodsFile) {
    // A link there goes like a file: unlink never follows it.
    if (::unlink(classFile.c_str()) != 0 && errno != ENOENT) {
      ::unlink(classTemporary.c_str());
      fail(*tracedTemporary, "Writing cached traced methods");
    }
    if (::rename(tracedTemporary->c_str(), tracedMethodsFile->c_str()) != 0) {
      ::unlink(classTemporary.c_str());
      fail(*tracedTemporary, "Writing cached traced methods");
    }
  }
  if (::rename(classTemporary.c_str(), classFile.c_str()) != 0)
    fail(classTemporary, "Writing cached class");
  // Under the lock: no other store can have replaced the file yet.
  if (published != nullptr &&
      ::fstatat(directoryFd, classFile.c_str() + directory.size() + 1, published,
                AT_SYMLINK_NOFOLLOW) != 0)
    published->st_nlink = 0;
  ::close(directoryFd);  // and with it the lock
  return true;
}

void removeStaleTemporaries(const std::string& path) {
  static std::set<std::string> swept;
  static std::mutex sweptMutex;  // stores of several threads run at once; no call out under it
  const std::string directory = directoryOf(path);
  {
    std::lock_guard<std::mutex> lock(sweptMutex);
    if (!swept.insert(directory).second) return;
  }
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;  // the store that follows reports what is wrong
  const int fd = ::dirfd(listing);
  const pid_t self = ownPid();
  const time_t now = std::time(nullptr);
  while (dirent* e = ::readdir(listing)) {
    pid_t writer = temporaryWriter(e->d_name);
    if (writer == 0) continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime < kStaleTemporarySeconds) continue;
    // Our own pid on an old file: a dead process had it before us.
    bool dead = writer == self || (::kill(writer, 0) != 0 && errno == ESRCH);
    if (dead) ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(listing);
}
