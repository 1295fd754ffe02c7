// Exceptions of the traced program, forwarded to the Java-side receiver. The receiver and the
// JDK methods whose exceptions are never reported are looked up on the first wanted event.
#include <cstdio>
#include <thread>

#include "core/internal.h"
#include "support/jniutils.h"

std::atomic<int> exceptionSetupState{0};
thread_local bool settingUpExceptionsHere = false;
// Events that could not reach the receiver; the runtime adds them to its lost count.
std::atomic<int64_t> exceptionEventsLost{0};
jclass stackOverflowErrorClass = nullptr;

void ignoreMethod(JNIEnv* env, int index, const char* className, const char* methodName,
                  const char* signature) {
  if (propVerbose > 1) std::printf("Loading (jni-ignore) %s\n", className);
  jclass clazz = env->FindClass(className);
  if (clazz == nullptr) {
    std::printf("Could not load %s\n", className);
    env->ExceptionClear();  // the NoClassDefFoundError must not stay pending
    ignoredExceptionMethods[index] = nullptr;
    return;
  }
  jmethodID method = env->GetMethodID(clazz, methodName, signature);
  if (method == nullptr) {
    std::printf("Could not find %s.%s%s\n", className, methodName, signature);
    env->ExceptionClear();
  }
  env->DeleteLocalRef(clazz);
  ignoredExceptionMethods[index] = method;
}

void initExceptionClasses(JNIEnv* env) {
  if (jclass overflow = env->FindClass("java/lang/StackOverflowError")) {
    stackOverflowErrorClass = static_cast<jclass>(env->NewGlobalRef(overflow));
    env->DeleteLocalRef(overflow);
  } else {
    env->ExceptionClear();
  }
  ExceptionGeneratedReceiver_exceptionGenerated.store(new StaticVoidMethod(
      env, "java/zev/ExceptionGeneratedReceiver", "exceptionGenerated",
      "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;ILjava/lang/Throwable;)V"));
  ignoreMethod(env, 0, "java/lang/ClassLoader", "findBootstrapClass",
               "(Ljava/lang/String;)Ljava/lang/Class;");
  ignoreMethod(env, 1, "java/net/URLClassLoader$1", "run", "()Ljava/lang/Object;");
  ignoreMethod(env, 2, "java/net/URLClassLoader", "findClass",
               "(Ljava/lang/String;)Ljava/lang/Class;");
}

bool agentShouldProcessException(JNIEnv* env, jmethodID method) {
  // The setup's own lookups throw on this thread: those are ours, not the program's.
  if (settingUpExceptionsHere) return false;
  if (cfgCaptureExceptions == 0) return false;
  if (AGENT_STARTED.load() == 0) return false;
  if (exceptionSetupState.load() != 2) {
    // One thread sets up; the others wait for it rather than drop their events, and none
    // sees the receiver or the ignored list half written.
    int expected = 0;
    if (exceptionSetupState.compare_exchange_strong(expected, 1)) {
      settingUpExceptionsHere = true;
      isInitializingExceptionMethods.store(1);
      initExceptionClasses(env);
      isInitializingExceptionMethods.store(0);
      settingUpExceptionsHere = false;
      exceptionSetupState.store(2);
    } else {
      while (exceptionSetupState.load() != 2) std::this_thread::yield();
    }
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
  if (classSignature == nullptr || signature == nullptr || name == nullptr) {
    // The VM is out of memory: this event cannot reach the receiver.
    env->ExceptionClear();
    exceptionEventsLost.fetch_add(1);
    return;
  }
  StaticVoidMethod* receiver = ExceptionGeneratedReceiver_exceptionGenerated.load();
  if (receiver != nullptr)
    receiver->invoke(env, name, signature, classSignature, static_cast<jint>(location), exception);
  jthrowable pending = env->ExceptionOccurred();
  if (pending != nullptr) {
    // Looked at with nothing pending (JNI allows no other call while an exception is).
    env->ExceptionClear();
    if (stackOverflowErrorClass != nullptr && env->IsInstanceOf(pending, stackOverflowErrorClass)) {
      // The thread had no stack left to enter the receiver on (an overflow in the program):
      // the event is lost, the program's own overflow goes on as without us.
      exceptionEventsLost.fetch_add(1);
      return;
    }
    env->Throw(pending);
    env->ExceptionDescribe();
    env->FatalError("Exception detected while processing exeception event. Exiting.\n");
  }
}

extern "C" JNIEXPORT jlong JNICALL Java_java_zev_Lost_agentLost(JNIEnv*, jclass) {
  return static_cast<jlong>(exceptionEventsLost.load());
}
