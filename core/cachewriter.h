// The cache's stores, written by threads of the agent's own after the class is defined: a cold
// class load waits for its round trip only. The writers call no JNI or JVMTI function and run
// no Java code; they write each entry as a store on the loading thread would (same files, same
// names, same directory lock), taken in the order the replies came.
#pragma once

#include <cstdint>
#include <vector>

#include "core/internal.h"

// Queues the store of an instrumented reply; the bytes are copied (the VM owns its buffer).
// Bytes that are not a class of that name are refused here, with cacheStore's line. Where no
// writer thread can run, the store happens now, on this thread. A full queue (kQueuedBytes)
// makes the caller wait for room. ownBytes: the bytes are the class's own.
void cacheStoreLater(const char* className, const CachePaths& paths, const unsigned char* bytes,
                     int32_t length, const std::vector<int32_t>& ids, bool ownBytes = false);
void cacheStoreEmptyLater(const CachePaths& paths);

// A hit among the stores not yet written, answered as cacheLookup would answer it once the
// store is on disk (same lines, same bytes, same ids). False when the entry is not queued.
bool cacheLookupQueued(const char* className, const CachePaths& paths, jint* newLength,
                       unsigned char** newBytes, ClassAllocator allocator,
                       std::vector<int32_t>& ids);

// Waits up to waitMs for every queued store to be written; false when some are left.
bool cacheWriterWait(int waitMs);

// For VM death: waits up to waitMs for the queue, then takes from the writer the right to end
// the process, so that a store failing later (on a file system that hung) cannot end it at the
// same time as the VM does. If the writer is ending it already, waits for that end.
void cacheWriterFinish(int waitMs);

// The most the queue holds, in class bytes and what comes with them.
constexpr size_t kQueuedBytes = 4 * 1024 * 1024;
// What VM death gives the queue: longer than a store waits for a busy directory, short enough
// that a stuck file system does not keep the program from ending.
constexpr int kCacheDrainMs = 3000;
