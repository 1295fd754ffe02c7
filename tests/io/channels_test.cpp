// The socket-channel natives inside a real JVM, against loopback peers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "io/io.h"
#include "tests/fixtures/jvm.h"
#include "tests/io/io_support.h"

namespace {

using iotest::Channels;
using iotest::Listener;

// One open channel and the peer's end of it.
struct Connection {
  // The listening socket's backlog completes the connection, so open0 can return before anything
  // accepts it; accept then picks up the peer's end on the same thread.
  explicit Connection(Channels& natives)
      : handle(natives.open0("127.0.0.1", listener.port())), peer(accept(handle)) {}

  boost::asio::ip::tcp::socket accept(jint h) {
    // A failed open leaves no connection to accept, so throwing here ends the test instead of
    // waiting for one.
    if (h < 0) throw std::runtime_error("open0 failed");
    return listener.accept();
  }

  // Members are initialised in the order of declaration, whatever the initialiser list says. The
  // listener must come first because open0 needs its port, and the handle must come before the
  // peer because accept checks it.
  Listener listener;
  jint handle;
  boost::asio::ip::tcp::socket peer;
};

class ChannelTest : public ::testing::Test {
 protected:
  JNIEnv* env = fixtures::jvmEnv();
  Channels natives{env};

  // Local references made by the test body go into this frame and are released together in
  // TearDown. The test's thread stays attached to the VM, so without the frame they would pile up
  // from test to test.
  void SetUp() override { ASSERT_EQ(env->PushLocalFrame(64), 0); }
  void TearDown() override { env->PopLocalFrame(nullptr); }
};

TEST(ChannelTableTest, HandlesAreConsecutiveAndLookupsStayInsideTheTable) {
  ChannelTable table;
  // The sizes add up to 449 entries: the first 448 end at the boundaries 64, 192 and 448, and the
  // last one forces another step of growth.
  std::vector<std::stringstream> streams(64 + 128 + 256 + 1);
  EXPECT_EQ(table.at(0), nullptr);
  for (size_t i = 0; i < streams.size(); ++i) {
    ASSERT_EQ(table.append(&streams[i]), static_cast<int32_t>(i));
  }
  // Every entry survives the growth of the table, across each chunk boundary.
  for (size_t i = 0; i < streams.size(); ++i) {
    ASSERT_EQ(table.at(static_cast<int32_t>(i)), &streams[i]) << "handle " << i;
  }
  EXPECT_EQ(table.size(), static_cast<int32_t>(streams.size()));
  // With 449 entries the handles run from 0 to 448, so size() itself is the first one outside. The
  // two extremes catch index arithmetic that overflows before the range is checked.
  for (int32_t bad : {-1, INT_MIN, table.size(), table.size() + 1, INT_MAX}) {
    EXPECT_EQ(table.at(bad), nullptr) << "handle " << bad;
  }
}

TEST(ChannelTableTest, ConcurrentAppendsAndLookups) {
  ChannelTable table;
  constexpr int kThreads = 8, kEach = 400;
  std::vector<std::stringstream> streams(kThreads * kEach);
  // -1 is never a valid handle, so an entry that was not filled in would show in the smallest
  // value checked below.
  std::vector<int32_t> handles(streams.size(), -1);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread owns a separate slice of both vectors: thread 2 at step 5 uses index 805,
        // and its slice is 800 to 1199. The vectors therefore need no lock, and the table is the
        // only structure the threads contend for.
        size_t k = static_cast<size_t>(t * kEach + i);
        handles[k] = table.append(&streams[k]);
        // Lookups of earlier entries race with other threads' appends.
        for (int j = 0; j <= i; ++j) {
          size_t e = static_cast<size_t>(t * kEach + j);
          if (table.at(handles[e]) != &streams[e]) wrong = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong);
  // 3200 distinct handles with 0 as the smallest and 3199 as the largest leave no room for a gap
  // or a duplicate, although the order in which threads got them is open.
  std::set<int32_t> distinct(handles.begin(), handles.end());
  EXPECT_EQ(distinct.size(), streams.size());
  EXPECT_EQ(*distinct.begin(), 0);
  EXPECT_EQ(*distinct.rbegin(), static_cast<int32_t>(streams.size()) - 1);
}

TEST_F(ChannelTest, ReadAndWriteAtAnOffsetLeaveTheRestOfTheArray) {
  Connection c(natives);
  // Longer than the stream's buffers and the natives' copy chunk, in both directions.
  std::string toJava = iotest::pattern(100000, 1), toPeer = iotest::pattern(70001, 2);
  // The peer writes from its own thread because its write may have to wait until read0 takes bytes
  // from the socket.
  std::thread peer([&] { iotest::writeAll(c.peer, toJava); });
  // The array is 10 bytes longer than the data: 7 filler bytes before it and 3 after it must
  // survive the read.
  jbyteArray in = iotest::newBytes(env, std::string(100010, 'x'));
  EXPECT_EQ(natives.read0(c.handle, in, 7, 100000), 100000);
  peer.join();
  EXPECT_EQ(iotest::bytesOf(env, in), std::string(7, 'x') + toJava + std::string(3, 'x'));

  jbyteArray out = iotest::newBytes(env, "abc" + toPeer + "def");
  EXPECT_EQ(natives.write0(c.handle, out, 3, 70001), 70001);
  EXPECT_EQ(natives.flush0(c.handle), 0);
  EXPECT_EQ(iotest::readExactly(c.peer, 70001), toPeer);
}

// Long writes bypass the stream's buffer; what the buffer holds must still go first.
TEST_F(ChannelTest, ShortAndLongWritesArriveInTheirOrder) {
  Connection c(natives);
  // Short and long parts alternate, so that 5000 bytes follow a buffered 10 and 4096 follow a
  // buffered 3. Each part has its own pattern seed, which makes a swapped pair visible, and the
  // single flush after the loop leaves the ordering to write0 alone.
  const size_t sizes[] = {10, 5000, 3, 4096, 4095, 100000, 1, 7};
  std::string expected;
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
    std::string part = iotest::pattern(sizes[i], static_cast<unsigned>(i + 3));
    jbyteArray array = iotest::newBytes(env, part);
    EXPECT_EQ(natives.write0(c.handle, array, 0, static_cast<jint>(part.size())),
              static_cast<jint>(part.size()));
    expected += part;
  }
  EXPECT_EQ(natives.flush0(c.handle), 0);
  EXPECT_EQ(iotest::readExactly(c.peer, expected.size()), expected);
}

