#include "binding/options.h"

#include <cstring>

int splitOptions(char* copy, char* fields[kOptionFields]) {
  for (int i = 0; i < kOptionFields; ++i) fields[i] = nullptr;
  const size_t n = std::strlen(copy);
  if (n == 0) return 0;
  size_t j = 0;
  int k = 0;
  do {
    fields[k] = copy + j;
    while (j < n && copy[j] != ',') ++j;
    copy[j] = '\0';  // over the comma, or over the terminator already there
    ++k;
    ++j;
  } while (k < kOptionFields && j < n);
  return k;
}
