// Settings served to the Java side as natives of java/zev/_AgConfig, and object ids.
#include "core/internal.h"
#include "support/boundary.h"

extern "C" {

// In JNI symbol names "_1" stands for an underscore, so this binds to java.zev._AgConfig; the
// symbol must keep matching the Java names.
JNIEXPORT jint JNICALL Java_java_zev__1AgConfig_getHostId(JNIEnv*, jclass) { return cfgHostId; }

// Makes a new Java string on each call; NewStringUTF takes modified UTF-8 and returns null with an
// OutOfMemoryError pending when it cannot build one.
JNIEXPORT jstring JNICALL Java_java_zev__1AgConfig_getCollectorHost(JNIEnv* env, jclass) {
  return guarded("getCollectorHost", jstring{nullptr}, [&] { return env->NewStringUTF(propHost); });
}

JNIEXPORT jstring JNICALL Java_java_zev__1AgConfig_getCollectorPort(JNIEnv* env, jclass) {
  return guarded("getCollectorPort", jstring{nullptr}, [&] { return env->NewStringUTF(propPort); });
}

JNIEXPORT jstring JNICALL Java_java_zev__1AgConfig_getClientName(JNIEnv* env, jclass) {
  return guarded("getClientName", jstring{nullptr},
                 [&] { return env->NewStringUTF(propClientName); });
}

JNIEXPORT jlong JNICALL Java_java_zev_ObjectIdentity_get15(JNIEnv* env, jclass, jobject object) {
  return guarded("get15", jlong{0}, [&] { return agentimplGetObjectId(env, object); });
}

// Forwards to the java.zev native, so both classes take ids from the same source; the class
// argument differs, but the callee ignores it.
JNIEXPORT jlong JNICALL Java_java_zevX_ObjectIdentity_get15(JNIEnv* env, jclass clazz,
                                                            jobject object) {
  return Java_java_zev_ObjectIdentity_get15(env, clazz, object);
}

JNIEXPORT jint JNICALL Java_java_zevX__1AgConfig_getHostId(JNIEnv* env, jclass clazz) {
  return Java_java_zev__1AgConfig_getHostId(env, clazz);
}
}