TEST_F(ChannelTest, ReadOfNothingReturnsAtOnce) {
  Connection c(natives);
  jbyteArray array = iotest::newBytes(env, "abcd");
  EXPECT_EQ(natives.read0(c.handle, array, 2, 0), 0);
  // An offset equal to the array's length is valid when the length is 0. The peer has sent
  // nothing, so a read that went to the socket would wait here.
  EXPECT_EQ(natives.read0(c.handle, array, 4, 0), 0);
  EXPECT_EQ(iotest::bytesOf(env, array), "abcd");
}

TEST_F(ChannelTest, WritesStayBufferedUntilFlush) {
  Connection c(natives);
  jbyteArray array = iotest::newBytes(env, "0123456789");
  EXPECT_EQ(natives.write0(c.handle, array, 0, 10), 10);
  // Nothing may have reached the peer before the flush, although write0 has already reported all
  // 10 bytes as written.
  EXPECT_EQ(c.peer.available(), 0u);
  EXPECT_EQ(natives.flush0(c.handle), 0);
  EXPECT_EQ(iotest::readExactly(c.peer, 10), "0123456789");
}

TEST_F(ChannelTest, CloseLeavesTheChannelUsable) {
  Connection c(natives);
  // close0 reports success but leaves the connection open: bytes still pass both ways afterwards,
  // and a second close0 succeeds too.
  EXPECT_EQ(natives.close0(c.handle), 0);
  jbyteArray array = iotest::newBytes(env, "ping");
  EXPECT_EQ(natives.write0(c.handle, array, 0, 4), 4);
  EXPECT_EQ(natives.flush0(c.handle), 0);
  EXPECT_EQ(iotest::readExactly(c.peer, 4), "ping");
  iotest::writeAll(c.peer, "pong");
  EXPECT_EQ(natives.read0(c.handle, array, 0, 4), 4);
  EXPECT_EQ(iotest::bytesOf(env, array), "pong");
  EXPECT_EQ(natives.close0(c.handle), 0);
}

