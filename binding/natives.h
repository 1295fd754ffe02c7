// Registration of the natives that the Java-side classes declare.
#pragma once

#include <jni.h>

// Prints the two progress lines around registering every native of the table.
void registerAgentNatives(JNIEnv* env);

jclass loadClass(JNIEnv* env, const char* name);
void registerNative(JNIEnv* env, jclass clazz, const char* name, const char* signature, void* fn);
