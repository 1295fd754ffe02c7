// Which exceptions concern traced code. A class counts as traced once the hook has given it
// instrumented bytes (bytes other than its own); every method of it with code then carries the
// probes, among them a catch-all handler that sees every exception leaving the method. So an
// exception concerns traced code exactly when it is thrown in a traced method or caught by one:
// one passing through a traced frame is caught first by that frame's handler.
//
// The answer for a method is kept in a table keyed by its method id, filled on first sight: an
// exception costs the class-name lookup once per method, then a few loads. Until the first class
// is traced, nothing is looked up at all.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/internal.h"

namespace {

std::atomic<bool> anyTracedClass{false};

// Class signatures ("Lapp/Main;") of the traced classes. The lock is held only over the set.
std::mutex tracedClassesMutex;
std::unordered_set<std::string>& tracedClasses = *new std::unordered_set<std::string>();

// Open addressing over method ids. A slot's key is claimed once and never changes; its answer
// follows (0 while unwritten, when a reader simply looks the method up itself).
enum : uint8_t { kUnknown = 0, kUntraced = 1, kTraced = 2 };
constexpr size_t kSlots = size_t{1} << 14;
constexpr size_t kProbes = 16;
std::atomic<jmethodID> slotMethod[kSlots];
std::atomic<uint8_t> slotAnswer[kSlots];

size_t slotOf(jmethodID method) {
  const auto bits = reinterpret_cast<uintptr_t>(method);
  return static_cast<size_t>(((bits >> 3) * UINT64_C(0x9E3779B97F4A7C15)) >> 40) & (kSlots - 1);
}

uint8_t remembered(jmethodID method) {
  for (size_t i = 0, slot = slotOf(method); i < kProbes; ++i, slot = (slot + 1) & (kSlots - 1)) {
    const jmethodID key = slotMethod[slot].load(std::memory_order_acquire);
    if (key == method) return slotAnswer[slot].load(std::memory_order_acquire);
    if (key == nullptr) return kUnknown;
  }
  return kUnknown;
}

// A full neighbourhood keeps nothing: the method is then looked up at each of its exceptions.
void remember(jmethodID method, uint8_t answer) {
  for (size_t i = 0, slot = slotOf(method); i < kProbes; ++i, slot = (slot + 1) & (kSlots - 1)) {
    jmethodID key = slotMethod[slot].load(std::memory_order_acquire);
    if (key == nullptr &&
        slotMethod[slot].compare_exchange_strong(key, method, std::memory_order_acq_rel))
      key = method;
    if (key == method) {
      slotAnswer[slot].store(answer, std::memory_order_release);
      return;
    }
  }
}

bool isTracedSignature(const std::string& signature) {
  std::lock_guard<std::mutex> lock(tracedClassesMutex);
  return tracedClasses.count(signature) != 0;
}

bool inTracedClass(JNIEnv* env, const ExceptionSite& site, MethodClassSignature lookup) {
  if (site.method == nullptr) return false;
  const uint8_t known = remembered(site.method);
  if (known != kUnknown) return known == kTraced;
  std::string signature;
  // A method the VM cannot name is not remembered: it is asked again next time.
  if (!lookup(env, site.method, site.declaringClass, &signature)) return false;
  const bool traced = isTracedSignature(signature);
  remember(site.method, traced ? kTraced : kUntraced);
  return traced;
}

}  // namespace

void noteTracedClass(const char* className) {
  std::string signature = std::string("L") + className + ";";
  {
    std::lock_guard<std::mutex> lock(tracedClassesMutex);
    tracedClasses.insert(std::move(signature));
  }
  anyTracedClass.store(true, std::memory_order_release);
}

bool exceptionConcernsTracedCode(JNIEnv* env, const ExceptionSite& thrower,
                                 const ExceptionSite& catcher, MethodClassSignature lookup) {
  if (!anyTracedClass.load(std::memory_order_acquire)) return false;
  return inTracedClass(env, thrower, lookup) || inTracedClass(env, catcher, lookup);
}

void tracedCodeResetForTests() {
  anyTracedClass.store(false);
  {
    std::lock_guard<std::mutex> lock(tracedClassesMutex);
    tracedClasses.clear();
  }
  for (size_t i = 0; i < kSlots; ++i) {
    slotMethod[i].store(nullptr);
    slotAnswer[i].store(kUnknown);
  }
}
