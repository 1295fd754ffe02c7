// The fate of each class the VM is about to define: left alone, registered with the collector,
// or replaced by its instrumented version from the cache or the collector.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/cachewriter.h"
#include "core/collectorstream.h"
#include "core/internal.h"
#include "support/log.h"
#include "support/jniutils.h"
#include "support/md5.h"
#include "support/printable.h"
#include "support/utils.h"
#include "support/wire.h"
#include "workingset/workingset.h"

unsigned char* takeClassBuffer(ClassAllocator allocator, int32_t size, const char* origin,
                               const char* className) {
  auto* buffer = static_cast<unsigned char*>(allocator(static_cast<unsigned int>(size)));
  if (buffer == nullptr) {
    std::string line = "Cannot allocate " + std::to_string(size) + " bytes for the " + origin +
                       " class " + printable(className) + "\n";
    fatal_error(line.c_str());
  }
  return buffer;
}

namespace {

bool isVmOwnClass(const char* className) {
  for (const char* const* prefix = vmOwnPackages; *prefix != nullptr; ++prefix)
    if (startsWith(className, *prefix)) return true;
  return false;
}

bool registerOnly(const char* className) {
  bool only = false;
  if (cfgSkipCoreClasses != 0 &&
      (startsWith(className, "java/") || startsWith(className, "sun/") ||
       startsWith(className, "com/sun/") || startsWith(className, "net/sourceforge/retroweaver/")))
    only = true;
  if (!workingSet->accept(className)) {
    if (propVerbose > 1) {
      std::fprintf(logStream, "Rejected by working set: %s\n", printable(className).c_str());
      std::fflush(logStream);
    }
    only = true;
  }
  if (specialCaseWorkingSet->accept(className)) {
    if (propVerbose > 1) {
      std::fprintf(logStream, "Accepted as special case: %s\n", printable(className).c_str());
      std::fflush(logStream);
    }
    only = false;
  }
  return only;
}

// The class bytes of a reply stopped part-way. A collector that closed or broke the connection
// there ends the process, as it always has, saying so; one that stalled is a lost collector.
void classBytesCut(const char* className) {
  std::string what = "Collector closed the connection while sending the class " +
                     printable(className);
  switch (streamEnd(gSocket)) {
    case StreamEnd::timedOut:
      return;
    case StreamEnd::error:
      errno = streamError(gSocket);
      fatal_ioerror(what.c_str());
    default:
      fatal_error((what + ".\n").c_str());
  }
}

// Reads the rest of a reply whose L is positive, under loadMutex. The bytes go straight into
// a buffer of the VM's allocator; false when the collector went away after the class bytes
// or stalled, and the buffer has then gone back to the VM.
bool readInstrumented(const char* className, int32_t length, jint* newLength,
                      unsigned char** newBytes, ClassAllocator allocator,
                      ClassDeallocator deallocator, std::vector<int32_t>& ids) {
  if (propVerbose > 0) std::fprintf(logStream, "Instrumented: %s\n", printable(className).c_str());
  unsigned char* buffer = takeClassBuffer(allocator, length, "instrumented", className);
  auto release = [&] {
    if (deallocator != nullptr) deallocator(buffer);
    return false;
  };
  if (!collectorReadRaw(buffer, static_cast<size_t>(length))) {
    classBytesCut(className);
    return release();
  }
  if (propVerbose > 1) std::fprintf(logStream, "Class definition uploaded.\n");
  int32_t count = readInt(gSocket);
  if (gSocket->fail()) return release();
  if (count < 0) {
    std::string line = "Collector sent a negative traced method count (" +
                       std::to_string(count) + ") for " + printable(className) + "\n";
    fatal_error(line.c_str());
  }
  // Grows with what arrives, so an absurd count cannot claim memory the reply never fills.
  try {
    ids.reserve(std::min<size_t>(static_cast<size_t>(count), 4096));
    for (int32_t i = 0; i < count; ++i) {
      int32_t id = readInt(gSocket);
      if (gSocket->fail()) return release();
      ids.push_back(id);
    }
  } catch (const std::bad_alloc&) {
    std::string line = "Cannot allocate " + std::to_string(count) + " traced method ids for " +
                       printable(className) + "\n";
    fatal_error(line.c_str());
  }
  *newBytes = buffer;
  *newLength = length;
  return true;
}

// Bytes that came back as they went (a class the collector left alone, with a decline record)
// are no replacement: the VM would only check them again. Where the VM's buffer cannot be
// given back, it keeps them.
void keepOwnBytes(const unsigned char* classBytes, unsigned char** newBytes,
                  ClassDeallocator deallocator) {
  if (deallocator == nullptr) return;
  deallocator(*newBytes);
  *newBytes = const_cast<unsigned char*>(classBytes);
}

// What a reply asks of the cache.
enum class Reply { nothing, instrumented, unchanged };

// The instrumentation request and its reply, under loadMutex. The class keeps its own bytes
// unless the reply carries instrumented ones.
Reply roundTrip(const char* className, jint classLength, const unsigned char* classBytes,
                jint* newLength, unsigned char** newBytes, ClassAllocator allocator,
                ClassDeallocator deallocator, std::vector<int32_t>& ids) {
  boost::recursive_mutex::scoped_lock lock(loadMutex);
  if (!collectorRequest(className, classLength, classBytes)) return Reply::nothing;
  int32_t length = readInt(gSocket);
  if (gSocket->fail()) {
    collectorFailed();
    return Reply::nothing;
  }
  if (length > 0) {
    if (!readInstrumented(className, length, newLength, newBytes, allocator, deallocator, ids)) {
      // A reply cut short after its class bytes: the class loads as it came.
      ids.clear();
      collectorFailed();
      return Reply::nothing;
    }
    return Reply::instrumented;
  }
  if (length == 0) return Reply::unchanged;
  if (length == wire::kReplyError) {
    char* text = readUTF(gSocket);
    if (text == nullptr || gSocket->fail())
      fatal_error("Collector reported an error for a class; its text could not be read.\n");
    fatal_error(text);
  }
  return Reply::nothing;
}

// The round trip, then the cache store outside loadMutex, queued for the cache writer: the
// class load waits for no file write, and no other class's exchange does.
void exchange(const char* className, jint classLength, const unsigned char* classBytes,
              jint* newLength, unsigned char** newBytes, ClassAllocator allocator,
              ClassDeallocator deallocator, const CachePaths* paths, std::vector<int32_t>& ids) {
  const Reply reply = roundTrip(className, classLength, classBytes, newLength, newBytes,
                                allocator, deallocator, ids);
  if (reply == Reply::instrumented) {
    const bool own = *newLength == classLength &&
                     std::memcmp(*newBytes, classBytes, static_cast<size_t>(classLength)) == 0;
    if (paths) cacheStoreLater(className, *paths, *newBytes, *newLength, ids, own);
    if (own) keepOwnBytes(classBytes, newBytes, deallocator);
  } else if (reply == Reply::unchanged && paths) {
    cacheStoreEmptyLater(*paths);
  }
}

}  // namespace

