/*
 * Binds native functions linked into the test program to static Java methods, then calls them
 * through JNI, so that arguments and results cross the same boundary as in a Java program.
 * Constructing the first Channels or Console registers its class for the whole process and keeps a
 * global class reference that later objects share. Each object also stores the JNIEnv it was
 * given, which ties it to that thread. The socket helpers play the remote end on loopback with
 * blocking Boost.Asio calls, and the byte helpers carry test data between std::string and Java
 * arrays.
 */
#include "tests/io/io_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "io/io.h"

namespace iotest {
namespace {

// Returns a global reference because the callers keep the class in a static, while the local one
// from FindClass holds only on this thread and until its native frame ends. Both failures throw
// after ExceptionDescribe has printed and cleared the pending Java exception.
jclass registerOn(JNIEnv* env, const char* className, const JNINativeMethod* methods, int count) {
  jclass local = env->FindClass(className);
  if (local == nullptr) {
    env->ExceptionDescribe();
    throw std::runtime_error(std::string("test class not found: ") + className);
  }
  if (env->RegisterNatives(local, methods, count) != 0) {
    env->ExceptionDescribe();
    throw std::runtime_error(std::string("RegisterNatives failed on ") + className);
  }
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  return global;
}

jclass channelClass(JNIEnv* env) {
  static std::once_flag once;
  static jclass clazz;
  // If registerOn throws, call_once leaves the flag unset and passes the exception on, so the next
  // call tries again. Otherwise clazz is set before any caller gets past this line, on whatever
  // thread.
  std::call_once(once, [env] {
    const JNINativeMethod methods[] = {
        {const_cast<char*>("open0"), const_cast<char*>("(Ljava/lang/String;I)I"),
         reinterpret_cast<void*>(&Java_java_zev_io__1SocketChannel_open0)},
        {const_cast<char*>("read0"), const_cast<char*>("(I[BII)I"),
         reinterpret_cast<void*>(&Java_java_zev_io__1SocketChannel_read0)},
        {const_cast<char*>("write0"), const_cast<char*>("(I[BII)I"),
         reinterpret_cast<void*>(&Java_java_zev_io__1SocketChannel_write0)},
        {const_cast<char*>("flush0"), const_cast<char*>("(I)I"),
         reinterpret_cast<void*>(&Java_java_zev_io__1SocketChannel_flush0)},
        {const_cast<char*>("close0"), const_cast<char*>("(I)I"),
         reinterpret_cast<void*>(&Java_java_zev_io__1SocketChannel_close0)},
        {const_cast<char*>("in_avail0"), const_cast<char*>("(I)I"),
         reinterpret_cast<void*>(&Java_java_zev_io__1SocketChannel_in_1avail0)},
    };
    // The count must follow the table: a larger one would read past its end, a smaller one would
    // leave the last methods unbound.
    clazz = registerOn(env, "java/zev/io/_SocketChannel", methods, 6);
  });
  return clazz;
}

jclass consoleClass(JNIEnv* env) {
  static std::once_flag once;
  static jclass clazz;
  std::call_once(once, [env] {
    const JNINativeMethod methods[] = {
        {const_cast<char*>("out"), const_cast<char*>("(Ljava/lang/String;)V"),
         reinterpret_cast<void*>(&Java_java_zev_io__1IO_out)},
        {const_cast<char*>("err"), const_cast<char*>("(Ljava/lang/String;)V"),
         reinterpret_cast<void*>(&Java_java_zev_io__1IO_err)},
    };
    clazz = registerOn(env, "java/zev/io/_IO", methods, 2);
  });
  return clazz;
}

jint callInt(JNIEnv* env, jclass clazz, const char* name, const char* signature, ...) {
  jmethodID method = env->GetStaticMethodID(clazz, name, signature);
  if (method == nullptr) throw std::runtime_error(std::string("no method ") + name);
  va_list args;
  va_start(args, signature);
  jint result = env->CallStaticIntMethodV(clazz, method, args);
  va_end(args);
  // The natives report failures only through their results.
  EXPECT_FALSE(env->ExceptionCheck()) << name << " left a Java exception pending";
  // Most JNI functions must not be called while an exception is pending, so it is cleared once
  // recorded and the test can go on.
  env->ExceptionClear();
  return result;
}

void callPrint(JNIEnv* env, jclass clazz, const char* name, const std::u16string* text) {
  jmethodID method = env->GetStaticMethodID(clazz, name, "(Ljava/lang/String;)V");
  if (method == nullptr) throw std::runtime_error(std::string("no method ") + name);
  jstring string = nullptr;
  // NewString takes a length in UTF-16 units, so embedded zeros and unpaired surrogates are kept.
  // A null text leaves the Java argument null, which differs from an empty string.
  if (text != nullptr) {
    string = env->NewString(reinterpret_cast<const jchar*>(text->data()),
                            static_cast<jsize>(text->size()));
  }
  env->CallStaticVoidMethod(clazz, method, string);
  EXPECT_FALSE(env->ExceptionCheck()) << name << " left a Java exception pending";
  env->ExceptionClear();
  if (string != nullptr) env->DeleteLocalRef(string);
}

}  // namespace

Channels::Channels(JNIEnv* e) : env(e), clazz(channelClass(e)) {}

jint Channels::open0(const char* host, jint port) {
  jstring hostString = host ? env->NewStringUTF(host) : nullptr;
  jint result = callInt(env, clazz, "open0", "(Ljava/lang/String;I)I", hostString, port);
  if (hostString) env->DeleteLocalRef(hostString);
  return result;
}

jint Channels::read0(jint handle, jbyteArray array, jint offset, jint length) {
  return callInt(env, clazz, "read0", "(I[BII)I", handle, array, offset, length);
}

jint Channels::write0(jint handle, jbyteArray array, jint offset, jint length) {
  return callInt(env, clazz, "write0", "(I[BII)I", handle, array, offset, length);
}

jint Channels::flush0(jint handle) { return callInt(env, clazz, "flush0", "(I)I", handle); }
jint Channels::close0(jint handle) { return callInt(env, clazz, "close0", "(I)I", handle); }
jint Channels::in_avail0(jint handle) { return callInt(env, clazz, "in_avail0", "(I)I", handle); }

Console::Console(JNIEnv* e) : env(e), clazz(consoleClass(e)) {}
void Console::out(const std::u16string* text) { callPrint(env, clazz, "out", text); }
void Console::err(const std::u16string* text) { callPrint(env, clazz, "err", text); }

jbyteArray newBytes(JNIEnv* env, const std::string& bytes) {
  jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
  if (array == nullptr) throw std::runtime_error("NewByteArray failed");
  env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<const jbyte*>(bytes.data()));
  return array;
}