TEST_F(ChannelTest, InAvailCountsOnlyWhatTheStreamHasBuffered) {
  Connection c(natives);
  iotest::writeAll(c.peer, "hello");
  // Wait until the bytes are at our socket, then see that in_avail0 does not ask it.
  auto* stream = dynamic_cast<boost::asio::ip::tcp::iostream*>(fds.at(c.handle));
  // The handle is looked up in the natives' own table, and the cast gives access to the socket,
  // which can be asked what has arrived without moving any of it into the stream's buffer.
  ASSERT_NE(stream, nullptr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stream->socket().available() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(stream->socket().available(), 5u);
  // All five bytes wait in the socket and none in the stream, so the answer is 0.
  EXPECT_EQ(natives.in_avail0(c.handle), 0);
  jbyteArray array = iotest::newBytes(env, "--");
  EXPECT_EQ(natives.read0(c.handle, array, 1, 1), 1);
  EXPECT_EQ(iotest::bytesOf(env, array), "-h");
  // Reading one byte made the stream fetch all five; "ello" is still in its buffer.
  EXPECT_EQ(natives.in_avail0(c.handle), 4);
}

TEST_F(ChannelTest, EndOfInputKillsTheChannel) {
  Connection c(natives);
  iotest::writeAll(c.peer, "abc");
  c.peer.close();
  jbyteArray array = iotest::newBytes(env, "........");
  // Five bytes are asked for and three come before the end. The three are stored from offset 2 on,
  // and the call still reports failure.
  EXPECT_EQ(natives.read0(c.handle, array, 2, 5), -3);
  EXPECT_EQ(iotest::bytesOf(env, array), "..abc...");
  EXPECT_EQ(natives.read0(c.handle, array, 0, 1), -2);
  // On a dead channel even an empty read fails, where a healthy one returns 0.
  EXPECT_EQ(natives.read0(c.handle, array, 0, 0), -2);
  EXPECT_EQ(natives.write0(c.handle, array, 0, 1), -1);
  EXPECT_EQ(natives.flush0(c.handle), -1);
  EXPECT_EQ(iotest::bytesOf(env, array), "..abc...");
  // close0 still accepts the handle, because the dead channel keeps its place in the table.
  EXPECT_EQ(natives.close0(c.handle), 0);
}

TEST_F(ChannelTest, ResetPeerFailsTheFlushAndEveryLaterWrite) {
  Connection c(natives);
  iotest::resetConnection(c.peer);
  jbyteArray array = iotest::newBytes(env, "data");
  // The first send may still be accepted before the reset is seen; a later one is not.
  jint flushed = 0;
  // write0 only puts four bytes into the buffer, so it succeeds in every round while the channel
  // lives; the error surfaces in flush0 and ends the loop. The bound of 1000 rounds turns a reset
  // that is never noticed into a failed check.
  for (int i = 0; i < 1000 && flushed == 0; ++i) {
    ASSERT_EQ(natives.write0(c.handle, array, 0, 4), 4);
    flushed = natives.flush0(c.handle);
  }
  // The flush that meets the error gives -2; later writes and flushes find the channel dead and
  // give -1.
  EXPECT_EQ(flushed, -2);
  EXPECT_EQ(natives.write0(c.handle, array, 0, 4), -1);
  EXPECT_EQ(natives.flush0(c.handle), -1);
  EXPECT_EQ(natives.read0(c.handle, array, 0, 4), -2);
}

TEST_F(ChannelTest, ArgumentsOutsideTheTableOrTheArrayFailAndTouchNothing) {
  Connection c(natives);
  // Handles are consecutive, so the table's size is the next one to be given out. It stays unknown
  // as long as the test opens nothing more.
  jint unknown = fds.size();  // never given out (yet)
  const std::string original = "0123456789";
  jbyteArray array = iotest::newBytes(env, original);
  struct Case {
    const char* what;
    jint handle;
    bool nullArray;
    jint offset, length;
  };
  const jint h = c.handle;
  // The array has 10 bytes. Offset 6 with length 5 ends at 11, one too far, and offset 11 is
  // refused even with length 0. INT_MAX plus 2 would wrap to a negative 32-bit sum, which a plain
  // comparison with the array's length would let through.
  const Case cases[] = {
      {"negative handle", -1, false, 0, 1},
      {"lowest handle", INT_MIN, false, 0, 1},
      {"handle past the table", unknown, false, 0, 1},
      {"highest handle", INT_MAX, false, 0, 1},
      {"null array", h, true, 0, 1},
      {"null array, nothing to move", h, true, 0, 0},
      {"negative offset", h, false, -1, 1},
      {"negative length", h, false, 0, -1},
      {"past the end", h, false, 6, 5},
      {"offset past the end", h, false, 11, 0},
      {"sum overflows", h, false, INT_MAX, 2},
      {"both huge", h, false, INT_MAX, INT_MAX},
  };
  for (const Case& k : cases) {
    jbyteArray a = k.nullArray ? nullptr : array;
    EXPECT_EQ(natives.read0(k.handle, a, k.offset, k.length), -2) << k.what;
    EXPECT_EQ(natives.write0(k.handle, a, k.offset, k.length), -1) << k.what;
  }
  for (jint bad : {-1, INT_MIN, unknown, INT_MAX}) {
    EXPECT_EQ(natives.flush0(bad), -1) << bad;
    EXPECT_EQ(natives.close0(bad), -1) << bad;
    EXPECT_EQ(natives.in_avail0(bad), -1) << bad;
  }
  EXPECT_EQ(natives.open0(nullptr, c.listener.port()), -1);
  // The open without a host must not have used up a handle.
  EXPECT_EQ(fds.size(), unknown);

  // Nothing was read into the array or sent, and the channel is still healthy.
  EXPECT_EQ(iotest::bytesOf(env, array), original);
  // Bytes buffered by a refused write would come out ahead of these two, so reading exactly "89"
  // shows that none were.
  EXPECT_EQ(natives.write0(h, array, 8, 2), 2);
  EXPECT_EQ(natives.flush0(h), 0);
  EXPECT_EQ(iotest::readExactly(c.peer, 2), "89");
  EXPECT_EQ(c.peer.available(), 0u);
  iotest::writeAll(c.peer, "ab");
  EXPECT_EQ(natives.read0(h, array, 8, 2), 2);
  EXPECT_EQ(iotest::bytesOf(env, array), "01234567ab");
}

// A port outside 1..65535 is refused with one line; the resolver would wrap it, and the port
// 65536 above a listening one would reach it.
TEST_F(ChannelTest, PortsOutsideTheirRangeAreRefused) {
  Listener listener;
  const jint size = fds.size();
  // For a listener on port 40000 the first value is 105536, whose low 16 bits are 40000 again.
  for (jint port : {listener.port() + 65536, jint{0}, jint{-1}, jint{65536}, INT_MAX, INT_MIN}) {
    // Output is captured anew for each port, so that every message is matched with its own call
    // and a second line would fail the comparison.
    testing::internal::CaptureStdout();
    EXPECT_EQ(natives.open0("127.0.0.1", port), -1) << port;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Cannot connect to 127.0.0.1:" + std::to_string(port) +
                  ": the port is outside 1 to 65535\n");
  }
  EXPECT_EQ(fds.size(), size);
}