void agentClassFileLoadHook(JNIEnv* env, const char* className, jint classLength,
                            const unsigned char* classBytes, jint* newLength,
                            unsigned char** newBytes, ClassAllocator allocator,
                            ClassDeallocator deallocator) {
  if (className == nullptr) return;

  if (CAPTURE_STARTED.load(std::memory_order_relaxed) == 0 && !isVmOwnClass(className) &&
      CAPTURE_STARTED.exchange(1) == 0) {
    std::fprintf(logStream, "[ZEV] Starting capture (%s).\n", printable(className).c_str());
    std::fflush(logStream);
    startCapture(env);
  }

  if (propVerbose > 2) {
    std::fprintf(logStream, "Checking scope (hook) name: %s, len: %d\n", printable(className).c_str(),
                classLength);
    std::fflush(logStream);
  }
  if (startsWith(className, "java/zev/") || startsWith(className, "zev/agent/")) return;

  if (registerOnly(className) || javaSideMissing.load(std::memory_order_relaxed)) {
    if (gSocket == nullptr) {
      std::fprintf(logStream, "[ZEV] Unable to register %s\n", printable(className).c_str());
      std::fflush(logStream);
      return;
    }
    if (collectorLost()) return;
    if (propVerbose > 0) std::fprintf(logStream, "Registering %s\n", printable(className).c_str());
    collectorRegister(className, classLength, classBytes);
    return;
  }

  std::vector<int32_t> ids;
  bool cached = cacheEnabled() && cacheableName(className);
  // A hit in the pack compares the class's bytes in full: only the other ways need the digest.
  if (!cached || !cachePackedLookup(className, newLength, newBytes, allocator, ids)) {
    unsigned char digest[16];
    char digestText[33];
    md5_buffer(reinterpret_cast<const char*>(classBytes), static_cast<unsigned int>(classLength),
               digest);
    md5_sig_to_string(digest, digestText, sizeof digestText);
    if (propVerbose > 2) std::fprintf(logStream, "MD5 sum: %s\n", digestText);

    CachePaths paths;
    if (cached) paths = cachePaths(className, digestText);
    if (!cached || !(cacheLookupQueued(className, paths, newLength, newBytes, allocator, ids) ||
                     cacheLookup(className, paths, newLength, newBytes, allocator, ids)))
      exchange(className, classLength, classBytes, newLength, newBytes, allocator, deallocator,
               cached ? &paths : nullptr, ids);
  }

  // Bytes other than the class's own carry the probes: its exceptions are reported from now on.
  if (*newBytes != classBytes &&
      (*newLength != classLength ||
       std::memcmp(*newBytes, classBytes, static_cast<size_t>(classLength)) != 0))
    noteTracedClass(className);
  registerTracedMethods(env, std::move(ids));
  std::fflush(logStream);
}
