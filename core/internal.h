// What the pieces of the agent core share among themselves (not for bindings).
#pragma once

#include <atomic>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>
#include <jni.h>

#include "core/agent.h"
#include "core/cachepack.h"

class CompoundClassSet;
class StaticVoidMethod;

// Settings from the option string (agentInit).
extern const char* propHost;
extern const char* propPort;
extern const char* propCachePath;  // null or empty: no class cache
extern const char* propClientName;

// Settings from the collector (handshake and configuration).
extern int32_t cfgHostId;
extern int32_t cfgHostBits;
extern const char* cfgWorkingSet;
extern const char* cfgSpecialCaseWorkingSet;
extern const char* cfgStructDbId;
extern int32_t cfgSkipCoreClasses;
extern const char* classCachePrefix;
extern CompoundClassSet* workingSet;
extern CompoundClassSet* specialCaseWorkingSet;

// Shared state of the running agent.
// Always a stream of openCollectorStream (the class exchange writes to its socket directly).
extern std::iostream* gSocket;
// Never destroyed: a fatal exit may run static destructors while a hook thread holds it.
extern boost::recursive_mutex& loadMutex;
extern std::atomic<int32_t> AGENT_STARTED;
extern std::atomic<int32_t> CAPTURE_STARTED;
extern StaticVoidMethod* TracedMethods_setTraced;
extern std::atomic<StaticVoidMethod*> ExceptionGeneratedReceiver_exceptionGenerated;
// Ids registered before agentStart, for registerTmpTracedMethods (guarded by registry.cpp).
extern std::vector<int32_t> tmpTracedMethods;
extern jmethodID ignoredExceptionMethods[kMaxIgnoredExceptionMethods];  // of ignoredExceptionList

// Puts every setting and shared global above (and those of agent.h and support/log.h) back to
// its value at library load, and forgets the collector's queue and loss (collectorReset): a
// fresh agent for the next test or fuzz run. What the agent allocated is not freed: it keeps
// that for life.
void agentResetForTests();

// Start-up, called by agentInit.
void agentConnect(const char* host, const char* port, const char* clientName);
void agentConfigure();

// The collector stream after configuration. All of these run under loadMutex, except
// collectorRegister (the queue has a lock of its own) and collectorFlushAtExit (takes it).
// Once a write, flush or read has failed the connection counts as lost: the loss is announced
// once on stderr, and every later exchange is skipped.
bool collectorLost();
void collectorFailed();
// Forgets a lost connection and what is queued, for a fresh stream (fuzzing and tests only).
void collectorReset();
// Queues a registration message (left unflushed, like any buffered output); a full queue is
// sent by the agent's sender thread, never waited for here.
void collectorRegister(const char* className, jint classLength, const unsigned char* classBytes);
// Sends what is queued, then the instrumentation request, in one write; false once lost.
bool collectorRequest(const char* className, jint classLength, const unsigned char* classBytes);
// Sends what is queued; false once lost.
bool collectorFlush();
// For VM death: sends what is queued if the stream can be had within waitMs, and lets that
// write take no longer; false (with one line) when it cannot.
bool collectorFlushAtExit(int waitMs);
// Reads exactly n raw bytes of a reply into dest; false at end of stream, on an error or when
// the collector stalls (streamEnd says which).
bool collectorReadRaw(unsigned char* dest, size_t n);

// Capture start. The hook calls this for the first class outside vmOwnPackages (the
// test-and-set of CAPTURE_STARTED makes it happen once); `start` runs now if the Java side is
// ready, or from agentStart right after nativeAgentLoaded.
void startCapture(JNIEnv* env);
// Calls `start`; what it throws is cleared with one line.
void invokeStart(JNIEnv* env);
extern std::atomic<bool> captureStartPending;
extern std::atomic<bool> javaSideReady;
// Set at VM start when the runtime's classes are not to be found: classes are then only
// registered, never instrumented.
extern std::atomic<bool> javaSideMissing;

// The new bytes of a class, from the VM's allocator; a refusal ends the process with a line
// that names the class (`origin` says where the bytes come from: "instrumented", "cached").
unsigned char* takeClassBuffer(ClassAllocator allocator, int32_t size, const char* origin,
                               const char* className);

// Instrumented-class cache.
struct CachePaths {
  std::string classFile;
  std::string tracedMethodsFile;
};
// Cache on: a non-empty cache directory.
bool cacheEnabled();
// False for a name that must never become a path: empty, "." or ".." components, a leading
// '/', a backslash, a component too long for a file name, or an entry path too long for a
// path argument.
bool cacheableName(const char* className);
CachePaths cachePaths(const char* className, const char* digest);
// True on a hit: the cached bytes are installed (or the class keeps its own for an empty
// entry) and ids holds the traced-method ids.
bool cacheLookup(const char* className, const CachePaths& paths, jint* newLength,
                 unsigned char** newBytes, ClassAllocator allocator, std::vector<int32_t>& ids);
// A hit in the cache's pack, found from the class's own bytes (*newBytes, *newLength, as the
// hook receives them) with no digest computed; installed as cacheLookup installs a hit.
bool cachePackedLookup(const char* className, jint* newLength, unsigned char** newBytes,
                       ClassAllocator allocator, std::vector<int32_t>& ids);
// Stores nothing (one line) when the bytes are not a class file named className. ownBytes:
// the bytes are the class's own (the collector left it alone), which the pack keeps as ids only.
void cacheStore(const char* className, const CachePaths& paths, const unsigned char* bytes,
                int32_t length, const std::vector<int32_t>& ids, bool ownBytes = false);
void cacheStoreEmpty(const CachePaths& paths);
// Creates the directory that will hold the file at path, with its ancestors; errno is set
// when it fails.
bool mkdirs(const std::string& path);

// Traced-method registry.
void registerTracedMethod(JNIEnv* env, int32_t id);
void registerTracedMethods(JNIEnv* env, std::vector<int32_t> ids);
// Sets AGENT_STARTED; a batch that saw the flag unset has then reached the buffer.
void markAgentStarted();
void registerTmpTracedMethods(JNIEnv* env);

// Traced code (tracedcode.cpp). The hook notes each class it gives instrumented bytes.
void noteTracedClass(const char* className);
// Whether the thrower or the catcher is a method of a traced class; nothing is looked up before
// the first traced class.
bool exceptionConcernsTracedCode(JNIEnv* env, const ExceptionSite& thrower,
                                 const ExceptionSite& catcher, MethodClassSignature lookup);
// Forgets the traced classes and every method's answer.
void tracedCodeResetForTests();

// Exception reporting: 0 not set up (or to be tried again), 1 being set up, 2 done.
extern std::atomic<int> exceptionSetupState;
// Reports the receiver could not take because it ran out of stack or heap.
extern std::atomic<int64_t> exceptionEventsLost;
// False when a lookup ran out of stack or heap: nothing is published and the set-up is to be
// tried again. A class or method that is missing counts as done (reported, left null).
bool initExceptionClasses(JNIEnv* env);
bool ignoreMethod(JNIEnv* env, int index, const IgnoredExceptionMethod& ignored);
