// Exceptions of the traced program, forwarded to the Java-side receiver. The receiver and the
// JDK methods whose exceptions are never reported are looked up on the first wanted event.
#include <cstdio>

#include "core/internal.h"
#include "support/jniutils.h"

std::atomic<int> exceptionSetupState{0};

void ignoreMethod(JNIEnv* env, int index, const IgnoredExceptionMethod& ignored) {
  if (propVerbose > 1) std::printf("Loading (jni-ignore) %s\n", ignored.className);
  jclass clazz = env->FindClass(ignored.className);
  if (clazz == nullptr) {
    std::printf("Could not load %s\n", ignored.className);
    env->ExceptionClear();  // the NoClassDefFoundError must not stay pending
    ignoredExceptionMethods[index] = nullptr;
    return;
  }
  jmethodID method = env->GetMethodID(clazz, ignored.methodName, ignored.signature);
  if (method == nullptr) {
    std::printf("Could not find %s.%s%s\n", ignored.className, ignored.methodName,
                ignored.signature);
    env->ExceptionClear();
  }
  env->DeleteLocalRef(clazz);
  ignoredExceptionMethods[index] = method;
}

void initExceptionClasses(JNIEnv* env) {
  ExceptionGeneratedReceiver_exceptionGenerated.store(new StaticVoidMethod(
      env, "java/zev/ExceptionGeneratedReceiver", "exceptionGenerated",
      "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;ILjava/lang/Throwable;)V"));
  for (int i = 0; i < kMaxIgnoredExceptionMethods && ignoredExceptionList[i].className != nullptr;
       ++i)
    ignoreMethod(env, i, ignoredExceptionList[i]);
}

bool agentShouldProcessException(JNIEnv* env, jmethodID method) {
  if (isInitializingExceptionMethods.load() != 0) return false;
  if (cfgCaptureExceptions == 0) return false;
  if (AGENT_STARTED.load() == 0) return false;
  if (exceptionSetupState.load() != 2) {
    // One thread sets up; events of every thread are dropped until it is done, and none
    // sees the receiver or the ignored list half written.
    int expected = 0;
    if (!exceptionSetupState.compare_exchange_strong(expected, 1)) return false;
    isInitializingExceptionMethods.store(1);
    initExceptionClasses(env);
    isInitializingExceptionMethods.store(0);
    exceptionSetupState.store(2);
  }
  for (jmethodID ignored : ignoredExceptionMethods)
    if (ignored != nullptr && method == ignored) return false;
  return true;
}

void agentException(JNIEnv* env, char* methodName, char* methodSignature, jclass,
                    char* declaringClassSignature, jobject exception, int location) {
  if (propVerbose > 0)
    std::printf("Exception generated: %s, %s, %s, %d\n", methodName, methodSignature,
                declaringClassSignature, location);
  jstring classSignature = env->NewStringUTF(declaringClassSignature);
  jstring signature = env->NewStringUTF(methodSignature);
  jstring name = env->NewStringUTF(methodName);
  StaticVoidMethod* receiver = ExceptionGeneratedReceiver_exceptionGenerated.load();
  if (receiver != nullptr)
    receiver->invoke(env, name, signature, classSignature, static_cast<jint>(location), exception);
  if (env->ExceptionOccurred() != nullptr) {
    env->ExceptionDescribe();
    env->FatalError("Exception detected while processing exeception event. Exiting.\n");
  }
}
