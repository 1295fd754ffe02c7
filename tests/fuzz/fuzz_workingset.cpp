// The working-set parser and accept on arbitrary expressions and names. The input is an
// expression, a zero byte, then class names separated by zero bytes. A malformed expression
// throws its message text; a parsed set answers every name, and the answer of a set does not
// change when it is asked twice.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t end = input.find('\0');
  std::string expression = input.substr(0, end);
  std::vector<std::string> names;
  while (end != std::string::npos) {
    size_t next = input.find('\0', end + 1);
    names.push_back(input.substr(end + 1, next == std::string::npos ? next : next - end - 1));
    end = next;
  }
  if (names.empty()) names.push_back(expression);

  std::string before = expression;
  CompoundClassSet* set = nullptr;
  try {
    set = parseWorkingSet(expression.c_str());
  } catch (const char* message) {
    if (message == nullptr || std::strlen(message) == 0) std::abort();
    if (expression != before) std::abort();  // the text is not modified
    return 0;
  }
  if (set == nullptr || expression != before) std::abort();
  for (const std::string& name : names) {
    bool first = set->accept(name.c_str());
    if (set->accept(name.c_str()) != first) std::abort();
  }
  fuzz::releaseSet(set);
  return 0;
}
