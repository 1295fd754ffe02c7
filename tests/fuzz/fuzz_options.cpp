// The option-string split on arbitrary text: fields stay inside the copy, are terminated, hold
// no comma, and joined back with commas they give a prefix of the text (the whole text when
// fewer than five fields are found).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "binding/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, std::strlen(text.c_str()));  // an option string ends at its first zero
  std::string copy = text;
  char* fields[kOptionFields];
  int found = splitOptions(&copy[0], fields);
  if (found < 0 || found > kOptionFields) std::abort();
  if (text.empty() && found != 0) std::abort();
  std::string joined;
  for (int i = 0; i < kOptionFields; ++i) {
    if (i >= found) {
      if (fields[i] != nullptr) std::abort();
      continue;
    }
    if (fields[i] < &copy[0] || fields[i] > &copy[0] + copy.size()) std::abort();
    if (std::strchr(fields[i], ',') != nullptr) std::abort();
    if (i > 0) joined += ',';
    joined += fields[i];
  }
  if (text.compare(0, joined.size(), joined) != 0) std::abort();
  // Fewer than five fields: nothing of the text was left out.
  if (found < kOptionFields && joined != text && joined + ',' != text) std::abort();
  return 0;
}
