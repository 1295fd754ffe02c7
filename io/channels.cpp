// Socket channels for the Java side: TCP streams known to Java by their index in fds. The
// natives are public, so any number of threads may use one channel at once: each direction
// is used under its lock, and bytes move between the Java array and a buffer of ours outside
// it, so a lock is never held across a JNI call and each call's bytes stay together.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "io/io.h"
#include "support/boundary.h"
#include "support/log.h"
#include "support/printable.h"

ChannelTable& fds = *new ChannelTable();

namespace {

// Calls of up to this many bytes go through the stack; longer ones through the heap. Never
// through the array's own elements: a thread that waits on the network must not hold a
// critical region, which would hold back the VM's garbage collector for as long as the peer
// takes.
constexpr jint kStackCopy = 8192;

// Writes of at least this many bytes skip the socket stream's buffer, which sends every 512
// bytes with a system call of its own: what it holds goes first, then the bytes in one send.
constexpr jint kDirectWrite = 4096;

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

// A copy buffer for one call: on the stack when it is short.
class CopyBuffer {
 public:
  explicit CopyBuffer(jint length) {
    if (length > kStackCopy) {
      heap_.reset(new (std::nothrow) jbyte[static_cast<size_t>(length)]);
      data_ = heap_.get();
    }
  }
  // Null when the heap could not give the bytes.
  jbyte* data() { return data_; }
  char* chars() { return reinterpret_cast<char*>(data_); }

