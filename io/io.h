// Socket-channel and console natives served to the Java side.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

#include <jni.h>

// One connection, with a stream for each direction: the output stream works on a duplicate of
// the input stream's socket, so that a thread waiting for input never holds back another
// thread's output. Each stream is used under its own lock, never held across a JNI call, and
// the first failure in either direction fails the channel for both.
struct Channel {
  std::iostream* input = nullptr;
  std::iostream* output = nullptr;
  std::mutex inputLock;
  std::mutex outputLock;
  std::atomic<bool> failed{false};
};

// The channel table: handle i is the channel at index i. Entries are only appended and never
// move, so a thread can look up its channel while another thread's open appends: readers take
// no lock, appends are serialised by a mutex that is never held during network I/O.
class ChannelTable {
 public:
  constexpr ChannelTable() = default;
  ~ChannelTable();
  ChannelTable(const ChannelTable&) = delete;
  ChannelTable& operator=(const ChannelTable&) = delete;

  // Enters a channel and returns its handle, or -1 when every handle is taken. Without an
  // output stream both directions use the input stream.
  int32_t append(std::iostream* input, std::iostream* output = nullptr);
  // The channel of a handle that append returned, or null for any other value.
  Channel* channel(int32_t handle) const;
  // Its input stream (the only stream of a channel entered without an output stream).
  std::iostream* at(int32_t handle) const;
  int32_t size() const { return size_.load(std::memory_order_acquire); }

 private:
  // Chunk k holds kFirstChunk << k entries, so kChunks chunks cover every positive handle.
  static constexpr int32_t kFirstChunk = 64;
  static constexpr int kChunks = 25;

  std::atomic<Channel*> chunks_[kChunks] = {};
  std::atomic<int32_t> size_{0};
  std::mutex appendMutex_;
};

// The process's channels. Never destroyed: Java threads may still be inside a socket native while
// the process runs its exit-time destructors.
extern ChannelTable& fds;

void ioPrint(JNIEnv* env, jstring text, FILE* stream);

extern "C" {
JNIEXPORT void JNICALL Java_java_zev_io__1IO_out(JNIEnv*, jclass, jstring);
JNIEXPORT void JNICALL Java_java_zev_io__1IO_err(JNIEnv*, jclass, jstring);
JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_open0(JNIEnv*, jclass, jstring, jint);
JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_read0(JNIEnv*, jclass, jint, jbyteArray,
                                                             jint, jint);
JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_write0(JNIEnv*, jclass, jint, jbyteArray,
                                                              jint, jint);
JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_flush0(JNIEnv*, jclass, jint);
JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_close0(JNIEnv*, jclass, jint);
JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_in_1avail0(JNIEnv*, jclass, jint);
}
