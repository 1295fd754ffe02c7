// The cache writer: a thread of ours, started by the first store queued, that writes the
// entries the loading threads queued, oldest first; more of them (up to kMaxWriters) while the
// queue backs up. Two writers may store at once, as two loading threads could before: the
// directory's lock orders the stores of one entry.
//
// Its failures end the process with the lines and the status a store on the loading thread
// gives (fatal_ioerror, exit(-1)). exit() from a thread the VM does not know is what a hook
// thread does too (it runs in native code then): the VM keeps nothing a foreign thread's exit
// breaks, and what of ours other threads may be using during the exit handlers is never
// destroyed. What must not happen is two exits at once: fatal exits take turns (support's
// claimTheEnd), and once VM death has had its wait (cacheWriterFinish) the writer may no
// longer end the process at all, since the VM is ending it.
#include "core/cachewriter.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "core/cachefiles.h"
#include "support/boundary.h"
#include "support/classname.h"
#include "support/log.h"
#include "support/printable.h"
#include "support/utils.h"

namespace {

// One store as the loading thread left it.
struct Pending {
  std::string className;
  CachePaths paths;
  std::unique_ptr<unsigned char[]> bytes;
  int32_t length = 0;  // 0: an empty entry (the class keeps its own bytes)
  std::vector<int32_t> ids;
  bool ownBytes = false;  // the bytes are the class's own
  size_t footprint = 0;  // counted against kQueuedBytes
};
using PendingPtr = std::shared_ptr<const Pending>;

// Writers are started as the queue backs up, up to kMaxWriters: stores into different
// directories run side by side, as they did on several loading threads.
constexpr int kMaxWriters = 4;
constexpr size_t kEntriesPerWriter = 32;

struct Queue {
  std::mutex mutex;                  // no call out of ours under it but a writer's start
  std::condition_variable work;      // idle writers wait for entries
  std::condition_variable progress;  // callers wait for room, drains for the end
  std::deque<PendingPtr> entries;    // not yet taken by a writer
  std::unordered_map<std::string, PendingPtr> latest;  // by class file, until written
  size_t bytes = 0;                  // of the entries queued or being written
  size_t writing = 0;                // entries being written
  int writers = 0;
  int writersWaiting = 0;
  bool noMoreWriters = false;        // a start failed: the writers there are do the work
};

// Never destroyed: exit handlers may run while a hook thread or the writer uses it.
Queue& queue() {
  static Queue* const q = new Queue;
  return *q;
}

// Entries queued or being written; lookups skip the lock while there are none (every warm run).
std::atomic<size_t> queuedCount{0};

// Who may still end the process for a failed store.
enum : int { kWriterMayEnd, kWriterEnding, kWriterMustNotEnd };
std::atomic<int> endRight{kWriterMayEnd};

// A fork child has no writer: the parent writes what it queued. The child's queue starts
// empty, and a store there starts a writer of its own.
void beforeFork() { queue().mutex.lock(); }
void afterForkInParent() { queue().mutex.unlock(); }
void afterForkInChild() {
  Queue& q = queue();
  // The writer's wait went with its thread: fresh conditions, never destroyed either.
  new (&q.work) std::condition_variable;
  new (&q.progress) std::condition_variable;
  q.entries.clear();
  q.latest.clear();
  q.bytes = 0;
  q.writing = 0;
  q.writers = 0;
  q.writersWaiting = 0;
  q.noMoreWriters = false;
  queuedCount.store(0);
  int ending = kWriterEnding;
  endRight.compare_exchange_strong(ending, kWriterMayEnd);
  q.mutex.unlock();
}

[[noreturn]] void storeFailed(const StoreFailure& failure) {
  int may = kWriterMayEnd;
  if (endRight.compare_exchange_strong(may, kWriterEnding)) {
    errno = failure.error;
    fatal_ioerror(failure.message.c_str());
  }
  for (;;) ::pause();  // past VM death: the VM ends the process
}

void write(const Pending& p) {
  try {
    if (p.length > 0)
      cacheStore(p.className.c_str(), p.paths, p.bytes.get(), p.length, p.ids, p.ownBytes);
    else
      cacheStoreEmpty(p.paths);
  } catch (const StoreFailure& failure) {
    storeFailed(failure);
  } catch (const std::exception& e) {
    boundary::report(("The cache store of " + printable(p.className.c_str())).c_str(), e.what());
  }
  if (propVerbose > 0) std::fflush(logStream);
}

void* writerMain(void*) noexcept {
  Queue& q = queue();
  try {
    throwStoreFailures();
    for (;;) {
      PendingPtr next;
      {
        std::unique_lock<std::mutex> lock(q.mutex);
        // Cold classes come in bursts: between two stores of one the writer naps, unseen, so
        // that the loading thread need not wake it (a futex call, and a woken thread that may
        // take the loading thread's CPU). Only a writer that found nothing after its nap waits
        // to be woken.
        for (bool napped = false; q.entries.empty();) {
          if (!napped) {
            q.work.wait_for(lock, std::chrono::milliseconds(1));
            napped = true;
            continue;
          }
          ++q.writersWaiting;
          q.work.wait(lock);
          --q.writersWaiting;
        }
        next = q.entries.front();
        q.entries.pop_front();
        ++q.writing;
      }
      write(*next);
      {
        std::lock_guard<std::mutex> lock(q.mutex);
        --q.writing;
        q.bytes -= next->footprint;
        auto it = q.latest.find(next->paths.classFile);
        if (it != q.latest.end() && it->second == next) q.latest.erase(it);
        queuedCount.store(q.entries.size() + q.writing);
      }
      q.progress.notify_all();
    }
  } catch (const std::exception& e) {
    boundary::report("The cache writer", e.what());
  } catch (...) {
    boundary::report("The cache writer", "unknown exception");
  }
  // Not reached but by a failure of the lock itself. Without writers, later stores are written
  // by their loading threads.
  try {
    std::lock_guard<std::mutex> lock(q.mutex);
    --q.writers;
    q.noMoreWriters = true;
  } catch (...) {
  }
  q.progress.notify_all();
  return nullptr;
}

// Under q.mutex: a writer more. Its thread blocks every signal: the program's signals go to
// its own threads.
bool startWriter(Queue& q) {
  static const bool forkHandled =
      ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) == 0;
  if (!forkHandled) return false;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  sigset_t all;
  sigfillset(&all);
  pthread_t thread;
  const bool started = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                       ::pthread_attr_setstacksize(&attr, 256 * 1024) == 0 &&
                       ::pthread_attr_setsigmask_np(&attr, &all) == 0 &&
                       ::pthread_create(&thread, &attr, writerMain, nullptr) == 0;
  ::pthread_attr_destroy(&attr);
  if (!started) return false;
  ::pthread_setname_np(thread, "zev-cache");
  ++q.writers;
  return true;
}

