// The binding for the Java 1.4 VM: the -Xrun entry point, the profiler (JVMPI) and debugger
// (JVMDI) event callbacks, over the VM-independent core.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jni.h>

#include "support/classname.h"
#include "binding/jvm14/jvmdi.h"
#include "binding/jvm14/jvmpi.h"
#include "binding/natives.h"
#include "binding/options.h"
#include "core/agent.h"
#include "support/boundary.h"

// Connects a 1.4 VM's two event interfaces to the core. JVM_OnLoad runs onLoad, which fetches both
// interfaces into the two globals, installs the callbacks and then initialises the core with the
// parsed options. JVMPI events bring class loads and the end of VM start-up; JVMDI events bring
// exceptions and VM death. They enter through cbJVMPIEvent and cbJVMDIEvent, which run the real
// handlers inside guarded.
JVMPI_Interface* gJvmpi = nullptr;
JVMDI_Interface* gJvmdi = nullptr;

namespace {

const size_t kClassNameSize = 2048;

// With code -5, name "Unknown" and a null text this prints "ERROR: JVMPI: -5(Unknown): ".
void report_error(int code, const char* name, const char* text) {
  // Both interfaces report in the same words.
  std::printf("ERROR: JVMPI: %d(%s): %s\n", code, name, text != nullptr ? text : "");
  std::fflush(stdout);
}

}  // namespace

// Reports only: onLoad carries on after a failure here, whereas a failed GetEnv makes it return
// -1.
void check_jvmpi_error(int code, const char* text) {
  if (code == JVMPI_SUCCESS) return;
  const bool known = code == JVMPI_NOT_AVAILABLE || code == JVMPI_FAIL;
  report_error(code, known ? "N" : "Unknown", text);
}

void check_jvmdi_error(int code, const char* text) {
  if (code == JVMDI_ERROR_NONE) return;
  // The list picks only the label; the number is printed either way.
  const bool known = code == JVMDI_ERROR_OUT_OF_MEMORY || code == JVMDI_ERROR_ACCESS_DENIED ||
                     code == JVMDI_ERROR_VM_DEAD || code == JVMDI_ERROR_INTERNAL ||
                     code == JVMDI_ERROR_UNATTACHED_THREAD;
  report_error(code, known ? "N" : "Unknown", text);
}

jlong agentimplGetObjectId(JNIEnv*, jobject) { return 0; }  // a 1.4 VM offers no object ids

void cbClassLoadHook(JVMPI_Event* event) {
  auto& hook = event->u.class_load_hook;
  // Preset to the class as it came, so that the early return below, or a core that leaves the
  // fields alone, loads it unchanged.
  hook.new_class_data = hook.class_data;
  hook.new_class_data_len = hook.class_data_len;

  char name[kClassNameSize];
  if (!getClassName(hook.class_data, hook.class_data_len, name, sizeof name)) {
    std::fprintf(stderr, "ERROR: class name too big\n");
    return;
  }
  // The VM's own allocator is handed on, since JVMPI requires replacement class data to come from
  // it.
  agentClassFileLoadHook(event->env_id, name, hook.class_data_len, hook.class_data,
                         &hook.new_class_data_len, &hook.new_class_data, hook.malloc_f);
}

void cbJvmInitDone(JVMPI_Event* event) {
  registerAgentNatives(event->env_id);
  agentStart(event->env_id);
}

void onJVMPIEvent(JVMPI_Event* event) {
  switch (event->event_type) {
    case JVMPI_EVENT_CLASS_LOAD_HOOK:
      cbClassLoadHook(event);
      break;
    case JVMPI_EVENT_JVM_INIT_DONE:
      cbJvmInitDone(event);
      break;
    default:
      std::fprintf(stderr, "ERROR: unknown JVMPI event type: %d\n", int(event->event_type));
      break;
  }
}

// The core's class lookup for a method of an exception event (the event names its class),
// asked once per method.
bool methodClassSignature(JNIEnv*, jmethodID, jclass declaringClass, std::string* signature) {
  if (declaringClass == nullptr) {
    std::fprintf(stderr, "ERROR: exception event skipped, the VM named no class for its method\n");
    std::fflush(stderr);
    return false;
  }
  char* text = nullptr;
  const int error = gJvmdi->GetClassSignature(declaringClass, &text);
  if (error != JVMDI_ERROR_NONE) {
    std::fprintf(stderr, "ERROR: exception event skipped, GetClassSignature failed, JVMDI "
                 "error=%d\n", error);
    std::fflush(stderr);
    return false;
  }
  *signature = text;
  // The string already holds its own copy, so the VM's buffer can go back.
  gJvmdi->Deallocate(reinterpret_cast<jbyte*>(text));
  return true;
}

