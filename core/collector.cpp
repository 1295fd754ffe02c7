// The collector stream once classes load. Messages are built here and written straight to the
// socket: class bytes go out from the VM's buffer, queued registrations and the next request
// leave together in one write, and raw reply bytes land straight in the caller's buffer.
// The stream's own primitives still read L, N, the ids and error texts.
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/collectorstream.h"
#include "core/internal.h"
#include "support/wire.h"

namespace {

std::atomic<bool> lost{false};

// Registrations not sent yet; like the stream's own buffer they leave when enough has
// gathered or with the next request or flush. They have a lock of their own, so that a
// registration never waits for an exchange in progress (the exit path registers classes too).
// Never destroyed (hooks may run during exit).
std::mutex& queueMutex = *new std::mutex;
std::vector<unsigned char>& queued = *new std::vector<unsigned char>;
constexpr size_t kQueueLimit = 64 * 1024;
// Under loadMutex: what is being sent, and the request's header.
std::vector<unsigned char>& sending = *new std::vector<unsigned char>;
std::vector<unsigned char>& header = *new std::vector<unsigned char>;

// Command byte, class name as a text (cut like every text of the protocol), class length.
void appendHeader(std::vector<unsigned char>& out, int command, const char* name, jint length) {
  out.push_back(static_cast<unsigned char>(command));
  wire::appendText(out, name, std::strlen(name));
  wire::appendInt(out, length);
}

iovec part(const void* data, size_t size) { return iovec{const_cast<void*>(data), size}; }

// Under loadMutex: the queued registrations move to `sending`.
void takeQueued() {
  sending.clear();
  std::lock_guard<std::mutex> lock(queueMutex);
  sending.swap(queued);
}

bool sent(bool ok) {
  sending.clear();
  if (!ok) collectorFailed();
  return ok;
}

}  // namespace

bool collectorLost() { return lost.load(); }

void collectorFailed() {
  if (lost.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    queued.clear();
  }
  std::fputs("[ZEV] Lost connection to the collector; classes load unchanged from now on.\n",
             stderr);
  std::fflush(stderr);
}

void collectorReset() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    queued.clear();
  }
  lost.store(false);
}

void collectorRegister(const char* className, jint classLength, const unsigned char* classBytes) {
  if (lost) return;
  bool full;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    appendHeader(queued, wire::kRegister, className, classLength);
    queued.insert(queued.end(), classBytes, classBytes + classLength);
    full = queued.size() >= kQueueLimit;
  }
  // A full queue leaves now unless an exchange holds the stream: that one takes it along.
  if (full && loadMutex.try_lock()) {
    collectorFlush();
    loadMutex.unlock();
  }
}

bool collectorRequest(const char* className, jint classLength, const unsigned char* classBytes) {
  if (lost) return false;
  takeQueued();
  header.clear();
  appendHeader(header, wire::kRequest, className, classLength);
  iovec parts[3] = {part(sending.data(), sending.size()), part(header.data(), header.size()),
                    part(classBytes, static_cast<size_t>(classLength))};
  return sent(streamSend(gSocket, parts, 3));
}

bool collectorFlush() {
  if (lost) return false;
  takeQueued();
  if (sending.empty()) return true;
  iovec parts[1] = {part(sending.data(), sending.size())};
  return sent(streamSend(gSocket, parts, 1));
}

bool collectorFlushAtExit(int waitMs) {
  if (lost) return false;
  // The stream may be held by an exchange that waits for a stuck collector: wait a little for
  // it, never for the reply.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!loadMutex.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fputs("[ZEV] The collector stream is busy at exit; registrations still queued are "
                 "not sent.\n",
                 stderr);
      std::fflush(stderr);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool ok = true;
  if (!lost) {
    takeQueued();
    iovec parts[1] = {part(sending.data(), sending.size())};
    ok = sending.empty() || sent(streamSendWithin(gSocket, parts, 1, waitMs));
  }
  loadMutex.unlock();
  return ok;
}

bool collectorReadRaw(unsigned char* dest, size_t n) { return streamReadExact(gSocket, dest, n); }
