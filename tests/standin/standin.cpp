// Plays the Java 1.4 VM for a 1.4 agent library inside a modern VM. Loaded as a JVMTI agent:
//
//   java -agentpath:libzev-jvm14.so=LIB14,OPTIONS ...
//
// loads LIB14 and calls its JVM_OnLoad with OPTIONS (everything after the first comma; with no
// comma at all, a null option string) and a JavaVM whose GetEnv answers the JVMPI 1 and JVMDI 1
// requests with interfaces of its own, built on JVMTI, and forwards every other request.
//
// ZEV_STANDIN_FAULTS (comma-separated key=value) makes it misbehave the way a VM may:
//   jvmpi-getenv=N, jvmdi-getenv=N   GetEnv answers N for that interface
//   enable35=N, enable46=N, hook=N   EnableEvent / SetEventHook answer N (the event stays off)
//   method-name=N, declaring-class=N, class-signature=N   that JVMDI lookup answers N
//   jvmpi-event=T    a profiler event of type T is delivered before VM initialisation done
//   jvmdi-event=K    a debugger event of kind K is delivered before VM initialisation done
// Like a 1.4 VM, it binds the native methods that LIB14 exports under their JNI names and that
// the library did not register itself. At VM death it prints, on standard output,
//   [standin] jvmdi texts: allocated A, released R
//   [standin] jvmdi lookups: exception events E, method-name M, declaring-class D, class-signature S
//   [standin] bound by exported name: CLASS.METHOD ... (sorted)
// (the lookups are the library's own calls of those three JVMDI functions).
//
// The class-load hook holds the library to the profiler interface's contract: it must set both
// new_class_data and new_class_data_len, either to the VM's own bytes and length (unchanged) or
// to a block from malloc_f and a length within it. The stand-in starts both fields at values no
// agent could mean; a hook that leaves either one, or sets anything else, ends the process
// with status 86 and the line
//   [standin] class load hook of NAME broke the contract: WHAT
#include <dlfcn.h>
#include <jni.h>
#include <jvmti.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "binding/jvm14/jvmdi.h"
#include "binding/jvm14/jvmpi.h"

namespace {

struct Faults {
  jint jvmpiGetEnv = JNI_OK;
  jint jvmdiGetEnv = JNI_OK;
  jint enable35 = JVMPI_SUCCESS;
  jint enable46 = JVMPI_SUCCESS;
  jint hook = JVMDI_ERROR_NONE;
  jint methodName = JVMDI_ERROR_NONE;
  jint declaringClass = JVMDI_ERROR_NONE;
  jint classSignature = JVMDI_ERROR_NONE;
  jint jvmpiEvent = 0;
  jint jvmdiEvent = 0;
};

Faults faults;
void* library14 = nullptr;
JavaVM* realVm = nullptr;
jvmtiEnv* jvmti = nullptr;
JNIInvokeInterface_ fakeFunctions;
JavaVM_ fakeVm;
JVMPI_Interface jvmpi;
JVMDI_Interface jvmdi;
std::atomic<bool> classHookOn{false};
std::atomic<bool> initDoneOn{false};
std::atomic<JVMDI_EventHook> debuggerHook{nullptr};

std::mutex textsMutex;
std::set<void*> liveTexts;
long textsAllocated = 0;
long textsReleased = 0;

std::atomic<long> exceptionEvents{0};
std::atomic<long> methodNameLookups{0};
std::atomic<long> declaringClassLookups{0};
std::atomic<long> classSignatureLookups{0};

// The blocks malloc_f handed out and not yet seen back as a class's new bytes, with their sizes.
std::mutex classBlocksMutex;
std::map<void*, unsigned int> classBlocks;

void readFaults() {
  const char* text = std::getenv("ZEV_STANDIN_FAULTS");
  if (text == nullptr) return;
  std::string all(text);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find(',', pos);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = item.substr(0, eq);
    jint value = static_cast<jint>(std::strtol(item.c_str() + eq + 1, nullptr, 10));
    if (key == "jvmpi-getenv") faults.jvmpiGetEnv = value;
    else if (key == "jvmdi-getenv") faults.jvmdiGetEnv = value;
    else if (key == "enable35") faults.enable35 = value;
    else if (key == "enable46") faults.enable46 = value;
    else if (key == "hook") faults.hook = value;
    else if (key == "method-name") faults.methodName = value;
    else if (key == "declaring-class") faults.declaringClass = value;
    else if (key == "class-signature") faults.classSignature = value;
    else if (key == "jvmpi-event") faults.jvmpiEvent = value;
    else if (key == "jvmdi-event") faults.jvmdiEvent = value;
    else std::fprintf(stderr, "[standin] unknown fault %s\n", key.c_str());
  }
}