// A reader that waits for the peer does not hold back a writer on the same channel: the peer
// answers only what the writer sends.
TEST_F(ChannelTest, AWaitingReaderLeavesTheChannelToWriters) {
  Connection c(natives);
  std::promise<std::string> read;
  std::atomic<long> tid{0};
  std::thread reader([&] {
    // A JNIEnv is valid only on its own thread, so the reader gets its own, with its own natives
    // and local frame; only the integer handle is shared.
    JNIEnv* own = fixtures::jvmEnv();
    Channels mine(own);
    own->PushLocalFrame(16);
    jbyteArray array = own->NewByteArray(4);
    // The id is published right before the read. The test thread waits first for it and then for
    // the thread to block in poll, so the write really happens while a read is waiting.
    tid = static_cast<long>(syscall(SYS_gettid));
    jint r = mine.read0(c.handle, array, 0, 4);
    // The bytes, or a description of the failure, travel through the promise, and the check is
    // made on the test thread.
    read.set_value(r == 4 ? iotest::bytesOf(own, array) : "read0 gave " + std::to_string(r));
    own->PopLocalFrame(nullptr);
  });
  while (tid == 0) std::this_thread::yield();
  ASSERT_TRUE(iotest::waitUntilBlockedInPoll(tid));
  jbyteArray ping = iotest::newBytes(env, "ping");
  EXPECT_EQ(natives.write0(c.handle, ping, 0, 4), 4);
  EXPECT_EQ(natives.flush0(c.handle), 0);
  EXPECT_EQ(iotest::readExactly(c.peer, 4), "ping");
  // The answer is sent only once "ping" has arrived. If the waiting read held the channel, the
  // write could not finish and this line would not be reached.
  iotest::writeAll(c.peer, "pong");
  reader.join();
  EXPECT_EQ(read.get_future().get(), "pong");
}

