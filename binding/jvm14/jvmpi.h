// The profiler interface of the Java 1.4 VM, version 1: our own declarations of the parts the
// agent and its test stand-in use, laid out as the VM publishes them.
#pragma once

#include <jni.h>

#include <cstddef>

// Fixed to jint, the type in which events and results cross the interface. JVMPI_FAIL is negative
// and JVMPI_NOT_AVAILABLE positive, so test for failure by comparing with JVMPI_SUCCESS, not by
// sign.
enum : jint {
  JVMPI_VERSION_1 = 0x10000001,

  JVMPI_SUCCESS = 0,
  JVMPI_NOT_AVAILABLE = 1,
  JVMPI_FAIL = -1,

  JVMPI_EVENT_CLASS_LOAD_HOOK = 35,
  JVMPI_EVENT_JVM_INIT_DONE = 46,
};

// Left incomplete on purpose of type checking: a jobjectID is a pointer of its own type, so the
// compiler rejects passing one where JNI wants a jobject.
struct _jobjectID;
typedef _jobjectID* jobjectID;
struct _JVMPI_RawMonitor;
typedef _JVMPI_RawMonitor* JVMPI_RawMonitor;

struct JVMPI_Method {
  char* method_name;
  char* method_signature;
  jint start_lineno;
  jint end_lineno;
  jmethodID method_id;
};

struct JVMPI_Field {
  char* field_name;
  char* field_signature;
};

struct JVMPI_CallFrame {
  jint lineno;
  jmethodID method_id;
};

// The caller fills in env_id and supplies the frames array, with room for the depth it passes to
// GetCallTrace; the VM sets num_frames to the number it wrote.
struct JVMPI_CallTrace {
  JNIEnv* env_id;
  jint num_frames;
  JVMPI_CallFrame* frames;
};

// event_type selects the union member: class_load_hook belongs to JVMPI_EVENT_CLASS_LOAD_HOOK.
// JVMPI_EVENT_JVM_INIT_DONE has no member of its own.
struct JVMPI_Event {
  jint event_type;
  JNIEnv* env_id;
  union {
    // The largest member: it fixes the record's size.
    struct {
      // On a 64-bit VM the union starts at 16 and class_id, the last field here, sits at 80, which
      // gives the 88 bytes checked below.
      const char* class_name;
      char* source_name;
      jint num_interfaces;
      jint num_methods;
      JVMPI_Method* methods;
      jint num_static_fields;
      JVMPI_Field* statics;
      jint num_instance_fields;
      JVMPI_Field* instances;
      jobjectID class_id;
    } class_load;

    struct {
      unsigned char* class_data;
      jint class_data_len;
      // Output of the hook, together with the length after it. The handler has to set both even
      // for a class it leaves alone, by pointing them at class_data and its length.
      unsigned char* new_class_data;
      jint new_class_data_len;
      // Replacement bytes must come from this allocator, because the VM takes ownership of them
      // and releases them itself.
      void* (*malloc_f)(unsigned int);
    } class_load_hook;
  } u;
};

struct JVMPI_Interface {
  // Data, not a function, so it stays outside the slot numbers. On a 64-bit VM it takes 8 bytes
  // with its padding, and slot n lies at 8 + 8 * n: EnableEvent, slot 1, is at 16.
  jint version;

  // The call goes from the VM to the agent here, unlike in the other slots. It must be set before
  // the first EnableEvent, or an event could arrive with no handler in place.
  void (*NotifyEvent)(JVMPI_Event* event);                     // 0, set by the agent
  jint (*EnableEvent)(jint event_type, void* arg);             // 1
  jint (*DisableEvent)(jint event_type, void* arg);            // 2
  jint (*RequestEvent)(jint event_type, void* arg);            // 3
  void (*GetCallTrace)(JVMPI_CallTrace* trace, jint depth);    // 4
  void (*ProfilerExit)(jint exit_code);                        // 5
  JVMPI_RawMonitor (*RawMonitorCreate)(char* lock_name);       // 6
  void (*RawMonitorEnter)(JVMPI_RawMonitor lock_id);           // 7
  void (*RawMonitorExit)(JVMPI_RawMonitor lock_id);            // 8
  // The calling thread must already hold the monitor through RawMonitorEnter.
  void (*RawMonitorWait)(JVMPI_RawMonitor lock_id, jlong ms);  // 9
  void (*RawMonitorNotifyAll)(JVMPI_RawMonitor lock_id);       // 10
  void (*RawMonitorDestroy)(JVMPI_RawMonitor lock_id);         // 11
  jlong (*GetCurrentThreadCpuTime)();                          // 12
  void (*SuspendThread)(JNIEnv* env);                          // 13
  void (*ResumeThread)(JNIEnv* env);                           // 14
  jint (*GetThreadStatus)(JNIEnv* env);                        // 15
  jboolean (*ThreadHasRun)(JNIEnv* env);                       // 16
  jint (*CreateSystemThread)(char* name, jint priority, void (*f)(void*));  // 17
  void (*SetThreadLocalStorage)(JNIEnv* env_id, void* ptr);    // 18
  void* (*GetThreadLocalStorage)(JNIEnv* env_id);              // 19
  void (*DisableGC)();                                         // 20
  void (*EnableGC)();                                          // 21
  void (*RunGC)();                                             // 22
  jobjectID (*GetThreadObject)(JNIEnv* env);                   // 23
  // The result is a jobjectID; jobjectID2jobject has to convert it before JNI can use it as a
  // class.
  jobjectID (*GetMethodClass)(jmethodID mid);                  // 24
  jobject (*jobjectID2jobject)(jobjectID jid);                 // 25
  jobjectID (*jobject2jobjectID)(jobject jobj);                // 26
  void (*SuspendThreadList)(jint reqCount, JNIEnv** reqList, jint* results);  // 27
  void (*ResumeThreadList)(jint reqCount, JNIEnv** reqList, jint* results);   // 28
};

#if defined(__LP64__) || defined(_WIN64)
static_assert(offsetof(JVMPI_Event, env_id) == 8, "JVMPI_Event layout");
static_assert(offsetof(JVMPI_Event, u.class_load_hook.class_data) == 16, "JVMPI_Event layout");
static_assert(offsetof(JVMPI_Event, u.class_load_hook.class_data_len) == 24, "JVMPI_Event layout");
static_assert(offsetof(JVMPI_Event, u.class_load_hook.new_class_data) == 32, "JVMPI_Event layout");
static_assert(offsetof(JVMPI_Event, u.class_load_hook.new_class_data_len) == 40,
              "JVMPI_Event layout");
static_assert(offsetof(JVMPI_Event, u.class_load_hook.malloc_f) == 48, "JVMPI_Event layout");
static_assert(sizeof(JVMPI_Event) == 88, "JVMPI_Event layout");
static_assert(offsetof(JVMPI_Interface, NotifyEvent) == 8, "JVMPI_Interface layout");
static_assert(offsetof(JVMPI_Interface, EnableEvent) == 16, "JVMPI_Interface layout");
// The last slot: adding or dropping one before it moves it away from 8 + 28 * 8 = 232 and stops
// the build.
static_assert(offsetof(JVMPI_Interface, ResumeThreadList) == 8 + 28 * 8, "JVMPI_Interface layout");
static_assert(sizeof(JVMPI_Interface) == 8 + 29 * 8, "JVMPI_Interface layout");
#endif