void noteText(void* text) {
  if (text == nullptr) return;
  std::lock_guard<std::mutex> lock(textsMutex);
  liveTexts.insert(text);
  ++textsAllocated;
}

// --- JVMPI on JVMTI -------------------------------------------------------------------------

// The class-load hook's malloc_f, over JVMTI's allocator.
void* standinMalloc(unsigned int size) {
  unsigned char* memory = nullptr;
  if (jvmti->Allocate(size, &memory) != JVMTI_ERROR_NONE) return nullptr;
  std::lock_guard<std::mutex> lock(classBlocksMutex);
  classBlocks[memory] = size;
  return memory;
}

// What the result fields hold before the hook runs: no address the agent could have, no length
// a class could have.
unsigned char unsetClassData;
constexpr jint kUnsetClassDataLength = -0x21524111;

[[noreturn]] void contractBroken(const char* className, const std::string& what) {
  std::fprintf(stderr, "[standin] class load hook of %s broke the contract: %s\n",
               className != nullptr ? className : "(unnamed)", what.c_str());
  std::fflush(stderr);
  std::_Exit(86);
}

// The new bytes the hook left, checked against the contract: null when they are the VM's own.
unsigned char* takeNewClassBytes(const char* className, const unsigned char* classBytes,
                                 jint classLength, unsigned char* newData, jint newLength) {
  if (newData == &unsetClassData) contractBroken(className, "new_class_data left unset");
  if (newLength == kUnsetClassDataLength)
    contractBroken(className, "new_class_data_len left unset");
  if (newData == classBytes) {
    if (newLength != classLength)
      contractBroken(className, "new_class_data_len " + std::to_string(newLength) +
                                    " with the VM's own bytes of length " +
                                    std::to_string(classLength));
    return nullptr;
  }
  unsigned int size;
  {
    std::lock_guard<std::mutex> lock(classBlocksMutex);
    auto block = classBlocks.find(newData);
    if (block == classBlocks.end())
      contractBroken(className, "new_class_data neither the VM's bytes nor from malloc_f");
    size = block->second;
    classBlocks.erase(block);
  }
  if (newLength <= 0 || static_cast<unsigned int>(newLength) > size)
    contractBroken(className, "new_class_data_len " + std::to_string(newLength) +
                                  " outside its block of " + std::to_string(size));
  return newData;
}

jint jvmpiEnableEvent(jint type, void*) {
  jvmtiEvent event;
  jint fault;
  if (type == JVMPI_EVENT_CLASS_LOAD_HOOK) {
    event = JVMTI_EVENT_CLASS_FILE_LOAD_HOOK;
    fault = faults.enable35;
  } else if (type == JVMPI_EVENT_JVM_INIT_DONE) {
    event = JVMTI_EVENT_VM_INIT;
    fault = faults.enable46;
  } else {
    return JVMPI_NOT_AVAILABLE;
  }
  if (fault != JVMPI_SUCCESS) return fault;
  if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, event, nullptr) != JVMTI_ERROR_NONE)
    return JVMPI_FAIL;
  (type == JVMPI_EVENT_CLASS_LOAD_HOOK ? classHookOn : initDoneOn) = true;
  return JVMPI_SUCCESS;
}