 private:
  jbyte stack_[kStackCopy];
  std::unique_ptr<jbyte[]> heap_;
  jbyte* data_ = stack_;
};

// The whole of bytes onto a socket that the stream may have made non-blocking; false on failure.
// MSG_NOSIGNAL: a closed peer fails the write rather than raising SIGPIPE in the program.
bool sendAll(int fd, const char* bytes, jint length) {
  size_t done = 0;
  while (done < static_cast<size_t>(length)) {
    ssize_t n = ::send(fd, bytes + done, static_cast<size_t>(length) - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

void cannotCopy(const char* native, jint length) {
  std::fprintf(stderr, "ERROR: %s: cannot allocate %d bytes to copy through\n", native,
               static_cast<int>(length));
  std::fflush(stderr);
}

void cannotConnect(const std::string& host, const char* port, const char* why) {
  if (why != nullptr) {
    std::fprintf(logStream, "Cannot connect to %s:%s: %s\n", printable(host.c_str()).c_str(), port, why);
  } else {
    std::fprintf(logStream, "Cannot connect to %s:%s\n", printable(host.c_str()).c_str(), port);
  }
  std::fflush(logStream);
}

// A second stream on a duplicate of the input's socket, for the output direction.
std::iostream* outputStreamOf(boost::asio::ip::tcp::iostream& input, std::string& why) {
  auto output = std::make_unique<boost::asio::ip::tcp::iostream>();
  int fd = ::dup(input.socket().native_handle());
  if (fd < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  boost::system::error_code ec;
  boost::asio::ip::tcp::endpoint local = input.socket().local_endpoint(ec);
  if (!ec) output->socket().assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    why = ec.message();
    return nullptr;
  }
  output->unsetf(std::ios_base::unitbuf);
  return output.release();
}

jint open(JNIEnv* env, jstring host, jint port) {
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
  // The resolver would take any number and wrap it: 70000 would connect to 4464.
  if (port < 1 || port > 65535) {
    cannotConnect(hostText, portText, "the port is outside 1 to 65535");
    return -1;
  }

  std::unique_ptr<boost::asio::ip::tcp::iostream> input;
  std::unique_ptr<std::iostream> output;
  std::string why;
  try {
    // The stream's own set-up needs descriptors too and throws when there are none left.
    input = std::make_unique<boost::asio::ip::tcp::iostream>(hostText, std::string(portText));
    if (!input->fail()) output.reset(outputStreamOf(*input, why));
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (input == nullptr || input->fail()) {
    cannotConnect(hostText, portText, why.empty() ? nullptr : why.c_str());
    return -1;
  }
  if (output == nullptr) {
    cannotConnect(hostText, portText, why.c_str());
    return -1;
  }
  // The library's socket streams flush after every output operation; a channel's writes stay
  // in its buffer until it fills or the Java side flushes.
  input->unsetf(std::ios_base::unitbuf);
  jint handle = fds.append(input.get(), output.get());
  if (handle >= 0) {
    input.release();
    output.release();
  }
  return handle;
}

jint read(JNIEnv* env, jint handle, jbyteArray array, jint offset, jint length) {
  Channel* channel = fds.channel(handle);
  if (channel == nullptr || !rangeFits(env, array, offset, length)) return -2;
  if (channel->failed.load()) return -2;
  CopyBuffer buffer(length);
  if (buffer.data() == nullptr) {
    cannotCopy("read0", length);
    return -2;
  }
  jint got = 0;
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(channel->inputLock);
    if (channel->failed.load() || !channel->input->good()) return -2;
    channel->input->read(buffer.chars(), length);
    got = static_cast<jint>(channel->input->gcount());
    ended = channel->input->fail();
    if (ended) channel->failed.store(true);
  }
  // What did arrive before the end of input goes into the array.
  if (got > 0) env->SetByteArrayRegion(array, offset, got, buffer.data());
  return ended ? -3 : length;
}

jint write(JNIEnv* env, jint handle, jbyteArray array, jint offset, jint length) {
  Channel* channel = fds.channel(handle);
  if (channel == nullptr || !rangeFits(env, array, offset, length)) return -1;
  if (channel->failed.load()) return -1;
  CopyBuffer buffer(length);
  if (buffer.data() == nullptr) {
    cannotCopy("write0", length);
    return -1;
  }
  env->GetByteArrayRegion(array, offset, length, buffer.data());
  std::lock_guard<std::mutex> lock(channel->outputLock);
  if (channel->failed.load() || !channel->output->good()) return -1;
  auto* socketStream = dynamic_cast<boost::asio::ip::tcp::iostream*>(channel->output);
  if (socketStream != nullptr && length >= kDirectWrite) {
    if (!socketStream->flush().good() ||
        !sendAll(socketStream->socket().native_handle(), buffer.chars(), length)) {
      channel->failed.store(true);
      return -1;
    }
    return length;
  }
  channel->output->write(buffer.chars(), length);
  if (!channel->output->good()) {
    channel->failed.store(true);
    return -1;
  }
  return length;
}

jint flush(jint handle) {
  Channel* channel = fds.channel(handle);
  if (channel == nullptr) return -1;
  std::lock_guard<std::mutex> lock(channel->outputLock);
  if (channel->failed.load() || !channel->output->good()) return -1;
  channel->output->flush();
  if (channel->output->good()) return 0;
  channel->failed.store(true);
  return -2;
}

jint inAvail(jint handle) {
  Channel* channel = fds.channel(handle);
  if (channel == nullptr) return -1;
  std::lock_guard<std::mutex> lock(channel->inputLock);
  // Only what the stream has buffered: the socket itself is never asked.
  std::streamsize buffered = channel->input->rdbuf()->in_avail();
  return buffered > 0 ? static_cast<jint>(buffered) : 0;
}

}  // namespace

ChannelTable::~ChannelTable() {
  for (auto& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
}

int32_t ChannelTable::append(std::iostream* input, std::iostream* output) {
  std::lock_guard<std::mutex> lock(appendMutex_);
  int32_t handle = size_.load(std::memory_order_relaxed);
  Slot slot = slotOf(handle, kFirstChunk);
  if (slot.chunk >= kChunks) return -1;
  Channel* chunk = chunks_[slot.chunk].load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new Channel[static_cast<size_t>(kFirstChunk) << slot.chunk];
    chunks_[slot.chunk].store(chunk, std::memory_order_release);
  }
  chunk[slot.index].input = input;
  chunk[slot.index].output = output != nullptr ? output : input;
  // Publishing the size makes the entry visible to lock-free readers.
  size_.store(handle + 1, std::memory_order_release);
  return handle;
}

Channel* ChannelTable::channel(int32_t handle) const {
  if (handle < 0 || handle >= size_.load(std::memory_order_acquire)) return nullptr;
  Slot slot = slotOf(handle, kFirstChunk);
  return &chunks_[slot.chunk].load(std::memory_order_acquire)[slot.index];
}

std::iostream* ChannelTable::at(int32_t handle) const {
  Channel* entry = channel(handle);
  return entry != nullptr ? entry->input : nullptr;
}

extern "C" {

JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_open0(JNIEnv* env, jclass, jstring host,
                                                             jint port) {
  return guarded("open0", jint{-1}, [&] { return open(env, host, port); });
}

JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_read0(JNIEnv* env, jclass, jint handle,
                                                             jbyteArray array, jint offset,
                                                             jint length) {
  return guarded("read0", jint{-2}, [&] { return read(env, handle, array, offset, length); });
}

JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_write0(JNIEnv* env, jclass, jint handle,
                                                              jbyteArray array, jint offset,
                                                              jint length) {
  return guarded("write0", jint{-1}, [&] { return write(env, handle, array, offset, length); });
}

JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_flush0(JNIEnv*, jclass, jint handle) {
  return guarded("flush0", jint{-2}, [&] { return flush(handle); });
}

JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_close0(JNIEnv*, jclass, jint handle) {
  // Channels stay open for the life of the process; close0 only checks the handle.
  return fds.channel(handle) == nullptr ? -1 : 0;
}

JNIEXPORT jint JNICALL Java_java_zev_io__1SocketChannel_in_1avail0(JNIEnv*, jclass, jint handle) {
  return guarded("in_avail0", jint{-1}, [&] { return inAvail(handle); });
}

}  // extern "C"
