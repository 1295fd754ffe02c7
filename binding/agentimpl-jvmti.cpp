// The agent on today's VMs: Agent_OnLoad and the JVMTI events, over the same core as the
// 1.4 binding (same option string, messages and natives). Object ids come from JVMTI tags.
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/classname.h"
#include "binding/natives.h"
#include "binding/options.h"
#include "core/agent.h"
#include "support/boundary.h"
#include "support/log.h"

namespace {

jvmtiEnv* gJvmti = nullptr;

// Guards only the first tagging of an object (the fast path reads the tag without it). A raw
// monitor is the VM's own lock: a thread waiting on it lets safepoints proceed, which a lock
// of ours would not promise across the GetTag/SetTag calls.
jrawMonitorID gTagMonitor = nullptr;
std::atomic<jlong> gLastObjectId{0};

enum { kClassNameSize = 2048 };

// From JDK 9 on the VM defines classes of jdk/ (jdk/internal/...) before the program's first
// class. Its loaders probe differently too: the boot loader's probe answers null, the built-in
// loaders throw from BuiltinClassLoader.loadClass, URLClassLoader.findClass throws as before, and
// ClassLoader.loadClass, no longer a synchronized method, rethrows what findClass threw when it
// leaves its synchronized block (its only athrow).
const char* const kModernOwnPackages[] = {"java/", "sun/", "jdk/", "zev/", nullptr};
const IgnoredExceptionMethod kModernIgnoredExceptionMethods[] = {
    {"jdk/internal/loader/BuiltinClassLoader", "loadClass",
     "(Ljava/lang/String;Z)Ljava/lang/Class;"},
    {"java/net/URLClassLoader", "findClass", "(Ljava/lang/String;)Ljava/lang/Class;"},
    {"java/lang/ClassLoader", "loadClass", "(Ljava/lang/String;Z)Ljava/lang/Class;"},
    {nullptr, nullptr, nullptr},
};

// One line on stderr when a set-up call of Agent_OnLoad fails; true on success.
bool checkSetup(jvmtiError error, const char* what) {
  if (error == JVMTI_ERROR_NONE) return true;
  char* name = nullptr;
  if (gJvmti->GetErrorName(error, &name) != JVMTI_ERROR_NONE) name = nullptr;
  std::fprintf(stderr, "ERROR: %s failed, JVMTI error=%d(%s)\n", what, int(error),
               name != nullptr ? name : "unknown");
  std::fflush(stderr);
  if (name != nullptr) gJvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
  return false;
}

// A VM before 9 keeps the core's rules, which are those of its loaders.
void chooseVmRules() {
  jint version = 0;
  if (!checkSetup(gJvmti->GetVersionNumber(&version), "GetVersionNumber")) return;
  if (((version & JVMTI_VERSION_MASK_MAJOR) >> JVMTI_VERSION_SHIFT_MAJOR) < 9) return;
  vmOwnPackages = kModernOwnPackages;
  ignoredExceptionList = kModernIgnoredExceptionMethods;
}

void deallocate(void* memory) {
  if (memory != nullptr) gJvmti->Deallocate(static_cast<unsigned char*>(memory));
}

// Replacement class bytes must come from JVMTI: the VM frees them with its own deallocator.
void* jvmtiAllocate(unsigned int size) {
  unsigned char* memory = nullptr;
  const jvmtiError error = gJvmti->Allocate(jlong(size), &memory);
  if (error != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "ERROR: JVMTI Allocate of %u bytes failed, error=%d\n", size,
                 int(error));
    std::fflush(stderr);
    return nullptr;
  }
  return memory;
}