std::string bytesOf(JNIEnv* env, jbyteArray array) {
  std::string bytes(static_cast<size_t>(env->GetArrayLength(array)), '\0');
  env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<jbyte*>(bytes.data()));
  return bytes;
}

using boost::asio::ip::tcp;

// Port 0 lets the system choose. The acceptor is bound and listening once constructed, so port()
// is valid at once and a client can connect before accept() is called.
Listener::Listener()
    : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}

int Listener::port() const { return acceptor_.local_endpoint().port(); }

tcp::socket Listener::accept() { return acceptor_.accept(); }

RefusingPort::RefusingPort() : socket_(io_) {
  socket_.open(tcp::v4());
  socket_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
}

int RefusingPort::port() const { return socket_.local_endpoint().port(); }

std::string readExactly(tcp::socket& socket, size_t count) {
  std::string bytes(count, '\0');
  // Blocks until the whole string is filled; if the peer closes earlier, it throws instead of
  // returning fewer bytes.
  boost::asio::read(socket, boost::asio::buffer(bytes));
  return bytes;
}

void writeAll(tcp::socket& socket, const std::string& bytes) {
  boost::asio::write(socket, boost::asio::buffer(bytes));
}

void resetConnection(tcp::socket& socket) {
  // Linger with a zero timeout makes close() drop unsent data and send RST instead of the normal
  // FIN.
  socket.set_option(boost::asio::socket_base::linger(true, 0));
  socket.close();
}

std::string pattern(size_t count, unsigned seed) {
  std::string bytes(count, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    // A linear congruential step modulo 2^32, so the same seed gives the same bytes. The low bits
    // of such a generator repeat quickly, hence bits 16 to 23 are used: seed 0 starts at x = 1,
    // steps to 1103527590 and yields 0xC6.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

bool waitUntilBlockedInPoll(long tid, int timeoutMs) {
  // x86-64 numbers of poll, select, ppoll and pselect6.
  const long waits[] = {7, 23, 270, 271};
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // The file is opened afresh on each round to get the current state. For a running thread it
    // holds the word "running", so reading a number fails and the loop tries again; a missing
    // thread also ends in the timeout.
    std::ifstream file(path);
    long number = -1;
    if (file >> number) {
      for (long w : waits) {
        if (number == w) return true;
      }
    }
    std::this_thread::yield();
  }
  return false;
}

}  // namespace iotest