jint jvmpiDisableEvent(jint type, void*) {
  if (type == JVMPI_EVENT_CLASS_LOAD_HOOK) {
    classHookOn = false;
  } else if (type == JVMPI_EVENT_JVM_INIT_DONE) {
    initDoneOn = false;
  } else {
    return JVMPI_NOT_AVAILABLE;
  }
  return JVMPI_SUCCESS;
}

void notify(JVMPI_Event* event) {
  if (jvmpi.NotifyEvent != nullptr) jvmpi.NotifyEvent(event);
}

// --- JVMDI on JVMTI -------------------------------------------------------------------------

jvmdiError jvmdiSetEventHook(JVMDI_EventHook hook) {
  if (faults.hook != JVMDI_ERROR_NONE) return faults.hook;
  jvmtiError rc = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_EXCEPTION, nullptr);
  if (rc == JVMTI_ERROR_NONE)
    rc = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr);
  if (rc != JVMTI_ERROR_NONE) return rc;
  debuggerHook = hook;
  return JVMDI_ERROR_NONE;
}

jvmdiError jvmdiDeallocate(jbyte* memory) {
  {
    std::lock_guard<std::mutex> lock(textsMutex);
    if (liveTexts.erase(memory) == 1) ++textsReleased;
  }
  return jvmti->Deallocate(reinterpret_cast<unsigned char*>(memory));
}

jvmdiError jvmdiGetClassSignature(jclass clazz, char** signature) {
  ++classSignatureLookups;
  if (faults.classSignature != JVMDI_ERROR_NONE) return faults.classSignature;
  jvmtiError rc = jvmti->GetClassSignature(clazz, signature, nullptr);
  if (rc == JVMTI_ERROR_NONE) noteText(*signature);
  return rc;
}

jvmdiError jvmdiGetMethodName(jclass, jmethodID method, char** name, char** signature) {
  ++methodNameLookups;
  if (faults.methodName != JVMDI_ERROR_NONE) return faults.methodName;
  jvmtiError rc = jvmti->GetMethodName(method, name, signature, nullptr);
  if (rc == JVMTI_ERROR_NONE) {
    noteText(*name);
    noteText(*signature);
  }
  return rc;
}

jvmdiError jvmdiGetMethodDeclaringClass(jclass, jmethodID method, jclass* declaringClass) {
  ++declaringClassLookups;
  if (faults.declaringClass != JVMDI_ERROR_NONE) return faults.declaringClass;
  return jvmti->GetMethodDeclaringClass(method, declaringClass);
}

void deliver(JNIEnv* env, JVMDI_Event* event) {
  JVMDI_EventHook hook = debuggerHook;
  if (hook != nullptr) hook(env, event);
}

// --- Natives bound by their exported names -------------------------------------------------

// The JNI name mangling of a class name, method name or argument signature.
std::string mangle(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/') {
      out += '_';
    } else if (c == '_') {
      out += "_1";
    } else if (c == ';') {
      out += "_2";
    } else if (c == '[') {
      out += "_3";
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      // Only the ASCII names of our own Java side are looked up; others simply do not match.
      char escape[8];
      std::snprintf(escape, sizeof escape, "_0%04x", c);
      out += escape;
    }
  }
  return out;
}

// A native method that LIB14 exports under its JNI name. Like a 1.4 VM, which looks a native
// up by name only when nothing was registered for it, the stand-in binds these after the
// agent's own registration (VM initialisation done) and leaves registered ones alone.
struct ExportedNative {
  jclass klass;  // global reference
  jmethodID method;
  std::string name, signature, label;
  void* fn;
};

std::mutex nativesMutex;
std::vector<ExportedNative> pendingNatives;
std::set<jmethodID> boundNatives;
std::vector<std::string> boundByName;
bool registrationOver = false;

void JNICALL onNativeMethodBind(jvmtiEnv*, JNIEnv*, jthread, jmethodID method, void*, void**) {
  std::lock_guard<std::mutex> lock(nativesMutex);
  boundNatives.insert(method);
}