void JNICALL cbClassFileLoadHook(jvmtiEnv*, JNIEnv* env, jclass classBeingRedefined, jobject,
                                 const char* name, jobject, jint classLength,
                                 const unsigned char* classBytes, jint* newClassLength,
                                 unsigned char** newClassBytes) {
  // Redefinitions and retransforms bring bytes someone else chose: not ours to trace again.
  if (classBeingRedefined != nullptr) return;

  char nameBuffer[kClassNameSize];
  if (name == nullptr) {  // defined with a null name: the class file knows its own
    if (!getClassName(classBytes, classLength, nameBuffer, sizeof nameBuffer)) {
      std::fprintf(stderr, "ERROR: class name too big\n");
      std::fflush(stderr);
      return;
    }
    name = nameBuffer;
  }

  // The core expects its out-fields preset to the class's own bytes; JVMTI expects them
  // untouched unless the class is replaced.
  jint length = classLength;
  unsigned char* bytes = const_cast<unsigned char*>(classBytes);
  bool done = false;
  guarded("ClassFileLoadHook", [&] {
    agentClassFileLoadHook(env, name, classLength, classBytes, &length, &bytes,
                           jvmtiAllocate, deallocate);
    done = true;
  });
  if (!done) {
    // Cut short: the class loads as it came.
    if (bytes != classBytes) deallocate(bytes);
    return;
  }
  if (bytes != classBytes) {
    *newClassBytes = bytes;
    *newClassLength = length;
  }
}

// A do-nothing shutdown hook of ours: its start tells the agent that the VM has begun to exit,
// before the program's own hooks load classes that would wait for a stuck collector.
std::atomic<jobject> gExitHook{nullptr};

// True when the last JNI call left an exception (cleared here: nothing of ours may leak one).
bool failed(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// Registers the hook; false when any step fails. Local references go with the VMInit frame.
bool addExitHook(JNIEnv* env) {
  jclass threadClass = env->FindClass("java/lang/Thread");
  if (failed(env) || threadClass == nullptr) return false;
  jclass runtimeClass = env->FindClass("java/lang/Runtime");
  if (failed(env) || runtimeClass == nullptr) return false;
  jmethodID init = env->GetMethodID(threadClass, "<init>", "(Ljava/lang/String;)V");
  if (failed(env) || init == nullptr) return false;
  jmethodID getRuntime =
      env->GetStaticMethodID(runtimeClass, "getRuntime", "()Ljava/lang/Runtime;");
  if (failed(env) || getRuntime == nullptr) return false;
  jmethodID addHook =
      env->GetMethodID(runtimeClass, "addShutdownHook", "(Ljava/lang/Thread;)V");
  if (failed(env) || addHook == nullptr) return false;
  jstring name = env->NewStringUTF("zev exit");
  if (failed(env) || name == nullptr) return false;
  jobject hook = env->NewObject(threadClass, init, name);
  if (failed(env) || hook == nullptr) return false;
  jobject runtime = env->CallStaticObjectMethod(runtimeClass, getRuntime);
  if (failed(env) || runtime == nullptr) return false;
  jobject global = env->NewGlobalRef(hook);
  if (global == nullptr) return false;
  gExitHook.store(global);
  env->CallVoidMethod(runtime, addHook, hook);
  if (failed(env)) return false;
  return gJvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, nullptr) ==
         JVMTI_ERROR_NONE;
}

void watchExit(JNIEnv* env) {
  if (addExitHook(env)) return;
  std::fprintf(stderr,
               "ERROR: no shutdown hook for the exit; the exit may wait for a stuck collector\n");
  std::fflush(stderr);
}

void JNICALL cbThreadStart(jvmtiEnv*, JNIEnv* env, jthread thread) {
  jobject hook = gExitHook.load();
  if (hook != nullptr && env->IsSameObject(thread, hook)) agentExitBegun();
}

void JNICALL cbVMInit(jvmtiEnv*, JNIEnv* env, jthread) {
  guarded("VMInit", [&] {
    registerAgentNatives(env);
    agentStart(env);
    watchExit(env);
  });
}

// The core's class lookup for a method of an exception event, asked once per method.
bool methodClassSignature(JNIEnv*, jmethodID method, jclass, std::string* signature) {
  jclass declaringClass = nullptr;
  char* text = nullptr;
  const char* failed = nullptr;
  jvmtiError error = gJvmti->GetMethodDeclaringClass(method, &declaringClass);
  if (error != JVMTI_ERROR_NONE) {
    failed = "GetMethodDeclaringClass";
  } else if ((error = gJvmti->GetClassSignature(declaringClass, &text, nullptr)) !=
             JVMTI_ERROR_NONE) {
    failed = "GetClassSignature";
  }
  if (failed != nullptr) {
    std::fprintf(stderr, "ERROR: exception event skipped, %s failed, JVMTI error=%d\n", failed,
                 int(error));
    std::fflush(stderr);
  } else {
    *signature = text;
  }
  deallocate(text);
  return failed == nullptr;
}