void cbException(JNIEnv* env, JVMDI_Event* event) {
  auto& ex = event->u.exception;
  // Asked first, so that a filtered exception costs none of the name lookups below. JVMDI
  // identifies a method by its class and method id together, hence the pairs.
  if (!agentShouldReportException(env, {ex.method, ex.clazz}, {ex.catch_method, ex.catch_clazz},
                                  methodClassSignature))
    return;

  // Null marks what was not obtained: the lookups stop at the first failure, and the loop at the
  // end frees just what was filled. If GetMethodDeclaringClass fails, the two method strings are
  // freed and classSignature is skipped.
  char* methodName = nullptr;
  char* methodSignature = nullptr;
  char* classSignature = nullptr;
  jclass declaringClass = nullptr;
  // A lookup that fails leaves nothing to report; what the others gave back is still returned.
  const bool found =
      gJvmdi->GetMethodName(ex.clazz, ex.method, &methodName, &methodSignature) ==
          JVMDI_ERROR_NONE &&
      gJvmdi->GetMethodDeclaringClass(ex.clazz, ex.method, &declaringClass) ==
          JVMDI_ERROR_NONE &&
      gJvmdi->GetClassSignature(declaringClass, &classSignature) == JVMDI_ERROR_NONE;
  if (found) {
    // The three strings are freed right after this call, so the core must not keep the pointers.
    agentException(env, methodName, methodSignature, declaringClass, classSignature,
                   ex.exception, static_cast<int>(ex.location));
  }
  for (char* text : {methodName, methodSignature, classSignature}) {
    if (text != nullptr) gJvmdi->Deallocate(reinterpret_cast<jbyte*>(text));
  }
}

void cbVMDeath(JNIEnv* env) {
  // Registrations may still sit in the stream's buffer (the final command stays unsent); then
  // the runtime ends the trace, after the program's exit hooks.
  agentVMDeath(env);
}

void onJVMDIEvent(JNIEnv* env, JVMDI_Event* event) {
  switch (event->kind) {
    case JVMDI_EVENT_EXCEPTION:
      cbException(env, event);
      break;
    case JVMDI_EVENT_VM_DEATH:
      cbVMDeath(env);
      break;
    // Other kinds pass silently here, while onJVMPIEvent reports the ones it does not know.
    default:
      break;
  }
}

void cbJVMPIEvent(JVMPI_Event* event) {
  // Set only when the handler returns normally, so after guarded it tells a finished event from an
  // abandoned one, whose output fields may be half changed.
  bool done = false;
  guarded("JVMPI event", [&] {
    onJVMPIEvent(event);
    done = true;
  });
  if (!done && event->event_type == JVMPI_EVENT_CLASS_LOAD_HOOK) {
    // Cut short: the class loads as it came.
    auto& hook = event->u.class_load_hook;
    hook.new_class_data = hook.class_data;
    hook.new_class_data_len = hook.class_data_len;
  }
}

// Needs no repair step like the one in cbJVMPIEvent: these handlers write no result back into the
// event.
void cbJVMDIEvent(JNIEnv* env, JVMDI_Event* event) {
  guarded("JVMDI event", [&] { onJVMDIEvent(env, event); });
}

namespace {

jint onLoad(JavaVM* jvm, char* options) {
  jint rc = jvm->GetEnv(reinterpret_cast<void**>(&gJvmpi), JVMPI_VERSION_1);
  if (rc < 0) {
    std::fprintf(stderr, "ERROR: Unable to get jvmpi, GetEnv failed, error=%d\n", int(rc));
    return -1;
  }
  rc = jvm->GetEnv(reinterpret_cast<void**>(&gJvmdi), JVMDI_VERSION_1);
  if (rc < 0) {
    std::fprintf(stderr, "ERROR: Unable to get jvmdi, GetEnv failed, error=%d\n", int(rc));
    return -1;
  }

  // Installed before the events are enabled, so that none can arrive without a handler.
  gJvmpi->NotifyEvent = cbJVMPIEvent;
  check_jvmpi_error(gJvmpi->EnableEvent(JVMPI_EVENT_CLASS_LOAD_HOOK, nullptr),
                    "Enable JVMPI_EVENT_CLASS_LOAD_HOOK");
  check_jvmpi_error(gJvmpi->EnableEvent(JVMPI_EVENT_JVM_INIT_DONE, nullptr),
                    "Enable JVMPI_EVENT_JVM_INIT_DONE");
  check_jvmdi_error(gJvmdi->SetEventHook(cbJVMDIEvent), "SetEventHook");

  char* fields[kOptionFields];
  if (!parseOptions(options, fields)) return -1;
  // Set before agentInit, so that the core can tell which VM it is on while it initialises.
  cfgIsJVM14 = true;
  agentInit(fields[0], fields[1], fields[2], fields[3], fields[4]);
  return 0;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM* jvm, char* options, void* /*reserved*/) {
  // When onLoad is cut short the VM gets -1, the same code as from its own early returns; a C++
  // exception must not cross into the VM.
  return guarded("JVM_OnLoad", jint{-1}, [&] { return onLoad(jvm, options); });
}
