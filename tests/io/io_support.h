// Test support for the socket and console natives: registration on the Java test classes, calls
// through Java, byte arrays and a loopback peer.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace iotest {

// The Java side's natives, registered on java/zev/io/_SocketChannel and java/zev/io/_IO the
// first time they are needed, and called as Java calls them.
struct Channels {
  explicit Channels(JNIEnv* env);

  jint open0(const char* host, jint port);  // null host passes a null string
  jint read0(jint handle, jbyteArray array, jint offset, jint length);
  jint write0(jint handle, jbyteArray array, jint offset, jint length);
  jint flush0(jint handle);
  jint close0(jint handle);
  jint in_avail0(jint handle);

  JNIEnv* env;
  jclass clazz;
};

struct Console {
  explicit Console(JNIEnv* env);
  // Prints a string built from UTF-16 code units, or a null string.
  void out(const std::u16string* text);
  void err(const std::u16string* text);

  JNIEnv* env;
  jclass clazz;
};

// A local-reference byte array of the given bytes.
jbyteArray newBytes(JNIEnv* env, const std::string& bytes);
std::string bytesOf(JNIEnv* env, jbyteArray array);

// A TCP listener on 127.0.0.1 with a port the system chose.
class Listener {
 public:
  Listener();
  int port() const;
  boost::asio::ip::tcp::socket accept();

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// A port on 127.0.0.1 that refuses connections for as long as this object lives: the socket is
// bound, so no one else gets the port, but it does not listen.
class RefusingPort {
 public:
  RefusingPort();
  int port() const;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

std::string readExactly(boost::asio::ip::tcp::socket& socket, size_t count);
void writeAll(boost::asio::ip::tcp::socket& socket, const std::string& bytes);
// Closes with a reset, so that the other end's next send fails at once.
void resetConnection(boost::asio::ip::tcp::socket& socket);

// Bytes that differ at every position of a long run, to catch a misplaced chunk.
std::string pattern(size_t count, unsigned seed);

// Waits until the thread with this kernel id is blocked in poll, which is where the socket
// streams wait for the network. False if that does not happen within the timeout.
bool waitUntilBlockedInPoll(long tid, int timeoutMs = 60000);

}  // namespace iotest
