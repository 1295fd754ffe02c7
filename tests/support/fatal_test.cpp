// The fatal exits, each in a child process: the exact stderr text and exit status 255.
#include "support/utils.h"

#include "tests/fixtures/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using fixtures::ChildResult;
using fixtures::runInChild;

// Every case ends a child through fatal_error or fatal_ioerror, because the call takes its whole
// process down, and the parent then compares status and streams. Together they pin the order of
// the ending: pending stdout is delivered, the message goes to stderr, and exit handlers run. The
// thread test relies on a shared flag that is raised from inside such a handler.
TEST(FatalError, PrintsMessageUnchangedAndExits255) {
  struct Case {
    const char* message;
    std::string expectedErr;
  };
  // A newline is added whatever the message ends with, so a message with its own gives two. The
  // percent signs must come out as typed, which shows that the message isn't used as a format.
  const Case cases[] = {
      {"Could not connect.\n", "FATAL ERROR, ABORTING: Could not connect.\n\n"},
      {"Could not open class file", "FATAL ERROR, ABORTING: Could not open class file\n"},
      {"100% sure: %s %d %n", "FATAL ERROR, ABORTING: 100% sure: %s %d %n\n"},
      {"", "FATAL ERROR, ABORTING: \n"},
  };
  for (const Case& c : cases) {
    ChildResult r = runInChild([&] { fatal_error(c.message); });
    EXPECT_EQ(r.status, 255) << c.message;
    EXPECT_EQ(r.signal, 0) << c.message;
    EXPECT_EQ(r.err, c.expectedErr) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
  }
}

void announceExit() { std::fputs("exit handler ran\n", stdout); }

TEST(FatalError, KeepsEarlierOutputAndRunsExitHandlers) {
  ChildResult r = runInChild([] {
    // The handler's line appears only if the process ends through exit(); _exit() would skip it.
    std::atexit(announceExit);
    std::fputs("[ZEV] line before\n", stdout);
    fatal_error("Host id overflow.\n");
  });
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "[ZEV] line before\nexit handler ran\n");
  EXPECT_EQ(r.err, "FATAL ERROR, ABORTING: Host id overflow.\n\n");
}

// Another thread of ours failing while the first fatal exit runs its exit handlers: it waits
// for that end, printing nothing and starting no second exit.
std::atomic<bool> secondMayFail{false};
// Runs as an exit handler of the first failure. Raising the flag releases the second thread, which
// polls every millisecond, and the 300 ms sleep gives it time to enter fatal_error while the exit
// is still under way.
void letAnotherThreadFail() {
  secondMayFail = true;
  usleep(300 * 1000);
  std::fputs("exit handler ran\n", stdout);
}

TEST(FatalError, AThreadFailingWhileAnotherEndsTheProcessWaitsForThatEnd) {
  ChildResult r = runInChild([] {
    // Detached because nothing joins it: the process ends while this thread is still inside
    // fatal_error.
    std::thread([] {
      while (!secondMayFail) usleep(1000);
      fatal_error("second");
    }).detach();
    std::atexit(letAnotherThreadFail);
    fatal_error("first");
  });
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "FATAL ERROR, ABORTING: first\n");
  EXPECT_EQ(r.out, "exit handler ran\n");
}

TEST(FatalIoError, ReportsTheCurrentErrno) {
  for (int e : {ENOENT, EACCES, ENOSPC}) {
    ChildResult r = runInChild([e] {
      std::fputs("pending", stdout);
      // Set after fputs, which may change errno itself, and directly before the call that reads
      // it.
      errno = e;
      fatal_ioerror("Could not open class file");
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "pending");
    EXPECT_EQ(r.err, std::string("FATAL IO ERROR, ABORTING: Could not open class file: ") +
                         std::strerror(e) + "\n");
  }
}

// Flushing stdout before the message must not replace the errno being reported.
TEST(FatalIoError, ErrnoSurvivesAFailingStdoutFlush) {
  ChildResult r = runInChild([] {
    std::fputs("never delivered", stdout);
    // With the descriptor closed, flushing the buffered text fails with EBADF, which would replace
    // ENOENT if errno were read after the flush. errno is set after close() for the same reason as
    // above.
    close(STDOUT_FILENO);
    errno = ENOENT;
    fatal_ioerror("cache/x.class");
  });
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, std::string("FATAL IO ERROR, ABORTING: cache/x.class: ") +
                       std::strerror(ENOENT) + "\n");
}

}  // namespace
