/*
 * Turns the option string into five pointers into one private copy, which parseOptions allocates
 * and splitOptions cuts.
 */
#include "binding/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int splitOptions(char* copy, char* fields[kOptionFields]) {
  for (int i = 0; i < kOptionFields; ++i) fields[i] = nullptr;
  const size_t n = std::strlen(copy);
  if (n == 0) return 0;
  size_t j = 0;
  int k = 0;
  // An empty field counts when a comma closes it: "a,,c" gives 3 fields, but "a,b," gives 2. After
  // the fifth field the loop stops, so a sixth is ignored.
  do {
    fields[k] = copy + j;
    while (j < n && copy[j] != ',') ++j;
    copy[j] = '\0';  // over the comma, or over the terminator already there
    ++k;
    ++j;
  } while (k < kOptionFields && j < n);
  return k;
}

bool parseOptions(const char* options, char* fields[kOptionFields]) {
  const char* text = options != nullptr ? options : "";
  const size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) {
    std::fprintf(stderr, "ERROR: Could not copy options (%zu bytes)\n", length + 1);
    return false;
  }
  std::memcpy(copy, text, length + 1);
  const int found = splitOptions(copy, fields);
  if (found != kOptionFields) {
    std::fprintf(stderr, "ERROR: Could not parse options (%d)\n", found);
    return false;
  }
  return true;
}