void bindByName(JNIEnv* env, const ExportedNative& native) {
  {
    std::lock_guard<std::mutex> lock(nativesMutex);
    if (boundNatives.count(native.method) != 0) return;
    boundByName.push_back(native.label);
  }
  JNINativeMethod method = {const_cast<char*>(native.name.c_str()),
                            const_cast<char*>(native.signature.c_str()), native.fn};
  if (env->RegisterNatives(native.klass, &method, 1) != 0) env->ExceptionClear();
}

void JNICALL onClassPrepare(jvmtiEnv*, JNIEnv* env, jthread, jclass klass) {
  jint count = 0;
  jmethodID* methods = nullptr;
  if (jvmti->GetClassMethods(klass, &count, &methods) != JVMTI_ERROR_NONE) return;
  char* classSignature = nullptr;
  std::vector<ExportedNative> found;
  for (jint i = 0; i < count; ++i) {
    jint modifiers = 0;
    if (jvmti->GetMethodModifiers(methods[i], &modifiers) != JVMTI_ERROR_NONE ||
        (modifiers & 0x0100) == 0)
      continue;
    if (classSignature == nullptr &&
        jvmti->GetClassSignature(klass, &classSignature, nullptr) != JVMTI_ERROR_NONE)
      break;
    char* name = nullptr;
    char* signature = nullptr;
    if (jvmti->GetMethodName(methods[i], &name, &signature, nullptr) != JVMTI_ERROR_NONE)
      continue;
    std::string className(classSignature + 1, std::strlen(classSignature) - 2);  // L...;
    std::string shortName = "Java_" + mangle(className.c_str()) + "_" + mangle(name);
    std::string arguments(signature + 1, std::strchr(signature, ')') - signature - 1);
    void* fn = dlsym(library14, (shortName + "__" + mangle(arguments.c_str())).c_str());
    if (fn == nullptr) fn = dlsym(library14, shortName.c_str());
    if (fn != nullptr) {
      found.push_back({nullptr, methods[i], name, signature, className + "." + name, fn});
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
  }
  if (classSignature != nullptr) jvmti->Deallocate(reinterpret_cast<unsigned char*>(classSignature));
  jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
  if (found.empty()) return;

  bool now;
  {
    std::lock_guard<std::mutex> lock(nativesMutex);
    now = registrationOver;
  }
  for (ExportedNative& native : found) {
    if (now) {
      native.klass = klass;
      bindByName(env, native);
    } else {
      native.klass = static_cast<jclass>(env->NewGlobalRef(klass));
      std::lock_guard<std::mutex> lock(nativesMutex);
      pendingNatives.push_back(native);
    }
  }
}

// After the agent has registered what it registers.
void bindPendingNatives(JNIEnv* env) {
  std::vector<ExportedNative> pending;
  {
    std::lock_guard<std::mutex> lock(nativesMutex);
    registrationOver = true;
    pending.swap(pendingNatives);
  }
  for (const ExportedNative& native : pending) {
    bindByName(env, native);
    env->DeleteGlobalRef(native.klass);
  }
}

// --- JVMTI events ---------------------------------------------------------------------------

void JNICALL onClassFileLoadHook(jvmtiEnv*, JNIEnv* env, jclass, jobject, const char* name, jobject,
                                 jint classLength, const unsigned char* classBytes,
                                 jint* newLength, unsigned char** newBytes) {
  if (!classHookOn) return;
  JVMPI_Event event;
  std::memset(&event, 0, sizeof event);
  event.event_type = JVMPI_EVENT_CLASS_LOAD_HOOK;
  event.env_id = env;
  auto& hook = event.u.class_load_hook;
  hook.class_data = const_cast<unsigned char*>(classBytes);
  hook.class_data_len = classLength;
  hook.malloc_f = standinMalloc;
  hook.new_class_data = &unsetClassData;
  hook.new_class_data_len = kUnsetClassDataLength;
  notify(&event);
  unsigned char* replaced = takeNewClassBytes(name, classBytes, classLength, hook.new_class_data,
                                              hook.new_class_data_len);
  if (replaced != nullptr) {
    *newBytes = replaced;
    *newLength = hook.new_class_data_len;
  }
}

void JNICALL onVMInit(jvmtiEnv*, JNIEnv* env, jthread) {
  if (faults.jvmpiEvent != 0) {
    JVMPI_Event event;
    std::memset(&event, 0, sizeof event);
    event.event_type = faults.jvmpiEvent;
    event.env_id = env;
    notify(&event);
  }
  if (faults.jvmdiEvent != 0) {
    JVMDI_Event event;
    std::memset(&event, 0, sizeof event);
    event.kind = faults.jvmdiEvent;
    deliver(env, &event);
  }
  if (initDoneOn) {
    JVMPI_Event event;
    std::memset(&event, 0, sizeof event);
    event.event_type = JVMPI_EVENT_JVM_INIT_DONE;
    event.env_id = env;
    notify(&event);
  }
  bindPendingNatives(env);
}

void JNICALL onException(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID method,
                         jlocation location, jobject exception, jmethodID catchMethod,
                         jlocation catchLocation) {
  if (debuggerHook.load() == nullptr) return;
  ++exceptionEvents;
  JVMDI_Event event;
  std::memset(&event, 0, sizeof event);
  event.kind = JVMDI_EVENT_EXCEPTION;
  auto& ex = event.u.exception;
  ex.thread = thread;
  ex.method = method;
  ex.location = location;
  ex.exception = exception;
  ex.catch_method = catchMethod;
  ex.catch_location = catchLocation;
  jvmti->GetMethodDeclaringClass(method, &ex.clazz);
  if (catchMethod != nullptr) jvmti->GetMethodDeclaringClass(catchMethod, &ex.catch_clazz);
  deliver(env, &event);
  if (ex.clazz != nullptr) env->DeleteLocalRef(ex.clazz);
  if (ex.catch_clazz != nullptr) env->DeleteLocalRef(ex.catch_clazz);
}

void JNICALL onVMDeath(jvmtiEnv*, JNIEnv* env) {
  JVMDI_Event event;
  std::memset(&event, 0, sizeof event);
  event.kind = JVMDI_EVENT_VM_DEATH;
  deliver(env, &event);
  long allocated, released;
  {
    std::lock_guard<std::mutex> lock(textsMutex);
    allocated = textsAllocated;
    released = textsReleased;
  }
  std::printf("[standin] jvmdi texts: allocated %ld, released %ld\n", allocated, released);
  std::printf("[standin] jvmdi lookups: exception events %ld, method-name %ld, declaring-class "
              "%ld, class-signature %ld\n",
              exceptionEvents.load(), methodNameLookups.load(), declaringClassLookups.load(),
              classSignatureLookups.load());
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(nativesMutex);
    names = boundByName;
  }
  std::sort(names.begin(), names.end());
  std::printf("[standin] bound by exported name:");
  for (const std::string& name : names) std::printf(" %s", name.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

// --- The JavaVM the 1.4 library sees --------------------------------------------------------

jint JNICALL fakeDestroyJavaVM(JavaVM*) { return realVm->DestroyJavaVM(); }
jint JNICALL fakeAttachCurrentThread(JavaVM*, void** env, void* args) {
  return realVm->AttachCurrentThread(env, args);
}
jint JNICALL fakeDetachCurrentThread(JavaVM*) { return realVm->DetachCurrentThread(); }
jint JNICALL fakeAttachCurrentThreadAsDaemon(JavaVM*, void** env, void* args) {
  return realVm->AttachCurrentThreadAsDaemon(env, args);
}
jint JNICALL fakeGetEnv(JavaVM*, void** env, jint version) {
  if (version == JVMPI_VERSION_1) {
    if (faults.jvmpiGetEnv != JNI_OK) return faults.jvmpiGetEnv;
    *env = &jvmpi;
    return JNI_OK;
  }
  if (version == JVMDI_VERSION_1) {
    if (faults.jvmdiGetEnv != JNI_OK) return faults.jvmdiGetEnv;
    *env = &jvmdi;
    return JNI_OK;
  }
  return realVm->GetEnv(env, version);
}

bool setUpJvmti() {
  if (realVm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_9) != JNI_OK) {
    std::fprintf(stderr, "[standin] no JVMTI environment\n");
    return false;
  }
  jvmtiCapabilities caps;
  std::memset(&caps, 0, sizeof caps);
  // A 1.4 VM shows every class it defines to the hook, the earliest ones included.
  caps.can_generate_all_class_hook_events = 1;
  caps.can_generate_early_class_hook_events = 1;
  caps.can_generate_exception_events = 1;
  caps.can_generate_native_method_bind_events = 1;
  jvmtiError rc = jvmti->AddCapabilities(&caps);
  if (rc != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "[standin] AddCapabilities failed: %d\n", int(rc));
    return false;
  }
  jvmtiEventCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof callbacks);
  callbacks.ClassFileLoadHook = onClassFileLoadHook;
  callbacks.VMInit = onVMInit;
  callbacks.Exception = onException;
  callbacks.VMDeath = onVMDeath;
  callbacks.ClassPrepare = onClassPrepare;
  callbacks.NativeMethodBind = onNativeMethodBind;
  rc = jvmti->SetEventCallbacks(&callbacks, sizeof callbacks);
  if (rc != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "[standin] SetEventCallbacks failed: %d\n", int(rc));
    return false;
  }
  return true;
}

