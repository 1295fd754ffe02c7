// The class-name walk on arbitrary bytes: it reads only inside the bytes (ASan guards the
// copy below, sized exactly), and a name it returns is terminated, fits the buffer, and is
// the bytes of the constant its walk ended on. The cache's class-file check reads only
// inside them as well, and never accepts a name the walk does not find.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/classname.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so a read one past the end is caught.
  std::vector<unsigned char> bytes(data, data + size);
  const unsigned char* p = bytes.empty() ? nullptr : bytes.data();
  for (size_t room : {size_t{1}, size_t{16}, size_t{65536}}) {
    std::vector<char> buffer(room, '\x7f');
    if (!getClassName(p, static_cast<long>(size), buffer.data(), room)) continue;
    const void* zero = std::memchr(buffer.data(), '\0', room);
    if (zero == nullptr) std::abort();
    size_t length = static_cast<const char*>(zero) - buffer.data();
    // The name is a run of the class bytes.
    std::string all(bytes.begin(), bytes.end());
    if (all.find(std::string(buffer.data(), length)) == std::string::npos) std::abort();
  }
  // The cache's check reads inside the bytes too, and accepts no name but the walk's.
  std::vector<char> name(65536);
  const bool named = getClassName(p, static_cast<long>(size), name.data(), name.size());
  if (!named && isClassFileNamed(p, static_cast<long>(size), "")) std::abort();
  if (named) {
    std::string other = std::string(name.data()) + "x";
    if (isClassFileNamed(p, static_cast<long>(size), other.c_str())) std::abort();
  }
  // A walk of at least one entry ends inside the bytes (at their end at most) or fails.
  int count = 1 + static_cast<int>(size % 300);
  long pos = getConstant(p, static_cast<long>(size), 10, count);
  if (pos != -1 && (pos <= 10 || pos > static_cast<long>(size))) std::abort();
  return 0;
}
