// What the hook benchmarks share: a class of realistic size, and one pass through the class-load
// hook with malloc in the VM's place.
#pragma once

#include <cstdlib>
#include <random>
#include <string>

#include "core/agent.h"
#include "tests/fixtures/classfile.h"

namespace benchhook {

constexpr size_t kClassBytes = 4096;

// A class file of about kClassBytes with a constant pool of some 200 entries, as a real
// class of that size has: the cache walks the pool on every hit.
inline std::string classBytes(const std::string& name, unsigned seed) {
  std::mt19937 rng(seed);
  std::string body(kClassBytes - 256, '\0');
  for (char& c : body) c = static_cast<char>(rng());
  return fixtures::classFile(name, body, 17);
}

inline void* allocate(unsigned int size) { return std::malloc(size); }

// True when the class came back replaced (then its bytes are released again, as the VM would
// once it has defined the class).
inline bool hook(const char* name, const std::string& bytes) {
  auto* own = reinterpret_cast<const unsigned char*>(bytes.data());
  jint newLength = static_cast<jint>(bytes.size());
  auto* newBytes = const_cast<unsigned char*>(own);
  agentClassFileLoadHook(nullptr, name, static_cast<jint>(bytes.size()), own, &newLength,
                         &newBytes, allocate);
  bool replaced = newBytes != own;
  if (replaced) std::free(newBytes);
  return replaced;
}

}  // namespace benchhook
