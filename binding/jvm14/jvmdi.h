// The debugger interface of the Java 1.4 VM, version 1: our own declarations of the parts the
// agent and its test stand-in use, laid out as the VM publishes them.
#pragma once

#include <jni.h>

#include <cstddef>

typedef jint jvmdiError;
typedef jlong jlocation;
typedef jobject jthread;

// The underlying type is fixed to jint so that these constants have the width and sign of the
// values exchanged with the VM.
enum : jint {
  JVMDI_VERSION_1 = 0x20010000,

  JVMDI_EVENT_EXCEPTION = 4,
  JVMDI_EVENT_VM_DEATH = 99,

  JVMDI_ERROR_NONE = 0,
  JVMDI_ERROR_OUT_OF_MEMORY = 110,
  JVMDI_ERROR_ACCESS_DENIED = 111,
  JVMDI_ERROR_VM_DEAD = 112,
  JVMDI_ERROR_INTERNAL = 113,
  // 114 is not defined.
  JVMDI_ERROR_UNATTACHED_THREAD = 115,
};

// kind tells which union member may be read: u.exception goes with JVMDI_EVENT_EXCEPTION. Reading
// the other member would reinterpret the same bytes.
struct JVMDI_Event {
  jint kind;
  union {
    struct {
      jthread thread;
      jclass clazz;
      jmethodID method;
      jlocation location;
      jobject exception;
      jclass catch_clazz;
      // Null when nothing catches the exception, so test it before looking the method up.
      jmethodID catch_method;
      jlocation catch_location;
    } exception;

    // The largest member: it fixes the record's size.
    struct {
      jthread thread;
      jclass clazz;
      jmethodID method;
      jlocation location;
      jclass field_clazz;
      jobject object;
      jfieldID field;
      char signature_type;
      // signature_type tells which member of the jvalue is valid. On a 64-bit VM that char sits at
      // offset 64 and alignment moves the jvalue to 72, so the record ends at 80, while the
      // exception member ends at 72.
      jvalue new_value;
    } field_modification;
  } u;
};

// One hook receives the events of different kinds, so it has to look at event->kind before
// touching the union.
typedef void (*JVMDI_EventHook)(JNIEnv* env, JVMDI_Event* event);

// 93 slots, each returning an error code. Only the slots the agent calls are typed; the
// others keep their places.
struct JVMDI_Interface {
  jvmdiError (*SetEventHook)(JVMDI_EventHook hook);  // 0
  // Fills indexes 1 to 45 so that Deallocate lands on 46. To type one of these slots, split the
  // array around it and keep the total.
  void* slots1to45[45];
  // The strings that GetClassSignature and GetMethodName hand out are the VM's memory and go back
  // through this call, cast to jbyte*, not through free.
  jvmdiError (*Deallocate)(jbyte* mem);                             // 46
  jvmdiError (*GetClassSignature)(jclass clazz, char** sigPtr);     // 47
  void* slots48to62[15];
  jvmdiError (*GetMethodName)(jclass clazz, jmethodID method, char** namePtr,
                              char** signaturePtr);                 // 63
  jvmdiError (*GetMethodDeclaringClass)(jclass clazz, jmethodID method,
                                        jclass* declaringClassPtr);  // 64
  void* slots65to92[28];
};

#if defined(__LP64__) || defined(_WIN64)
// The 4-byte kind is followed by 4 bytes of padding, because the union holds 8-byte members; it
// therefore starts at 8.
static_assert(offsetof(JVMDI_Event, u.exception.thread) == 8, "JVMDI_Event layout");
static_assert(offsetof(JVMDI_Event, u.exception.clazz) == 16, "JVMDI_Event layout");
static_assert(offsetof(JVMDI_Event, u.exception.method) == 24, "JVMDI_Event layout");
static_assert(offsetof(JVMDI_Event, u.exception.location) == 32, "JVMDI_Event layout");
static_assert(offsetof(JVMDI_Event, u.exception.exception) == 40, "JVMDI_Event layout");
static_assert(offsetof(JVMDI_Event, u.exception.catch_clazz) == 48, "JVMDI_Event layout");
static_assert(offsetof(JVMDI_Event, u.exception.catch_method) == 56, "JVMDI_Event layout");
static_assert(offsetof(JVMDI_Event, u.exception.catch_location) == 64, "JVMDI_Event layout");
static_assert(sizeof(JVMDI_Event) == 80, "JVMDI_Event layout");
static_assert(offsetof(JVMDI_Interface, Deallocate) == 46 * 8, "JVMDI_Interface layout");
static_assert(offsetof(JVMDI_Interface, GetClassSignature) == 47 * 8, "JVMDI_Interface layout");
static_assert(offsetof(JVMDI_Interface, GetMethodName) == 63 * 8, "JVMDI_Interface layout");
static_assert(offsetof(JVMDI_Interface, GetMethodDeclaringClass) == 64 * 8,
              "JVMDI_Interface layout");
// 1 + 45 + 2 + 15 + 2 + 28 = 93 slots. This also covers the tail after GetMethodDeclaringClass,
// which no offset check reaches.
static_assert(sizeof(JVMDI_Interface) == 93 * 8, "JVMDI_Interface layout");
#endif
