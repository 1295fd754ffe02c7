// Where the VM calls in (a native, an event callback, an entry point), no C++ exception may
// leave: the VM cannot unwind it and would end in std::terminate. guarded runs the body and
// turns an escaping exception into one line on standard error and the caller's failure result.
#pragma once

#include <cstdio>
#include <exception>
#include <utility>

namespace boundary {

inline void report(const char* where, const char* what) noexcept {
  std::fprintf(stderr, "ERROR: %s failed: %s\n", where, what);
  std::fflush(stderr);
}

}  // namespace boundary

template <typename Result, typename Body>
Result guarded(const char* where, Result failed, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    boundary::report(where, e.what());
  } catch (...) {
    boundary::report(where, "unknown exception");
  }
  return failed;
}

template <typename Body>
void guarded(const char* where, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const std::exception& e) {
    boundary::report(where, e.what());
  } catch (...) {
    boundary::report(where, "unknown exception");
  }
}
