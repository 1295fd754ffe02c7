// The file-system side of the instrumented-class cache: opening an entry's files without
// following links or blocking, and the temporary files a store writes and then publishes as
// a pair (see cachefiles.cpp for how a lookup never combines two stores).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

// Opens a file of an entry for reading, without following a symbolic link below the cache
// directory and without blocking on a FIFO. -1 with errno on failure (ENOENT or ENOTDIR for
// absence); a link below the cache directory ends the process, unless linkEnds is false (it is
// then a failure with ELOOP).
int openEntryFile(const std::string& path, bool linkEnds = true);

// The file at path below the cache directory, not following a link at its end (a stat of the
// entry's own file, through the cache directory's handle where there is one). 0, or -1 with
// errno.
int statEntryFile(const std::string& path, struct stat& st);

// Reads exactly n bytes; false at end of file (errno is 0 then) or on an error.
bool readFully(int fd, unsigned char* dest, size_t n);
// Reads up to n bytes, stopping early at end of file; the count read, or -1 on an error.
long readUpTo(int fd, unsigned char* dest, size_t n);

// A store's failure, thrown instead of ending the process on a thread that asked for it with
// throwStoreFailures (the cache writer's): what the fatal line would say, and errno.
struct StoreFailure {
  std::string message;
  int error;
};
// On this thread from now on, a failing store (writeTemporary, publishEntry) throws
// StoreFailure; elsewhere it ends the process at once.
void throwStoreFailures();

// Room a temporary name adds to the path of the file it becomes: ".<pid>.<counter>.tmp".
constexpr size_t kMaxTemporarySuffix = 1 + 10 + 1 + 20 + 4;

// Writes a temporary file beside path, making path's directory first when it is missing
// (failing with "Error in mkdirs", openMessage or writeMessage), and returns its name.
std::string writeTemporary(const std::string& path, const unsigned char* data, size_t n,
                           const char* openMessage, const char* writeMessage);

// Puts an entry's files in place, the traced-methods file first (none for an empty entry),
// as a pair. False when the entry's directory stays busy with another store; the temporaries
// are then removed. With `published`, the class file as it was given its name, taken under the
// directory's lock (st_nlink 0 where that stat failed).
bool publishEntry(const std::string& classFile, const std::string& classTemporary,
                  const std::string* tracedMethodsFile, const std::string* tracedTemporary,
                  struct stat* published = nullptr);

// Removes the temporary files that dead writers left in the directory of path: the first
// store into a directory in a run looks.
void removeStaleTemporaries(const std::string& path);