void onException(JNIEnv* env, jmethodID method, jlocation location, jobject exception,
                 jmethodID catchMethod) {
  if (!agentShouldReportException(env, {method, nullptr}, {catchMethod, nullptr},
                                  methodClassSignature))
    return;

  char* methodName = nullptr;
  char* methodSignature = nullptr;
  char* classSignature = nullptr;
  jclass declaringClass = nullptr;
  const char* failed = nullptr;
  jvmtiError error = gJvmti->GetMethodName(method, &methodName, &methodSignature, nullptr);
  if (error != JVMTI_ERROR_NONE) {
    failed = "GetMethodName";
  } else if ((error = gJvmti->GetMethodDeclaringClass(method, &declaringClass)) !=
             JVMTI_ERROR_NONE) {
    failed = "GetMethodDeclaringClass";
  } else if ((error = gJvmti->GetClassSignature(declaringClass, &classSignature, nullptr)) !=
             JVMTI_ERROR_NONE) {
    failed = "GetClassSignature";
  }

  if (failed == nullptr) {
    // A bytecode location is an index well below 2^31; the core takes the low 32 bits.
    const int low = int(uint32_t(uint64_t(location)));
    agentException(env, methodName, methodSignature, declaringClass, classSignature, exception,
                   low);
  } else {
    std::fprintf(stderr, "ERROR: exception event skipped, %s failed, JVMTI error=%d\n", failed,
                 int(error));
    std::fflush(stderr);
  }
  deallocate(methodName);
  deallocate(methodSignature);
  deallocate(classSignature);
}

void JNICALL cbException(jvmtiEnv*, JNIEnv* env, jthread, jmethodID method, jlocation location,
                         jobject exception, jmethodID catchMethod, jlocation) {
  guarded("Exception event", [&] { onException(env, method, location, exception, catchMethod); });
}

void JNICALL cbVMDeath(jvmtiEnv*, JNIEnv* env) {
  // Registrations still buffered in the collector stream would be lost at exit; the runtime
  // ends its trace if the exit hooks did not.
  guarded("VMDeath", [&] { agentVMDeath(env); });
}

// What this environment holds, as the VM sees it, on one line at verbosity 3: the first thing
// to check when a run is slower than expected (the real-VM tests read it too).
void printCapabilities() {
  jvmtiCapabilities held;
  std::memset(&held, 0, sizeof held);
  if (!checkSetup(gJvmti->GetCapabilities(&held), "GetCapabilities")) return;
  std::fprintf(logStream, "JVMTI capabilities:%s%s%s%s\n",
               held.can_generate_all_class_hook_events ? " can_generate_all_class_hook_events" : "",
               held.can_generate_early_class_hook_events ? " can_generate_early_class_hook_events"
                                                         : "",
               held.can_generate_exception_events ? " can_generate_exception_events" : "",
               held.can_tag_objects ? " can_tag_objects" : "");
  std::fflush(logStream);
}

// Asked for after agentInit, once the configuration is known: HotSpot slows every caught
// exception down (it deoptimises the catching frames) as soon as an environment merely holds
// the exception-event capability, so a run that captures no exceptions must not hold it.
// Object tags show no cost in the whole-process benchmarks, and object ids need them on every
// run.
bool addCapabilities(bool captureExceptions) {
  jvmtiCapabilities potential;
  std::memset(&potential, 0, sizeof potential);
  if (!checkSetup(gJvmti->GetPotentialCapabilities(&potential), "GetPotentialCapabilities")) {
    return false;
  }
  jvmtiCapabilities wanted;
  std::memset(&wanted, 0, sizeof wanted);
  wanted.can_generate_all_class_hook_events = 1;
  // Classes defined before the live phase (java/lang/Object on) reach the hook only with this
  // one. VMs before 9 have no such phase and show every class anyway.
  wanted.can_generate_early_class_hook_events = potential.can_generate_early_class_hook_events;
  wanted.can_generate_exception_events = captureExceptions ? 1 : 0;
  wanted.can_tag_objects = 1;
  if (!checkSetup(gJvmti->AddCapabilities(&wanted), "AddCapabilities")) return false;
  if (propVerbose > 2) printCapabilities();
  return true;
}