void setUpInterfaces() {
  std::memset(&jvmpi, 0, sizeof jvmpi);
  jvmpi.version = JVMPI_VERSION_1;
  jvmpi.EnableEvent = jvmpiEnableEvent;
  jvmpi.DisableEvent = jvmpiDisableEvent;

  std::memset(&jvmdi, 0, sizeof jvmdi);
  jvmdi.SetEventHook = jvmdiSetEventHook;
  jvmdi.Deallocate = jvmdiDeallocate;
  jvmdi.GetClassSignature = jvmdiGetClassSignature;
  jvmdi.GetMethodName = jvmdiGetMethodName;
  jvmdi.GetMethodDeclaringClass = jvmdiGetMethodDeclaringClass;

  fakeFunctions = *realVm->functions;
  fakeFunctions.DestroyJavaVM = fakeDestroyJavaVM;
  fakeFunctions.AttachCurrentThread = fakeAttachCurrentThread;
  fakeFunctions.DetachCurrentThread = fakeDetachCurrentThread;
  fakeFunctions.GetEnv = fakeGetEnv;
  fakeFunctions.AttachCurrentThreadAsDaemon = fakeAttachCurrentThreadAsDaemon;
  fakeVm.functions = &fakeFunctions;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  realVm = vm;
  readFaults();
  if (options == nullptr || options[0] == '\0') {
    std::fprintf(stderr, "[standin] usage: -agentpath:libzev-jvm14.so=LIB14[,OPTIONS]\n");
    return JNI_ERR;
  }
  std::string library(options);
  char* agentOptions = nullptr;
  if (const char* comma = std::strchr(options, ',')) {
    library.resize(static_cast<size_t>(comma - options));
    agentOptions = const_cast<char*>(comma + 1);
  }
  if (!setUpJvmti()) return JNI_ERR;
  setUpInterfaces();
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr);
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_NATIVE_METHOD_BIND, nullptr);
  // VM initialisation ends the agent's registration, whether or not it asked for event 46.
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr);

  library14 = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library14 == nullptr) {
    std::fprintf(stderr, "[standin] cannot load %s: %s\n", library.c_str(), dlerror());
    return JNI_ERR;
  }
  using OnLoad = jint(JNICALL*)(JavaVM*, char*, void*);
  auto onLoad = reinterpret_cast<OnLoad>(dlsym(library14, "JVM_OnLoad"));
  if (onLoad == nullptr) {
    std::fprintf(stderr, "[standin] %s has no JVM_OnLoad\n", library.c_str());
    return JNI_ERR;
  }
  return onLoad(&fakeVm, agentOptions, nullptr);
}