// A thread waiting on the network inside read0 or write0 must not hold back the collector: other
// threads keep allocating (and so collecting) while it waits.
class BlockedChannelTest : public ChannelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BlockedChannelTest, GarbageIsCollectedWhileANativeWaitsOnThePeer) {
  const bool reading = GetParam();
  Connection c(natives);
  // Much more than the socket buffers hold, so that the write has to wait for the peer.
  const std::string data = iotest::pattern(reading ? 4 : 32 << 20, 3);
  std::atomic<long> tid{0};
  std::promise<jint> result;
  std::thread waiter([&] {
    JNIEnv* own = fixtures::jvmEnv();
    Channels mine(own);
    own->PushLocalFrame(16);
    jbyteArray array = own->NewByteArray(static_cast<jsize>(data.size()));
    if (!reading) {
      own->SetByteArrayRegion(array, 0, static_cast<jsize>(data.size()),
                              reinterpret_cast<const jbyte*>(data.data()));
    }
    tid = static_cast<long>(syscall(SYS_gettid));
    jint r = reading ? mine.read0(c.handle, array, 0, static_cast<jint>(data.size()))
                     : mine.write0(c.handle, array, 0, static_cast<jint>(data.size()));
    // -100 and -101 stand for wrong bytes and for a failed flush. They differ from the codes the
    // natives return in these tests, so the final comparison tells which step failed.
    if (reading && iotest::bytesOf(own, array) != data) r = -100;
    if (!reading && mine.flush0(c.handle) != 0) r = -101;
    own->PopLocalFrame(nullptr);
    result.set_value(r);
  });
  while (tid == 0) std::this_thread::yield();
  ASSERT_TRUE(iotest::waitUntilBlockedInPoll(tid)) << "the native never waited on the socket";

  // Allocate many times the heap; with a critical region held this would stall.
  auto allocated = std::async(std::launch::async, [] {
    JNIEnv* own = fixtures::jvmEnv();
    // 4096 arrays of 256 KiB add up to 1 GiB.
    for (int i = 0; i < 4096; ++i) {
      jbyteArray garbage = own->NewByteArray(256 << 10);
      if (garbage == nullptr) {
        // A failed allocation leaves an OutOfMemoryError pending, which must be cleared before
        // this thread makes further JNI calls.
        own->ExceptionClear();
        return false;
      }
      // Without this the local references would keep every array alive, and the loop would fill
      // the heap instead of making garbage.
      own->DeleteLocalRef(garbage);
    }
    return true;
  });
  // The timed wait turns a stall into a false result, where get() at this point could block for
  // good.
  bool collected = allocated.wait_for(std::chrono::seconds(60)) == std::future_status::ready;

