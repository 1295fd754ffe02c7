// The settings and shared globals of the agent that more than one file sees, with their value
// at library load, and the reset to those values for tests.
#include "core/internal.h"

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
int32_t cfgCaptureExceptions = 0;

const char* propHost = nullptr;
const char* propPort = nullptr;
const char* propCachePath = nullptr;
const char* propClientName = nullptr;

int32_t cfgHostId = 0;
int32_t cfgHostBits = 8;
const char* cfgWorkingSet = "undefined";
const char* cfgSpecialCaseWorkingSet = "undefined";
const char* cfgStructDbId = "undefined";
int32_t cfgSkipCoreClasses = 0;
const char* classCachePrefix = "bad";
CompoundClassSet* workingSet = nullptr;
CompoundClassSet* specialCaseWorkingSet = nullptr;

std::iostream* gSocket = nullptr;
boost::recursive_mutex& loadMutex = *new boost::recursive_mutex;
std::atomic<int32_t> AGENT_STARTED{0};
std::atomic<int32_t> CAPTURE_STARTED{0};
StaticVoidMethod* TracedMethods_setTraced = nullptr;
std::atomic<StaticVoidMethod*> ExceptionGeneratedReceiver_exceptionGenerated{nullptr};
std::vector<int32_t> tmpTracedMethods;
jmethodID ignoredExceptionMethods[kMaxIgnoredExceptionMethods] = {};

// The same values as above, in the same order; the state of other files that tests see
// (capture start, exception set-up, the collector's queue) too.
void agentResetForTests() {
  propVerbose = 2;
  logStream = stdout;

  cfgIsJVM14 = false;
  vmOwnPackages = kJvm14OwnPackages;
  ignoredExceptionList = kJvm14IgnoredExceptionMethods;
  cfgCaptureExceptions = 0;

  propHost = nullptr;
  propPort = nullptr;
  propCachePath = nullptr;
  propClientName = nullptr;

  cfgHostId = 0;
  cfgHostBits = 8;
  cfgWorkingSet = "undefined";
  cfgSpecialCaseWorkingSet = "undefined";
  cfgStructDbId = "undefined";
  cfgSkipCoreClasses = 0;
  classCachePrefix = "bad";
  workingSet = nullptr;
  specialCaseWorkingSet = nullptr;

  gSocket = nullptr;
  AGENT_STARTED = 0;
  CAPTURE_STARTED = 0;
  TracedMethods_setTraced = nullptr;
  ExceptionGeneratedReceiver_exceptionGenerated = nullptr;
  tmpTracedMethods.clear();
  for (auto& method : ignoredExceptionMethods) method = nullptr;

  captureStartPending = false;
  javaSideReady = false;
  javaSideMissing = false;
  exceptionSetupState = 0;
  exceptionEventsLost = 0;
  tracedCodeResetForTests();
  cachePackForget();
  collectorReset();
}
