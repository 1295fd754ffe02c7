// Every setting and shared global of the agent, with its value at library load.
#include "core/settings.h"

int32_t propVerbose = 2;
const char* propHost = nullptr;
const char* propPort = nullptr;
const char* propCachePath = nullptr;
const char* propClientName = nullptr;

bool cfgIsJVM14 = false;
namespace {
const char* const kJvm14OwnPackages[] = {"java/", "sun/", "zev/", nullptr};
const IgnoredExceptionMethod kJvm14IgnoredExceptionMethods[] = {
    {"java/lang/ClassLoader", "findBootstrapClass", "(Ljava/lang/String;)Ljava/lang/Class;"},
    {"java/net/URLClassLoader$1", "run", "()Ljava/lang/Object;"},
    {"java/net/URLClassLoader", "findClass", "(Ljava/lang/String;)Ljava/lang/Class;"},
    {nullptr, nullptr, nullptr},
};
}  // namespace
const char* const* vmOwnPackages = kJvm14OwnPackages;
const IgnoredExceptionMethod* ignoredExceptionList = kJvm14IgnoredExceptionMethods;
int32_t cfgHostId = 0;
int32_t cfgHostBits = 8;
const char* cfgWorkingSet = "undefined";
const char* cfgSpecialCaseWorkingSet = "undefined";
const char* cfgStructDbId = "undefined";
int32_t cfgCaptureExceptions = 0;
int32_t cfgSkipCoreClasses = 0;
const char* classCachePrefix = "bad";
CompoundClassSet* workingSet = nullptr;
CompoundClassSet* specialCaseWorkingSet = nullptr;

std::iostream* gSocket = nullptr;
boost::recursive_mutex& loadMutex = *new boost::recursive_mutex;
std::atomic<int32_t> AGENT_STARTED{0};
std::atomic<int32_t> CAPTURE_STARTED{0};
StaticVoidMethod* TracedMethods_setTraced = nullptr;
StaticVoidMethod* ZEV_enable = nullptr;
std::atomic<StaticVoidMethod*> ZEV_start{nullptr};
std::atomic<StaticVoidMethod*> ExceptionGeneratedReceiver_exceptionGenerated{nullptr};
std::atomic<int32_t> isInitializingExceptionMethods{0};
std::vector<int32_t> tmpTracedMethods;
std::mutex tmpTracedMethodsMutex;
jmethodID ignoredExceptionMethods[kMaxIgnoredExceptionMethods] = {};
