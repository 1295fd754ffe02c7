/*
 * Binds the agent's C functions to the native methods of three Java classes, driven by constant
 * tables. registerAgentNatives walks the class table, gets each class through loadClass and passes
 * its rows one by one to registerNative. A missing class or a refused method is reported and its
 * Java exception cleared, so the pass carries on with the next.
 */
#include "binding/natives.h"
#include "support/log.h"

#include <cstdio>

#include "core/agent.h"
#include "io/io.h"

namespace {

// One native method. The VM matches name and signature against the Java class but cannot check the
// C parameters behind fn, so a signature changed here needs the same change in the function.
struct NativeRow {
  const char* name;
  const char* signature;
  void* fn;
};

struct NativeClass {
  const char* name;
  const NativeRow* rows;
  size_t count;
};

// In the exported C names "_1" stands for an underscore in the Java name:
// Java_java_zev_io__1IO_out is method out of java/zev/io/_IO. The tables use the plain Java names.
const NativeRow kIoRows[] = {
    {"out", "(Ljava/lang/String;)V", reinterpret_cast<void*>(&Java_java_zev_io__1IO_out)},
    {"err", "(Ljava/lang/String;)V", reinterpret_cast<void*>(&Java_java_zev_io__1IO_err)},
};

const NativeRow kConfigRows[] = {
    {"getHostId", "()I", reinterpret_cast<void*>(&Java_java_zev__1AgConfig_getHostId)},
    {"getCollectorHost", "()Ljava/lang/String;",
     reinterpret_cast<void*>(&Java_java_zev__1AgConfig_getCollectorHost)},
    {"getCollectorPort", "()Ljava/lang/String;",
     reinterpret_cast<void*>(&Java_java_zev__1AgConfig_getCollectorPort)},
    {"getClientName", "()Ljava/lang/String;",
     reinterpret_cast<void*>(&Java_java_zev__1AgConfig_getClientName)},
};

const NativeRow kSocketRows[] = {
    {"open0", "(Ljava/lang/String;I)I",
     reinterpret_cast<void*>(&Java_java_zev_io__1SocketChannel_open0)},
    {"flush0", "(I)I", reinterpret_cast<void*>(&Java_java_zev_io__1SocketChannel_flush0)},
    {"close0", "(I)I", reinterpret_cast<void*>(&Java_java_zev_io__1SocketChannel_close0)},
    {"write0", "(I[BII)I", reinterpret_cast<void*>(&Java_java_zev_io__1SocketChannel_write0)},
    {"read0", "(I[BII)I", reinterpret_cast<void*>(&Java_java_zev_io__1SocketChannel_read0)},
    {"in_avail0", "(I)I", reinterpret_cast<void*>(&Java_java_zev_io__1SocketChannel_in_1avail0)},
};

// The counts are taken here, where the row tables are still arrays; once stored in
// NativeClass::rows they are bare pointers without a length.
const NativeClass kNativeClasses[] = {
    {"java/zev/io/_IO", kIoRows, sizeof(kIoRows) / sizeof(kIoRows[0])},
    {"java/zev/_AgConfig", kConfigRows, sizeof(kConfigRows) / sizeof(kConfigRows[0])},
    {"java/zev/io/_SocketChannel", kSocketRows, sizeof(kSocketRows) / sizeof(kSocketRows[0])},
};

}  // namespace

// Returns a local reference that the caller deletes, or null with no exception left pending.
jclass loadClass(JNIEnv* env, const char* name) {
  jclass clazz = env->FindClass(name);
  if (clazz == nullptr) {
    std::fprintf(logStream, "Could not load %s!\n", name);
    std::fflush(logStream);
    // The VM's not-found error must not stay pending into the calls that follow.
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
  return clazz;
}

void registerNative(JNIEnv* env, jclass clazz, const char* name, const char* signature, void* fn) {
  JNINativeMethod method;
  // JNINativeMethod may declare its strings as plain char*, hence the casts; RegisterNatives does
  // not write to them.
  method.name = const_cast<char*>(name);
  method.signature = const_cast<char*>(signature);
  method.fnPtr = fn;
  // One method per call, so a method the class does not declare costs only its own registration.
  if (env->RegisterNatives(clazz, &method, 1) != 0) {
    std::fprintf(stderr, "Failed to register %s %s\n", name, signature);
    std::fflush(stderr);
    // The VM raises NoSuchMethodError; the other registrations and the start still follow.
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
}

void registerAgentNatives(JNIEnv* env) {
  std::fprintf(logStream, "Registering native methods...\n");
  std::fflush(logStream);
  for (const NativeClass& nativeClass : kNativeClasses) {
    jclass clazz = loadClass(env, nativeClass.name);
    if (clazz == nullptr) continue;  // nothing can be registered on a class that is not there
    for (size_t i = 0; i < nativeClass.count; ++i) {
      const NativeRow& row = nativeClass.rows[i];
      registerNative(env, clazz, row.name, row.signature, row.fn);
    }
    // The registration belongs to the class, not to this reference, and outlives it.
    env->DeleteLocalRef(clazz);
  }
  // Marks the end of the pass, and is printed even when classes or methods were skipped.
  std::fprintf(logStream, "Registered native methods.\n");
  std::fflush(logStream);
}