// Under q.mutex: false when there is no writer (the store is then made by the caller).
bool writersFor(Queue& q) {
  const bool wanted = q.writers == 0 ||
                      (q.writers < kMaxWriters && q.entries.size() >= kEntriesPerWriter *
                                                                      static_cast<size_t>(q.writers));
  if (wanted && !q.noMoreWriters && !startWriter(q)) q.noMoreWriters = true;
  return q.writers > 0;
}

// Null when it cannot be allocated.
PendingPtr pending(const char* className, const CachePaths& paths, const unsigned char* bytes,
                   int32_t length, const std::vector<int32_t>& ids, bool ownBytes) {
  try {
    auto p = std::make_shared<Pending>();
    p->className = className;
    p->paths = paths;
    if (length > 0) {
      p->bytes.reset(new unsigned char[static_cast<size_t>(length)]);
      std::memcpy(p->bytes.get(), bytes, static_cast<size_t>(length));
      p->length = length;
    }
    p->ids = ids;
    p->ownBytes = ownBytes;
    p->footprint = sizeof(Pending) + p->className.size() + p->paths.classFile.size() +
                   p->paths.tracedMethodsFile.size() + static_cast<size_t>(p->length) +
                   4 * p->ids.size();
    return p;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// False when the store is to be made on this thread: no writer, or no memory for the queue.
bool enqueue(const PendingPtr& p) {
  Queue& q = queue();
  bool wake;
  {
    std::unique_lock<std::mutex> lock(q.mutex);
    if (!writersFor(q)) return false;
    q.progress.wait(lock, [&] {
      return q.bytes == 0 || q.bytes + p->footprint <= kQueuedBytes || q.writers == 0;
    });
    if (q.writers == 0) return false;
    try {
      q.latest[p->paths.classFile] = p;
    } catch (const std::bad_alloc&) {
      return false;
    }
    try {
      q.entries.push_back(p);
    } catch (const std::bad_alloc&) {
      q.latest.erase(p->paths.classFile);
      return false;
    }
    q.bytes += p->footprint;
    queuedCount.store(q.entries.size() + q.writing);
    wake = q.writersWaiting > 0;
  }
  if (wake) q.work.notify_one();
  return true;
}

}  // namespace

void cacheStoreLater(const char* className, const CachePaths& paths, const unsigned char* bytes,
                     int32_t length, const std::vector<int32_t>& ids, bool ownBytes) {
  // A reply that is no class of this name is never queued, so never served from the queue.
  if (!isClassFileNamed(bytes, length, className)) {
    cacheStore(className, paths, bytes, length, ids, ownBytes);
    return;
  }
  PendingPtr p = pending(className, paths, bytes, length, ids, ownBytes);
  if (!p || !enqueue(p)) cacheStore(className, paths, bytes, length, ids, ownBytes);
}

void cacheStoreEmptyLater(const CachePaths& paths) {
  PendingPtr p = pending("", paths, nullptr, 0, {}, false);
  if (!p || !enqueue(p)) cacheStoreEmpty(paths);
}

bool cacheLookupQueued(const char* className, const CachePaths& paths, jint* newLength,
                       unsigned char** newBytes, ClassAllocator allocator,
                       std::vector<int32_t>& ids) {
  if (queuedCount.load() == 0) return false;
  PendingPtr p;
  {
    Queue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    auto it = q.latest.find(paths.classFile);
    if (it == q.latest.end()) return false;
    p = it->second;
  }
  // The VM's allocator is called with no lock of ours held.
  if (propVerbose > 1) {
    std::fprintf(logStream, "Looking for %s\n", printable(paths.classFile.c_str()).c_str());
    std::fflush(logStream);
  }
  if (p->length == 0 ||
      (p->length == *newLength && *newBytes != nullptr &&
       std::memcmp(p->bytes.get(), *newBytes, static_cast<size_t>(p->length)) == 0)) {
    if (propVerbose > 1) std::fprintf(logStream, "Using original\n");
    ids = p->ids;
    return true;
  }
  if (propVerbose > 0) std::fprintf(logStream, "Instrumented: %s\n", printable(className).c_str());
  unsigned char* buffer = takeClassBuffer(allocator, p->length, "cached", className);
  std::memcpy(buffer, p->bytes.get(), static_cast<size_t>(p->length));
  if (propVerbose > 1) std::fprintf(logStream, "Class definition uploaded from cache.\n");
  ids = p->ids;
  *newBytes = buffer;
  *newLength = p->length;
  return true;
}

bool cacheWriterWait(int waitMs) {
  Queue& q = queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  auto written = [&] { return q.entries.empty() && q.writing == 0; };
  q.progress.wait_for(lock, std::chrono::milliseconds(waitMs),
                      [&] { return written() || q.writers == 0; });
  return written();
}

void cacheWriterFinish(int waitMs) {
  if (!cacheWriterWait(waitMs) && propVerbose > 0) {
    std::fprintf(logStream, "[ZEV] %zu cache entries were not written before the exit.\n",
                 queuedCount.load());
    std::fflush(logStream);
  }
  int may = kWriterMayEnd;
  if (endRight.compare_exchange_strong(may, kWriterMustNotEnd) || may != kWriterEnding) return;
  for (;;) ::pause();  // the writer is ending the process
}