bool installCallbacks() {
  jvmtiEventCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof callbacks);
  callbacks.ClassFileLoadHook = &cbClassFileLoadHook;
  callbacks.VMInit = &cbVMInit;
  callbacks.Exception = &cbException;
  callbacks.VMDeath = &cbVMDeath;
  callbacks.ThreadStart = &cbThreadStart;
  if (!checkSetup(gJvmti->SetEventCallbacks(&callbacks, jint(sizeof callbacks)),
                  "SetEventCallbacks")) {
    return false;
  }
  const struct {
    jvmtiEvent event;
    const char* what;
  } events[] = {
      {JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, "Enable JVMTI_EVENT_CLASS_FILE_LOAD_HOOK"},
      {JVMTI_EVENT_VM_INIT, "Enable JVMTI_EVENT_VM_INIT"},
      {JVMTI_EVENT_VM_DEATH, "Enable JVMTI_EVENT_VM_DEATH"},
  };
  for (const auto& e : events) {
    if (!checkSetup(gJvmti->SetEventNotificationMode(JVMTI_ENABLE, e.event, nullptr), e.what)) {
      return false;
    }
  }
  return true;
}

}  // namespace

jlong agentimplGetObjectId(JNIEnv*, jobject object) {
  if (object == nullptr || gJvmti == nullptr) return 0;
  jlong tag = 0;
  jvmtiError error = gJvmti->GetTag(object, &tag);
  if (error == JVMTI_ERROR_NONE && tag != 0) return tag;

  // First sight of the object: tag it under the monitor so that two threads asking at once
  // cannot hand out two ids. Tags of this environment are written nowhere else.
  if (error == JVMTI_ERROR_NONE) error = gJvmti->RawMonitorEnter(gTagMonitor);
  if (error == JVMTI_ERROR_NONE) {
    error = gJvmti->GetTag(object, &tag);
    if (error == JVMTI_ERROR_NONE && tag == 0) {
      tag = gLastObjectId.fetch_add(1) + 1;
      error = gJvmti->SetTag(object, tag);
    }
    gJvmti->RawMonitorExit(gTagMonitor);
  }
  if (error != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "ERROR: object id not available, JVMTI error=%d\n", int(error));
    std::fflush(stderr);
    return 0;
  }
  return tag;
}

namespace {

jint onLoad(JavaVM* vm, char* options) {
  void* env = nullptr;
  const jint got = vm->GetEnv(&env, JVMTI_VERSION_1_2);
  if (got < 0 || env == nullptr) {
    std::fprintf(stderr, "ERROR: Unable to get jvmti, GetEnv failed, error=%d\n", int(got));
    std::fflush(stderr);
    return -1;
  }
  gJvmti = static_cast<jvmtiEnv*>(env);

  char* fields[kOptionFields];
  if (!parseOptions(options, fields)) return -1;

  // The configuration decides which capabilities to hold: the VM is still in its OnLoad phase
  // here, where they can be added, and runs no Java code before we return.
  cfgIsJVM14 = false;
  chooseVmRules();
  chooseLogStream(std::getenv("ZEV_LOG"));
  // The launcher's word to the agent; the program and the processes it starts see the
  // environment they would see without us. Nothing else runs yet to read it concurrently.
  ::unsetenv("ZEV_LOG");
  agentInit(fields[0], fields[1], fields[2], fields[3], fields[4]);

  const bool captureExceptions = cfgCaptureExceptions != 0;
  if (!addCapabilities(captureExceptions) ||
      !checkSetup(gJvmti->CreateRawMonitor("zev object ids", &gTagMonitor), "CreateRawMonitor") ||
      !installCallbacks()) {
    return -1;
  }

  // Without exception capture every event would be dropped by the core's filter: spare the
  // VM posting them.
  if (captureExceptions &&
      !checkSetup(gJvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_EXCEPTION, nullptr),
                  "Enable JVMTI_EVENT_EXCEPTION")) {
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  return guarded("Agent_OnLoad", jint{-1}, [&] { return onLoad(vm, options); });
}

JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM*, char*, void*) {
  std::fprintf(stderr,
               "ERROR: the ZEV agent cannot be attached to a running VM: it must see every class "
               "from the start (load it with -agentpath)\n");
  std::fflush(stderr);
  return -1;
}

}  // extern "C"
