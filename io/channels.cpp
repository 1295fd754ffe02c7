// Socket channels for the Java side: TCP streams known to Java by their index in fds.
#include <algorithm>
#include <cstdio>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "io/io.h"
#include "support/log.h"

ChannelTable& fds = *new ChannelTable();

namespace {

// Bytes move between a Java array and a stream through this much stack, never through the
// array's own elements: a thread that waits on the network must not hold a critical region,
// which would hold back the VM's garbage collector for as long as the peer takes.
constexpr jint kCopyChunk = 8192;

// Where handle i lives: chunk k starts at kFirst * (2^k - 1).
struct Slot {
  int chunk;
  int32_t index;
};

Slot slotOf(int32_t handle, int32_t first) {
  uint32_t q = static_cast<uint32_t>(handle) / static_cast<uint32_t>(first) + 1;
  int k = 31 - __builtin_clz(q);
  int32_t start = static_cast<int32_t>(static_cast<int64_t>(first) * ((int64_t{1} << k) - 1));
  return {k, handle - start};
}

bool rangeFits(JNIEnv* env, jbyteArray array, jint offset, jint length) {
  if (array == nullptr || offset < 0 || length < 0) return false;
  // Both are non-negative, so neither side can overflow.
  return offset <= env->GetArrayLength(array) - length;
}

}  // namespace

ChannelTable::~ChannelTable() {
  for (auto& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
}

int32_t ChannelTable::append(std::iostream* stream) {
  std::lock_guard<std::mutex> lock(appendMutex_);
  int32_t handle = size_.load(std::memory_order_relaxed);
  Slot slot = slotOf(handle, kFirstChunk);
  if (slot.chunk >= kChunks) return -1;
  std::iostream** chunk = chunks_[slot.chunk].load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new std::iostream*[static_cast<size_t>(kFirstChunk) << slot.chunk]();
    chunks_[slot.chunk].store(chunk, std::memory_order_release);
  }
  chunk[slot.index] = stream;
  // Publishing the size makes the entry visible to lock-free readers.
  size_.store(handle + 1, std::memory_order_release);
  return handle;
}

std::iostream* ChannelTable::at(int32_t handle) const {
  if (handle < 0 || handle >= size_.load(std::memory_order_acquire)) return nullptr;
  Slot slot = slotOf(handle, kFirstChunk);
  return chunks_[slot.chunk].load(std::memory_order_acquire)[slot.index];
}

extern "C" {

JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_open0(JNIEnv* env, jclass, jstring host,
                                                             jint port) {
  if (host == nullptr) return -1;
  jsize hostLength = env->GetStringUTFLength(host);
  const char* hostChars = env->GetStringUTFChars(host, nullptr);
  if (hostChars == nullptr) {
    // Out of memory in the VM; failures reach Java through the result only.
    env->ExceptionClear();
    return -1;
  }
  std::string hostText(hostChars, static_cast<size_t>(hostLength));
  env->ReleaseStringUTFChars(host, hostChars);

  char portText[16];
  std::snprintf(portText, sizeof portText, "%d", static_cast<int>(port));

  auto* stream = new boost::asio::ip::tcp::iostream(hostText, std::string(portText));
  if (stream->fail()) {
    std::fprintf(logStream, "Cannot connect to %s:%s\n", hostText.c_str(), portText);
    std::fflush(logStream);
    delete stream;
    return -1;
  }
  // The library's socket streams flush after every output operation; a channel's writes stay
  // in its buffer until it fills or the Java side flushes.
  stream->unsetf(std::ios_base::unitbuf);
  jint handle = fds.append(stream);
  if (handle < 0) delete stream;
  return handle;
}

JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_read0(JNIEnv* env, jclass, jint handle,
                                                             jbyteArray array, jint offset,
                                                             jint length) {
  std::iostream* stream = fds.at(handle);
  if (stream == nullptr || !rangeFits(env, array, offset, length)) return -2;
  if (!stream->good()) return -2;
  jbyte chunk[kCopyChunk];
  for (jint done = 0; done < length;) {
    jint want = std::min(length - done, kCopyChunk);
    stream->read(reinterpret_cast<char*>(chunk), want);
    jint got = static_cast<jint>(stream->gcount());
    // What did arrive before the end of input stays in the array.
    if (got > 0) env->SetByteArrayRegion(array, offset + done, got, chunk);
    if (stream->fail()) return -3;
    done += got;
  }
  return length;
}

JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_write0(JNIEnv* env, jclass, jint handle,
                                                              jbyteArray array, jint offset,
                                                              jint length) {
  std::iostream* stream = fds.at(handle);
  if (stream == nullptr || !rangeFits(env, array, offset, length)) return -1;
  if (!stream->good()) return -1;
  jbyte chunk[kCopyChunk];
  for (jint done = 0; done < length;) {
    jint count = std::min(length - done, kCopyChunk);
    env->GetByteArrayRegion(array, offset + done, count, chunk);
    stream->write(reinterpret_cast<const char*>(chunk), count);
    if (!stream->good()) return -1;
    done += count;
  }
  return length;
}

JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_flush0(JNIEnv*, jclass, jint handle) {
  std::iostream* stream = fds.at(handle);
  if (stream == nullptr || !stream->good()) return -1;
  stream->flush();
  return stream->good() ? 0 : -2;
}

JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_close0(JNIEnv*, jclass, jint handle) {
  // Channels stay open for the life of the process; close0 only checks the handle.
  return fds.at(handle) == nullptr ? -1 : 0;
}

JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_in_1avail0(JNIEnv*, jclass, jint handle) {
  std::iostream* stream = fds.at(handle);
  if (stream == nullptr) return -1;
  // Only what the stream has buffered: the socket itself is never asked.
  std::streamsize buffered = stream->rdbuf()->in_avail();
  return buffered > 0 ? static_cast<jint>(buffered) : 0;
}

}  // extern "C"
