// A handle on one static void Java method, resolved once and invoked from any thread.
#pragma once

#include <jni.h>

class StaticVoidMethod {
 public:
  StaticVoidMethod(JNIEnv* env, const char* className, const char* methodName,
                   const char* signature);
  // Does nothing on a handle whose class or method was not found.
  void invoke(JNIEnv* env, ...);
  bool resolved() const { return clazz != nullptr && methodId != nullptr; }

  jclass clazz = nullptr;
  jmethodID methodId = nullptr;
};
