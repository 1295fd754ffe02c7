// The one interface between a VM binding and the VM-independent agent core:
// the agent* functions a binding calls and the agentimpl* functions a binding supplies.
#pragma once

#include <cstdint>
#include <string>

#include <jni.h>

#include "support/log.h"

// What a binding may touch of the core's state is all here (the rest is internal.h's):
//
// Chosen by the binding before agentInit: which VM this is, which packages are the VM's own and
// which JDK methods' exceptions are never reported.
extern bool cfgIsJVM14;
// The VM's own packages (class-name prefixes, the agent's zev/ among them; null-terminated):
// capture starts at the first class outside them. The default is the 1.4 VM's.
extern const char* const* vmOwnPackages;
// A JDK method whose exceptions are never reported: the loaders' probes for a class.
struct IgnoredExceptionMethod {
  const char* className;
  const char* methodName;
  const char* signature;  // of an instance method
};
enum { kMaxIgnoredExceptionMethods = 8 };
// At most kMaxIgnoredExceptionMethods entries, ended by one with a null class name. The
// default is the 1.4 VM's list.
extern const IgnoredExceptionMethod* ignoredExceptionList;
//
// Read by the binding once agentInit has returned: whether the collector wants exceptions
// (non-zero: yes), and the verbosity propVerbose with the console stream logStream
// (support/log.h; the binding may choose the stream with chooseLogStream before agentInit).
extern int32_t cfgCaptureExceptions;

// The core's calls and what a binding supplies follow.
using ClassAllocator = void* (*)(unsigned int size);
// Gives back a buffer of the ClassAllocator that the VM will not receive.
using ClassDeallocator = void (*)(void* memory);

// Start-up, on the VM's start-up thread: settings, collector connection, configuration.
// Any of verbose, cachePath and clientName may be null (absent).
void agentInit(const char* verbose, const char* host, const char* port, const char* cachePath,
               const char* clientName);

// Every class the VM is about to define. newLength/newBytes are preset by the binding to the
// class's own bytes; replacement bytes come from allocator and belong to the VM. A buffer taken
// for a reply that is then cut short goes back through deallocator (null where the VM offers
// no way back).
void agentClassFileLoadHook(JNIEnv* env, const char* className, jint classLength,
                            const unsigned char* classBytes, jint* newLength,
                            unsigned char** newBytes, ClassAllocator allocator,
                            ClassDeallocator deallocator = nullptr);

// Once the VM has finished initialising and the natives are registered.
void agentStart(JNIEnv* env);

// Sends the final command to the collector (nothing calls it on VM death: peers do not expect it).
void agentStop();

// The VM has begun to exit (its shutdown hooks start, or VM death): a class waiting for a
// collector that has said nothing for a second loads unchanged, and the collector counts as
// lost, so that the exit never waits for it.
void agentExitBegun();

// For VM death: lets the cache writer finish the entries still queued (three seconds at most),
// then sends the registrations still queued if the stream is free within two seconds, in a
// write bounded the same way; it never waits for a reply.
void agentFlushCollector();

// VM death: flushes the collector stream, writes the cache's pack when this run found entries it
// lacks, and tells the Java side, which ends its trace (after a
// halt the exit hooks have not done so). No lock of ours is held during the call into Java.
void agentVMDeath(JNIEnv* env);

// An exception is reported only when it concerns traced code: thrown in a method of a class
// the hook instrumented, or caught by one (the probes' catch-all handler in every traced method
// catches whatever passes through its frame). The binding names the throwing and the catching
// method (null: uncaught), with their declaring classes where the VM gave them (else null), and
// how to look up a method's class signature ("Lapp/Main;"); the core looks each method up once.
struct ExceptionSite {
  jmethodID method;
  jclass declaringClass;
};
// False when the VM cannot say (the binding has then printed one line).
using MethodClassSignature = bool (*)(JNIEnv* env, jmethodID method, jclass declaringClass,
                                      std::string* signature);
// Capture on, agent started, the exception concerns traced code, and agentShouldProcessException.
bool agentShouldReportException(JNIEnv* env, const ExceptionSite& thrower,
                                const ExceptionSite& catcher, MethodClassSignature lookup);
// Capture on, agent started, the set-up done (it runs here, once), and the method not one of
// the ignored list's.
bool agentShouldProcessException(JNIEnv* env, jmethodID method);
void agentException(JNIEnv* env, char* methodName, char* methodSignature, jclass declaringClass,
                    char* declaringClassSignature, jobject exception, int location);

// Supplied by the binding: the object's id (0 where the VM offers none).
jlong agentimplGetObjectId(JNIEnv* env, jobject object);

// The natives the core serves to the Java side (exported under their JNI names).
extern "C" {
JNIEXPORT jint JNICALL Java_java_zev__1AgConfig_getHostId(JNIEnv*, jclass);
JNIEXPORT jstring JNICALL Java_java_zev__1AgConfig_getCollectorHost(JNIEnv*, jclass);
JNIEXPORT jstring JNICALL Java_java_zev__1AgConfig_getCollectorPort(JNIEnv*, jclass);
JNIEXPORT jstring JNICALL Java_java_zev__1AgConfig_getClientName(JNIEnv*, jclass);
JNIEXPORT jlong JNICALL Java_java_zev_ObjectIdentity_get15(JNIEnv*, jclass, jobject);
JNIEXPORT jlong JNICALL Java_java_zev_Lost_agentLost(JNIEnv*, jclass);
JNIEXPORT jlong JNICALL Java_java_zevX_ObjectIdentity_get15(JNIEnv*, jclass, jobject);
JNIEXPORT jint JNICALL Java_java_zevX__1AgConfig_getHostId(JNIEnv*, jclass);
}
