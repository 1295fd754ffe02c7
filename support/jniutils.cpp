// A handle on one static void Java method, and the pending exceptions of calls into Java.
#include "support/jniutils.h"
#include "support/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "support/printable.h"

namespace {

// Both slots hold global references, which any thread may use. A null slot means the class is not
// resolved, and takePendingException then cannot recognise that error.
std::atomic<jclass> stackOverflowError{nullptr};
std::atomic<jclass> outOfMemoryError{nullptr};

// Returns with no exception pending even on failure, so a null result can simply be tried again
// later.
jclass globalClass(JNIEnv* env, const char* name) {
  jclass local = env->FindClass(name);
  if (local == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (global == nullptr) env->ExceptionClear();
  return global;
}

// A failed lookup left an exception: cleared, and noted when it was a lack of stack or heap.
bool lookupFailedForResources(JNIEnv* env) { return shortOfResources(takePendingException(env)); }

}  // namespace

// Ends resolved, short of resources, or not found with a log line. If only the method lookup
// fails, clazz keeps its global reference until release is called.
StaticVoidMethod::StaticVoidMethod(JNIEnv* env, const char* className, const char* methodName,
                                   const char* signature) {
  if (propVerbose > 1) std::fprintf(logStream, "Loading (jni) %s\n", className);
  jclass local = env->FindClass(className);
  if (local == nullptr) {
    // The lookup's error must not be pending at the caller's next JNI call.
    shortOfResources = lookupFailedForResources(env);
    if (!shortOfResources) std::fprintf(logStream, "Could not load %s!\n", className);
    return;
  }
  // FindClass gives a local reference, valid only on this thread; invoke may run on another, so
  // the handle keeps a global one.
  clazz = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (clazz == nullptr) {
    shortOfResources = true;
    takePendingException(env);
    return;
  }
  methodId = env->GetStaticMethodID(clazz, methodName, signature);
  if (methodId == nullptr) {
    shortOfResources = lookupFailedForResources(env);
    if (!shortOfResources) std::fprintf(logStream, "Could not find method %s %s!\n", methodName, signature);
  }
}

// The variable arguments must match the signature given to the constructor, since nothing here
// checks them against it.
void StaticVoidMethod::invoke(JNIEnv* env, ...) {
  if (!resolved()) return;
  va_list args;
  va_start(args, env);
  env->CallStaticVoidMethodV(clazz, methodId, args);
  va_end(args);
  // JNI wants a call into Java followed by an exception check before the next JNI call
  // (-Xcheck:jni says so). What the method left is still pending for the caller.
  env->ExceptionCheck();
}

// Clearing both fields makes a second release harmless and turns later calls of invoke into
// no-ops.
void StaticVoidMethod::release(JNIEnv* env) {
  if (clazz != nullptr) env->DeleteGlobalRef(clazz);
  clazz = nullptr;
  methodId = nullptr;
}

void resolveResourceErrors(JNIEnv* env) {
  // Only an empty slot is looked up, so a repeated call retries just what failed before.
  if (stackOverflowError.load() == nullptr)
    stackOverflowError.store(globalClass(env, "java/lang/StackOverflowError"));
  if (outOfMemoryError.load() == nullptr)
    outOfMemoryError.store(globalClass(env, "java/lang/OutOfMemoryError"));
}

Pending takePendingException(JNIEnv* env, jthrowable* thrown) {
  jthrowable pending = env->ExceptionOccurred();
  if (pending == nullptr) return Pending::nothing;
  // Cleared before the IsInstanceOf calls, because JNI allows only a few functions while an
  // exception is pending. The local reference stays usable.
  env->ExceptionClear();
  Pending kind = Pending::other;
  jclass overflow = stackOverflowError.load();
  jclass memory = outOfMemoryError.load();
  if (overflow != nullptr && env->IsInstanceOf(pending, overflow)) {
    kind = Pending::stackOverflow;
  } else if (memory != nullptr && env->IsInstanceOf(pending, memory)) {
    kind = Pending::outOfMemory;
  }
  // A caller that passes thrown must delete the reference itself. With nothing pending, *thrown is
  // never written, so it should start as null.
  if (thrown != nullptr) {
    *thrown = pending;
  } else {
    env->DeleteLocalRef(pending);
  }
  return kind;
}

// Calls getName on the throwable's class object, so no exception may be pending on entry. Any
// failure on the way is cleared and leaves "(unknown)".
std::string throwableClassName(JNIEnv* env, jthrowable thrown) {
  std::string name = "(unknown)";
  if (thrown == nullptr) return name;
  jclass of = env->GetObjectClass(thrown);
  jclass classClass = env->GetObjectClass(of);
  jmethodID getName = env->GetMethodID(classClass, "getName", "()Ljava/lang/String;");
  jstring text = nullptr;
  if (getName != nullptr) text = static_cast<jstring>(env->CallObjectMethod(of, getName));
  // Covers a failed GetMethodID too: text is then still null and the lookup's exception is
  // pending.
  if (env->ExceptionCheck() || text == nullptr) {
    env->ExceptionClear();
  } else {
    const char* chars = env->GetStringUTFChars(text, nullptr);
    if (chars != nullptr) {
      name = printable(chars);
      env->ReleaseStringUTFChars(text, chars);
    } else {
      env->ExceptionClear();
    }
    env->DeleteLocalRef(text);
  }
  env->DeleteLocalRef(classClass);
  env->DeleteLocalRef(of);
  return name;
}

void clearCallbackException(JNIEnv* env, const char* callback) {
  jthrowable thrown = nullptr;
  Pending kind = takePendingException(env, &thrown);
  if (kind == Pending::nothing) return;
  // The two resource errors get fixed names, so no further call into Java is made while stack or
  // heap is short.
  std::string name = kind == Pending::stackOverflow ? "java.lang.StackOverflowError"
                     : kind == Pending::outOfMemory ? "java.lang.OutOfMemoryError"
                                                    : throwableClassName(env, thrown);
  env->DeleteLocalRef(thrown);
  // Log lines still buffered come out before the line on stderr.
  std::fflush(logStream);
  std::fprintf(stderr, "[ZEV] %s left %s; cleared\n", callback, name.c_str());
  std::fflush(stderr);
}