  // Release the waiter whatever happened, so that nothing is left hanging.
  if (reading) {
    // For reading, the four bytes complete read0; for writing, draining the socket lets write0 and
    // flush0 finish. This comes before allocated.get(), because a stalled allocator could go on
    // only after the native has returned.
    iotest::writeAll(c.peer, data);
  } else {
    EXPECT_EQ(iotest::readExactly(c.peer, data.size()), data);
  }
  waiter.join();
  EXPECT_TRUE(collected) << "allocation stalled while the native waited";
  EXPECT_TRUE(allocated.get()) << "allocation failed while the native waited";
  EXPECT_EQ(result.get_future().get(), static_cast<jint>(data.size()));
}

INSTANTIATE_TEST_SUITE_P(ReadAndWrite, BlockedChannelTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Read" : "Write"; });

TEST_F(ChannelTest, ThreadsOpenAndUseTheirOwnChannelsAtOnce) {
  constexpr int kThreads = 12, kRounds = 20;
  Listener listener;
  const int port = listener.port();
  // The peer echoes every connection's bytes back, one thread per connection, until its end of
  // the connection is shut down.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> peers;
  std::vector<std::thread> echoes;
  // Only the acceptor touches the two vectors until it is joined, so they need no lock.
  std::thread acceptor([&] {
    for (int i = 0; i < kThreads; ++i) {
      peers.push_back(std::make_shared<boost::asio::ip::tcp::socket>(listener.accept()));
      // The echo thread holds its own shared pointer, so growth of the vector does not affect the
      // socket it uses.
      echoes.emplace_back([socket = peers.back()] {
        char bytes[8];
        boost::system::error_code ec;
        // Messages are exactly 8 bytes; a shorter read means the connection has ended or failed,
        // and the echo stops.
        while (!ec && boost::asio::read(*socket, boost::asio::buffer(bytes), ec) == 8) {
          boost::asio::write(*socket, boost::asio::buffer(bytes), ec);
        }
      });
    }
  });
  std::vector<jint> handles(kThreads, -1);
  std::atomic<int> wrong{0};
  std::vector<std::thread> users;
  for (int t = 0; t < kThreads; ++t) {
    users.emplace_back([&, t] {
      JNIEnv* own = fixtures::jvmEnv();
      Channels mine(own);
      own->PushLocalFrame(16);
      jint h = mine.open0("127.0.0.1", port);
      handles[t] = h;
      for (int r = 0; r < kRounds; ++r) {
        char tag[9];
        // Thread 3 in round 7 sends "t003r007", 8 characters plus the terminator. Each message is
        // unique, so bytes that strayed to another channel or round fail the comparison.
        std::snprintf(tag, sizeof tag, "t%03dr%03d", t, r);
        jbyteArray array = iotest::newBytes(own, tag);
        if (mine.write0(h, array, 0, 8) != 8 || mine.flush0(h) != 0 ||
            mine.read0(h, array, 0, 8) != 8 || iotest::bytesOf(own, array) != tag) {
          ++wrong;
          break;
        }
        // The array is dropped in each round because the 20 rounds would exceed the 16 references
        // the frame was asked for.
        own->DeleteLocalRef(array);
      }
      own->PopLocalFrame(nullptr);
    });
  }
  for (auto& u : users) u.join();
  // Once the acceptor is joined, the lists of peers and echo threads are complete and can be
  // walked here.
  acceptor.join();
  // The users leave their channels open, so the echo threads would wait for more input. Shutting
  // the sockets down ends those reads without closing a descriptor that another thread is using.
  for (auto& p : peers) ::shutdown(p->native_handle(), SHUT_RDWR);
  for (auto& e : echoes) e.join();
  EXPECT_EQ(wrong, 0);
  std::set<jint> distinct(handles.begin(), handles.end());
  // Twelve different handles mean that no two threads got the same channel, and a failed open
  // would show as a negative smallest value. The exact numbers are not checked, since other tests
  // in this process add to the same table.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  EXPECT_GE(*distinct.begin(), 0);
}

}  // namespace
