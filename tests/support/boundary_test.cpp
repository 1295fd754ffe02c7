// What the VM's callers of our code see of a C++ exception: one line and the failure result.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

#include "support/boundary.h"

namespace {

// A table of bodies runs through guarded, which passes a normal result on and turns a throw into
// the given failure value plus a line on stderr. Stderr is captured around each call, so the body
// that returns 7 must also print nothing. A void body, called with no failure value, is checked
// after the table.
TEST(Boundary, AnEscapingExceptionBecomesOneLineAndTheFailureResult) {
  struct Case {
    const char* what;
    std::function<int()> body;
    int result;
    std::string err;
  };
  const Case cases[] = {
      {"returns", [] { return 7; }, 7, ""},
      {"system error",
       []() -> int {
         // The what() of a system_error joins its text to the category's message for the code,
         // hence "epoll: " before the EMFILE text.
         throw std::system_error(EMFILE, std::generic_category(), "epoll");
       },
       -1, "ERROR: open0 failed: epoll: Too many open files\n"},
      {"bad_alloc", []() -> int { throw std::bad_alloc(); }, -1,
       "ERROR: open0 failed: std::bad_alloc\n"},
      {"not an exception class", []() -> int { throw 42; }, -1,
       "ERROR: open0 failed: unknown exception\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(guarded("open0", -1, c.body), c.result) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
  }
  testing::internal::CaptureStderr();
  guarded("VMInit", [] { throw std::runtime_error("no heap"); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: VMInit failed: no heap\n");
}

}  // namespace
