// Natives whose effect is on the process itself (its first handles, its console, its signals),
// each run in a child process with a JVM of its own. This binary's own process never creates a
// JVM, so that every child starts from a clean one.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/fixtures/child_process.h"
#include "tests/fixtures/jvm.h"
#include "tests/io/io_support.h"

namespace {

void expectCleanExit(const fixtures::ChildResult& r) {
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << "stdout: " << r.out << "\nstderr: " << r.err;
}

TEST(FreshProcessTest, HandlesCountFromZeroAndAFailedOpenTakesNone) {
  iotest::Listener listener;
  iotest::RefusingPort refusing;
  auto r = fixtures::runInChild([&] {
    iotest::Channels natives(fixtures::jvmEnv());
    jint first = natives.open0("127.0.0.1", listener.port());
    jint failed = natives.open0("127.0.0.1", refusing.port());
    // Raw output: it shows whether the message was flushed before it.
    if (write(STDOUT_FILENO, "after\n", 6) != 6) _exit(3);
    jint second = natives.open0("127.0.0.1", listener.port());
    std::fprintf(stderr, "%d %d %d\n", first, failed, second);
  });
  expectCleanExit(r);
  EXPECT_EQ(r.err, "0 -1 1\n");
  EXPECT_EQ(r.out, "Cannot connect to 127.0.0.1:" + std::to_string(refusing.port()) + "\nafter\n");
}

TEST(FreshProcessTest, ConsoleLinesAreTheStringsModifiedUtf8Bytes) {
  auto r = fixtures::runInChild([] {
    iotest::Console console(fixtures::jvmEnv());
    const std::u16string lines[] = {u"abc", u"", u"one\ntwo", u"\u00e9", std::u16string(1, u'\0'),
                                    std::u16string(u"a\u0000b\u20ac", 4)};
    for (const auto& line : lines) {
      console.out(&line);
      console.err(&line);
    }
    console.out(nullptr);
    console.err(nullptr);
  });
  expectCleanExit(r);
  const std::string expected =
      "abc\n"
      "\n"
      "one\ntwo\n"
      "\xC3\xA9\n"
      "\xC0\x80\n"
      "a\xC0\x80"
      "b\xE2\x82\xAC\n"
      "null\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, expected);
}

TEST(FreshProcessTest, ConsoleLineFollowsWhatWasBufferedAndIsFlushed) {
  auto r = fixtures::runInChild([] {
    iotest::Console console(fixtures::jvmEnv());
    static char errBuffer[4096];
    std::setvbuf(stderr, errBuffer, _IOFBF, sizeof errBuffer);
    const std::u16string text = u"line";
    std::printf("[ZEV] buffered ");
    console.out(&text);
    std::fprintf(stderr, "pending ");
    console.err(&text);
    // Written past stdio: it lands after the lines only if they were flushed.
    if (write(STDOUT_FILENO, "raw\n", 4) != 4 || write(STDERR_FILENO, "raw\n", 4) != 4) _exit(3);
  });
  expectCleanExit(r);
  EXPECT_EQ(r.out, "[ZEV] buffered line\nraw\n");
  EXPECT_EQ(r.err, "pending line\nraw\n");
}

TEST(FreshProcessTest, WritingToAResetPeerDoesNotRaiseSigpipe) {
  iotest::Listener listener;
  auto r = fixtures::runInChild([&] {
    JNIEnv* env = fixtures::jvmEnv();
    iotest::Channels natives(env);
    // The VM ignores SIGPIPE; the natives must not depend on that.
    signal(SIGPIPE, SIG_DFL);
    jbyteArray small = iotest::newBytes(env, "ping");
    jbyteArray large = iotest::newBytes(env, std::string(100000, 'z'));
    // A failure seen by flush0 of buffered bytes, then by write0 sending a full buffer.
    for (jbyteArray array : {small, large}) {
      jint h = natives.open0("127.0.0.1", listener.port());
      auto peer = listener.accept();
      iotest::resetConnection(peer);
      jint length = env->GetArrayLength(array);
      // The first send may still be accepted before the reset is seen; a later one is not.
      jint failure = 0;
      for (int i = 0; i < 1000 && failure == 0; ++i) {
        jint written = natives.write0(h, array, 0, length);
        failure = written != length ? written : natives.flush0(h);
      }
      std::fprintf(stderr, "%d %d %d\n", failure, natives.write0(h, array, 0, 1),
                   natives.flush0(h));
    }
  });
  expectCleanExit(r);
  EXPECT_EQ(r.err, "-2 -1 -1\n-1 -1 -1\n");
}

}  // namespace
