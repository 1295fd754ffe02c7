// The agent's settings and shared globals: plain process-wide variables.
#pragma once

#include <atomic>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>
#include <jni.h>

class CompoundClassSet;
class StaticVoidMethod;

// From the option string.
extern int32_t propVerbose;
extern const char* propHost;
extern const char* propPort;
extern const char* propCachePath;  // null or empty: no class cache
extern const char* propClientName;

// From the binding and the collector.
extern bool cfgIsJVM14;
// The VM's own packages (class-name prefixes, the agent's zev/ among them; null-terminated):
// capture starts at the first class outside them. The default is the 1.4 VM's; a binding may
// choose others before agentInit.
extern const char* const* vmOwnPackages;
// A JDK method whose exceptions are never reported: the loaders' probes for a class.
struct IgnoredExceptionMethod {
  const char* className;
  const char* methodName;
  const char* signature;  // of an instance method
};
enum { kMaxIgnoredExceptionMethods = 8 };
// At most kMaxIgnoredExceptionMethods entries, ended by one with a null class name. The
// default is the 1.4 VM's list; a binding may choose another before agentInit.
extern const IgnoredExceptionMethod* ignoredExceptionList;
extern int32_t cfgHostId;
extern int32_t cfgHostBits;
extern const char* cfgWorkingSet;
extern const char* cfgSpecialCaseWorkingSet;
extern const char* cfgStructDbId;
extern int32_t cfgCaptureExceptions;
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
extern StaticVoidMethod* ZEV_enable;
extern std::atomic<StaticVoidMethod*> ZEV_start;
extern std::atomic<StaticVoidMethod*> ExceptionGeneratedReceiver_exceptionGenerated;
extern std::atomic<int32_t> isInitializingExceptionMethods;
extern std::vector<int32_t> tmpTracedMethods;  // guarded by tmpTracedMethodsMutex
extern std::mutex tmpTracedMethodsMutex;
extern jmethodID ignoredExceptionMethods[kMaxIgnoredExceptionMethods];  // of ignoredExceptionList
