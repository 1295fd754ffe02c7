// Exceptions of the traced program, forwarded to the Java-side receiver. The receiver and the
// JDK methods whose exceptions are never reported are looked up on the first wanted event; a
// set-up that ran out of stack or heap (the first exception may well be the program's
// StackOverflowError) is tried again at the next event.
#include <cstdio>
#include <thread>

#include "core/internal.h"
#include "support/log.h"
#include "support/jniutils.h"
#include "support/printable.h"

std::atomic<int> exceptionSetupState{0};
// Events that could not reach the receiver; the runtime adds them to its lost count.
std::atomic<int64_t> exceptionEventsLost{0};
namespace {
// The set-up's own lookups throw on its thread: those are ours, not the program's.
thread_local bool settingUpExceptionsHere = false;
// Non-zero while some thread sets up.
std::atomic<int32_t> isInitializingExceptionMethods{0};
}  // namespace

bool ignoreMethod(JNIEnv* env, int index, const IgnoredExceptionMethod& ignored) {
  if (propVerbose > 1) std::fprintf(logStream, "Loading (jni-ignore) %s\n", ignored.className);
  ignoredExceptionMethods[index] = nullptr;
  jclass clazz = env->FindClass(ignored.className);
  if (clazz == nullptr) {
    // The NoClassDefFoundError must not stay pending.
    if (shortOfResources(takePendingException(env))) return false;
    std::fprintf(logStream, "Could not load %s\n", ignored.className);
    return true;
  }
  jmethodID method = env->GetMethodID(clazz, ignored.methodName, ignored.signature);
  bool complete = true;
  if (method == nullptr) {
    complete = !shortOfResources(takePendingException(env));
    if (complete)
      std::fprintf(logStream, "Could not find %s.%s%s\n", ignored.className, ignored.methodName,
                   ignored.signature);
  }
  env->DeleteLocalRef(clazz);
  ignoredExceptionMethods[index] = method;
  return complete;
}

bool initExceptionClasses(JNIEnv* env) {
  auto* receiver = new StaticVoidMethod(
      env, "java/zev/ExceptionGeneratedReceiver", "exceptionGenerated",
      "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;ILjava/lang/Throwable;)V");
  bool complete = !receiver->shortOfResources;
  for (int i = 0; complete && i < kMaxIgnoredExceptionMethods &&
                  ignoredExceptionList[i].className != nullptr;
       ++i)
    complete = ignoreMethod(env, i, ignoredExceptionList[i]);
  if (!complete) {
    receiver->release(env);
    delete receiver;
    return false;
  }
  ExceptionGeneratedReceiver_exceptionGenerated.store(receiver);
  return true;
}

bool agentShouldProcessException(JNIEnv* env, jmethodID method) {
  if (settingUpExceptionsHere) return false;
  if (cfgCaptureExceptions == 0) return false;
  if (AGENT_STARTED.load() == 0) return false;
  // One thread sets up; the others wait for it rather than drop their events, and none sees
  // the receiver or the ignored list half written. A set-up that failed is tried again by
  // the next thread to come.
  while (exceptionSetupState.load() != 2) {
    int expected = 0;
    if (!exceptionSetupState.compare_exchange_strong(expected, 1)) {
      std::this_thread::yield();
      continue;
    }
    settingUpExceptionsHere = true;
    isInitializingExceptionMethods.store(1);
    const bool complete = initExceptionClasses(env);
    isInitializingExceptionMethods.store(0);
    settingUpExceptionsHere = false;
    exceptionSetupState.store(complete ? 2 : 0);
    if (!complete) {
      if (propVerbose > 0)
        std::fprintf(logStream, "Exception reporting set-up ran out of stack or heap; retried at "
                     "the next exception\n");
      return false;
    }
  }
  for (jmethodID ignored : ignoredExceptionMethods)
    if (ignored != nullptr && method == ignored) return false;
  return true;
}

bool agentShouldReportException(JNIEnv* env, const ExceptionSite& thrower,
                                const ExceptionSite& catcher, MethodClassSignature lookup) {
  // The cheap refusals first: most exceptions of a run concern no traced code.
  if (settingUpExceptionsHere || cfgCaptureExceptions == 0 || AGENT_STARTED.load() == 0)
    return false;
  if (!exceptionConcernsTracedCode(env, thrower, catcher, lookup)) return false;
  return agentShouldProcessException(env, thrower.method);
}

namespace {

// A Java string of a VM text, or null with nothing pending when the VM cannot make one.
jstring javaString(JNIEnv* env, const char* text, Pending* failure) {
  if (*failure != Pending::nothing) return nullptr;
  jstring s = env->NewStringUTF(text);
  if (s == nullptr) *failure = takePendingException(env);
  return s;
}

}  // namespace

void agentException(JNIEnv* env, char* methodName, char* methodSignature, jclass,
                    char* declaringClassSignature, jobject exception, int location) {
  if (propVerbose > 0)
    std::fprintf(logStream, "Exception generated: %s, %s, %s, %d\n", printable(methodName).c_str(),
                printable(methodSignature).c_str(), printable(declaringClassSignature).c_str(),
                location);
  Pending failure = Pending::nothing;
  jstring classSignature = javaString(env, declaringClassSignature, &failure);
  jstring signature = javaString(env, methodSignature, &failure);
  jstring name = javaString(env, methodName, &failure);
  jthrowable thrown = nullptr;
  if (failure == Pending::nothing) {
    StaticVoidMethod* receiver = ExceptionGeneratedReceiver_exceptionGenerated.load();
    if (receiver != nullptr)
      receiver->invoke(env, name, signature, classSignature, static_cast<jint>(location),
                       exception);
    failure = takePendingException(env, &thrown);
  }
  for (jstring s : {name, signature, classSignature})
    if (s != nullptr) env->DeleteLocalRef(s);
  if (failure == Pending::nothing) return;
  if (shortOfResources(failure)) {
    // The program ran out of stack or heap and its own exception is on its way: the report
    // is what gives way, not the program.
    if (thrown != nullptr) env->DeleteLocalRef(thrown);
    const long long dropped = exceptionEventsLost.fetch_add(1) + 1;
    if (propVerbose > 0)
      std::fprintf(logStream, "Exception report dropped: the receiver ran out of %s (%lld dropped)\n",
                   failure == Pending::stackOverflow ? "stack" : "heap", dropped);
    return;
  }
  if (thrown != nullptr) env->Throw(thrown);
  env->ExceptionDescribe();
  env->FatalError("Exception detected while processing exeception event. Exiting.\n");
}

extern "C" JNIEXPORT jlong JNICALL Java_java_zev_Lost_agentLost(JNIEnv*, jclass) {
  return static_cast<jlong>(exceptionEventsLost.load());
}
