// A handle on one static void Java method.
#include "support/jniutils.h"
#include "support/log.h"

#include <cstdarg>
#include <cstdio>

#include "core/settings.h"

StaticVoidMethod::StaticVoidMethod(JNIEnv* env, const char* className, const char* methodName,
                                   const char* signature) {
  if (propVerbose > 1) std::fprintf(logStream, "Loading (jni) %s\n", className);
  jclass local = env->FindClass(className);
  if (local == nullptr) {
    std::fprintf(logStream, "Could not load %s!\n", className);
    // The lookup's NoClassDefFoundError must not be pending at the caller's next JNI call.
    env->ExceptionClear();
    return;
  }
  clazz = static_cast<jclass>(env->NewGlobalRef(local));
  methodId = env->GetStaticMethodID(clazz, methodName, signature);
  if (methodId == nullptr) {
    std::fprintf(logStream, "Could not find method %s %s!\n", methodName, signature);
    env->ExceptionClear();
  }
}

void StaticVoidMethod::invoke(JNIEnv* env, ...) {
  if (!resolved()) return;
  va_list args;
  va_start(args, env);
  env->CallStaticVoidMethodV(clazz, methodId, args);
  va_end(args);
  // JNI wants a call into Java followed by an exception check before the next JNI call
  // (-Xcheck:jni says so). What the method left is still pending for callers that look.
  env->ExceptionCheck();
}
