// The child-process fixture itself: capture, exit status, signals, timeouts, exec.
#include "tests/fixtures/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include <signal.h>
#include <unistd.h>

namespace {

using fixtures::ChildResult;
using fixtures::runInChild;
using fixtures::runProgram;

// Each test starts a child, either a callable through runInChild or an executable through
// runProgram, and then checks the ChildResult that comes back once it has ended. An ordinary exit
// shows in status with signal 0, while death by a signal shows in signal with status -1. Whatever
// the child wrote is in out and err, even after a failure, so the tests compare whole streams.
TEST(RunInChild, CapturesBothStreamsAndExitsZero) {
  ChildResult r = runInChild([] {
    std::printf("printf line\n");
    std::cout << "cout line\n";
    std::fputs("stderr text", stderr);
    std::cerr << " and more";
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "printf line\ncout line\n");
  EXPECT_EQ(r.err, "stderr text and more");
}

TEST(RunInChild, ReportsExitStatusAndSignal) {
  ChildResult exited = runInChild([] { std::exit(7); });
  EXPECT_EQ(exited.status, 7);
  EXPECT_EQ(exited.signal, 0);

  // An exit status keeps only the low eight bits, so -1 arrives as 255 and can't be confused with
  // the -1 that marks a signal death.
  ChildResult minusOne = runInChild([] { std::exit(-1); });
  EXPECT_EQ(minusOne.status, 255);

  ChildResult killed = runInChild([] { raise(SIGKILL); });
  EXPECT_EQ(killed.status, -1);
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_FALSE(killed.timedOut);
}

TEST(RunInChild, TimeoutKillsTheChild) {
  ChildResult r = runInChild([] {
    std::fputs("started\n", stdout);
    // SIGKILL leaves stdio no chance to flush, so without this call the line would stay in the
    // child's buffer and out would be empty.
    std::fflush(stdout);
    // pause() returns after a handled signal, so the loop keeps the child alive until the timeout
    // ends it.
    for (;;) pause();
  }, 300);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
}

// Far more than a pipe holds, on both streams at once: neither may stall the other.
TEST(RunInChild, LargeOutputOnBothStreams) {
  const size_t total = 4000 * 1000;
  ChildResult r = runInChild([total] {
    std::string chunk(1000, 'o');
    std::string echunk(1000, 'e');
    for (size_t written = 0; written < total; written += chunk.size()) {
      // The child alternates blocking writes of 1000 bytes, so a parent that read one stream to
      // its end before the other would leave it stuck on a full pipe. A short write fails the
      // assertion.
      ASSERT_EQ(write(STDERR_FILENO, echunk.data(), echunk.size()),
                static_cast<ssize_t>(echunk.size()));
      ASSERT_EQ(write(STDOUT_FILENO, chunk.data(), chunk.size()),
                static_cast<ssize_t>(chunk.size()));
    }
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), total);
  EXPECT_EQ(r.err.size(), total);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST(RunInChild, ParentBufferIsNotRepeatedByTheChild) {
  // Neither text ends in a newline or is flushed, so both can still be in the parent's buffers
  // when the child starts with a copy of them.
  std::fputs("parent text not yet flushed", stdout);
  std::cout << " nor this";
  ChildResult r = runInChild([] { std::fputs("child", stdout); });
  std::fputs("\n", stdout);
  EXPECT_EQ(r.out, "child");
}

TEST(RunInChild, FailuresInsideTheChildShowInItsStatus) {
  // The failure is recorded in the child's copy of the test state, so this test doesn't fail by
  // it; only the status and the printed text reach the parent.
  ChildResult assertion = runInChild([] { ADD_FAILURE() << "inside the child"; });
  EXPECT_EQ(assertion.status, 1);
  EXPECT_NE(assertion.out.find("inside the child"), std::string::npos);

  ChildResult thrown = runInChild([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.status, 1);
  EXPECT_EQ(thrown.err, "uncaught exception in child: boom\n");
}

TEST(RunProgram, RunsWithExtraEnvironment) {
  ChildResult r = runProgram(
      {"/bin/sh", "-c", "printf '%s|%s\\n' \"$ZEV_TEST_EXTRA\" \"$HOME\"; echo oops >&2; exit 3"},
      {"ZEV_TEST_EXTRA=hello world", "HOME=/replaced"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hello world|/replaced\n");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(RunProgram, KeepsTheParentEnvironment) {
  ASSERT_EQ(setenv("ZEV_TEST_INHERITED", "from parent", 1), 0);
  ChildResult r = runProgram({"/bin/sh", "-c", "printf '%s' \"$ZEV_TEST_INHERITED\""});
  // Removed before the checks so that later tests don't inherit the variable.
  unsetenv("ZEV_TEST_INHERITED");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "from parent");
}

TEST(RunProgram, MissingProgramExits127) {
  ChildResult r = runProgram({"/nonexistent/zev-program", "x"});
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.err, "cannot run /nonexistent/zev-program: No such file or directory\n");
}

// A grandchild that keeps the pipes open must not hold up the result once the child is gone.
TEST(RunProgram, ReturnsWhenTheChildExitsEvenIfPipesStayOpen) {
  // The background sleep inherits both pipes, and $! prints its pid. The sleep outlasts the limit
  // of 60000, so waiting for the pipes to close would show up as timedOut.
  ChildResult r = runProgram({"/bin/sh", "-c", "sleep 1000 & echo $!"}, {}, 60000);
  // std::stol throws on empty text, so the test stops here if no pid came back.
  ASSERT_FALSE(r.out.empty());
  pid_t grandchild = static_cast<pid_t>(std::stol(r.out));
  // The sleep is no longer needed and would otherwise outlive the test.
  kill(grandchild, SIGKILL);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
