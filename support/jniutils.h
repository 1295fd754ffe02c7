// A handle on one static void Java method, resolved once and invoked from any thread, and what
// a call into Java may leave pending.
#pragma once

#include <jni.h>

#include <string>

class StaticVoidMethod {
 public:
  StaticVoidMethod(JNIEnv* env, const char* className, const char* methodName,
                   const char* signature);
  // Does nothing on a handle whose class or method was not found. What the method throws is
  // left pending for the caller.
  void invoke(JNIEnv* env, ...);
  bool resolved() const { return clazz != nullptr && methodId != nullptr; }
  // Gives back the class reference (for a handle that is thrown away).
  void release(JNIEnv* env);

  jclass clazz = nullptr;
  jmethodID methodId = nullptr;
  // The lookup failed because the thread ran out of stack or the VM out of heap, not because
  // the class or method is missing: it may succeed later.
  bool shortOfResources = false;
};

// The two errors that say a thread has run out of stack or the VM out of heap. Resolved at
// start-up, when there is stack and heap to spare; until then every exception counts as other.
void resolveResourceErrors(JNIEnv* env);

enum class Pending { nothing, stackOverflow, outOfMemory, other };

// Takes the exception pending on the thread, if any: the thread has none afterwards. thrown
// (when not null) receives it as a local reference.
Pending takePendingException(JNIEnv* env, jthrowable* thrown = nullptr);
inline bool shortOfResources(Pending kind) {
  return kind == Pending::stackOverflow || kind == Pending::outOfMemory;
}

// The class name of a throwable, printable; "(unknown)" when it cannot be had.
std::string throwableClassName(JNIEnv* env, jthrowable thrown);

// After a call of a Java-side callback that must not leave anything behind: an exception it
// left is cleared, with one line on standard error naming the callback and the exception.
void clearCallbackException(JNIEnv* env, const char* callback);
