// Start-up and shut-down of the agent core: settings, collector connection and handshake,
// configuration, start once the VM is initialised (with the capture-start hand-off), and the
// final command.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cachewriter.h"
#include "core/collectorstream.h"
#include "core/internal.h"
#include "support/log.h"
#include "support/jniutils.h"
#include "support/md5.h"
#include "support/printable.h"
#include "support/utils.h"
#include "support/wire.h"
#include "workingset/workingset.h"

namespace {

// The verbosity field as a decimal number: leading blanks and a sign, then the digits up to
// the first other character; no digits give 0.
int32_t parseVerbosity(const char* text) {
  long value = std::strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

const char* yesNo(int value) { return value != 0 ? "Yes" : "No"; }

// The port field names a port from 1 to 65535 in decimal digits, or a service the resolver looks
// up by name. The resolver would take a larger number and connect somewhere else: 70000 wraps
// round to 4464.
void checkPort(const char* port) {
  const char* text = port != nullptr ? port : "";
  const char first = *text;
  if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) return;
  long value = 0;
  bool digits = first != '\0';
  for (const char* p = text; digits && *p != '\0'; ++p) {
    digits = *p >= '0' && *p <= '9';
    if (digits && value <= 65535) value = value * 10 + (*p - '0');
  }
  if (digits && value >= 1 && value <= 65535) return;
  std::string line = "Collector port must be a number from 1 to 65535: '" + printable(text) + "'\n";
  fatal_error(line.c_str());
}

// A collector that stalls at start-up is named as such: it closed nothing.
[[noreturn]] void startupFailed(const char* phase) {
  std::string line;
  if (streamEnd(gSocket) == StreamEnd::timedOut)
    line = "Collector sent nothing for " + std::to_string(collectorTimeoutMs / 1000) +
           " s during " + phase + ".\n";
  else
    line = std::string("Collector closed the connection during ") + phase + ".\n";
  fatal_error(line.c_str());
}

[[noreturn]] void closedDuringConfiguration() { startupFailed("configuration"); }

// A configuration text, logged as "<what>: <text>" above verbosity `shownAbove`; the agent keeps
// it for the life of the process.
const char* readConfigText(const char* what, int shownAbove = 0) {
  char* text = readUTF(gSocket);
  if (gSocket->fail()) closedDuringConfiguration();
  if (text == nullptr) fatal_error("Cannot allocate a configuration text.\n");
  if (propVerbose > shownAbove) std::fprintf(logStream, "%s: %s\n", what, text);
  return text;
}

int readConfigByte() {
  int value = readByte(gSocket);
  if (value < 0 || gSocket->fail()) closedDuringConfiguration();
  return value;
}

// A yes-or-no setting: any byte but 0 is yes.
int readConfigFlag(const char* what) {
  int value = readConfigByte();
  if (propVerbose > 0) std::fprintf(logStream, "%s: %s\n", what, yesNo(value));
  return value;
}

CompoundClassSet* parseOrDie(const char* text) {
  try {
    return parseWorkingSet(text);
  } catch (const char* message) {
    std::string line = std::string("Cannot parse working set '") + text + "': " + message + "\n";
    fatal_error(line.c_str());
  }
}

void endOfConfiguration() {
  if (cfgHostBits <= 0) {
    cfgHostId = 0;
  } else {
    // Counts of 32 and more wrap around: 32 admits only host id 0, 33 admits 0 and 1.
    uint32_t mask = (uint32_t{1} << (cfgHostBits % 32)) - 1;
    if ((static_cast<uint32_t>(cfgHostId) & mask) != static_cast<uint32_t>(cfgHostId))
      fatal_error("Host id overflow.\n");
  }

  std::string joined = std::string(cfgWorkingSet) + "/" + cfgStructDbId;
  if (propVerbose > 0) std::fprintf(logStream, "Computing class cache prefix from: %s\n",
                                    joined.c_str());
  unsigned char digest[16];
  md5_buffer(joined.data(), static_cast<unsigned int>(joined.size()), digest);
  char* prefix = new char[33];
  md5_sig_to_string(digest, prefix, 33);
  classCachePrefix = prefix;
  if (propVerbose > 0) std::fprintf(logStream, "Class cache prefix: %s\n", classCachePrefix);
  cachePackForget();

  workingSet = parseOrDie(cfgWorkingSet);
  specialCaseWorkingSet = parseOrDie(cfgSpecialCaseWorkingSet);
  if (propVerbose > 0) std::fprintf(logStream, "Config done.\n");
}

}  // namespace

void agentInit(const char* verbose, const char* host, const char* port, const char* cachePath,
               const char* clientName) {
  std::fprintf(logStream, "Loading ZEV agent - v4.0\n");
  std::fflush(logStream);
  if (verbose != nullptr) {
    propVerbose = parseVerbosity(verbose);
    std::fprintf(logStream, "Property: agent-verbose=%d\n", propVerbose);
  } else {
    propVerbose = 0;
    std::fprintf(logStream, "agent-verbose property not specified, going silent.\n");
  }
  propHost = host;
  if (propVerbose > 0) std::fprintf(logStream, "Property: collector-host=%s\n", propHost);
  propCachePath = cachePath;
  if (propCachePath != nullptr && propVerbose > 0)
    std::fprintf(logStream, "Property: agent-cache-path=%s\n", propCachePath);
  if (clientName != nullptr) {
    propClientName = clientName;
    if (propVerbose > 0) std::fprintf(logStream, "Property: client-name=%s\n", propClientName);
  } else {
    propClientName = "no-name";
  }
  propPort = port;
  if (propVerbose > 0) std::fprintf(logStream, "Property: collector-port=%s\n", propPort);
  collectorTimeoutMs = parseCollectorTimeout(std::getenv("ZEV_COLLECTOR_TIMEOUT"));
  agentConnect(propHost, propPort, propClientName);
  agentConfigure();
  std::fflush(logStream);
}

void agentConnect(const char* host, const char* port, const char* clientName) {
  checkPort(port);
  if (propVerbose > 0) std::fprintf(logStream, "Connecting to %s:%s\n", host, port);
  std::fflush(logStream);
  // Writes to a collector that has gone away fail with EPIPE instead of raising SIGPIPE (the
  // stream sends with MSG_NOSIGNAL), so no process-wide signal disposition is touched.
  std::iostream* stream = openCollectorStream(host, port);
  gSocket = stream;
  if (!*stream) fatal_error("Could not connect.\n");

  writeInt(gSocket, wire::kMagic);
  if (propVerbose > 0) std::fprintf(logStream, "Sending client name: %s\n", clientName);
  writeUTF(gSocket, clientName);
  writeByte(gSocket, cfgIsJVM14 ? 1 : 0);
  flush(gSocket);
  cfgHostId = readInt(gSocket);
  if (gSocket->fail()) startupFailed("the handshake");
  if (propVerbose > 0) std::fprintf(logStream, "Assigned host id: %ld\n", static_cast<long>(cfgHostId));
  std::fflush(logStream);
}

void agentConfigure() {
  for (;;) {
    int command = readConfigByte();
    switch (command) {
      case wire::kSkipCoreClasses:
        cfgSkipCoreClasses = readConfigFlag("Skipping core classes");
        break;
      case wire::kCaptureExceptions:
        cfgCaptureExceptions = readConfigFlag("Capture exceptions");
        break;
      case wire::kHostBits:
        cfgHostBits = readConfigByte();
        if (propVerbose > 0) std::fprintf(logStream, "Host bits: %d\n", cfgHostBits);
        break;
      case wire::kWorkingSet:
        cfgWorkingSet = readConfigText("Working set");
        break;
      case wire::kStructDbId:
        cfgStructDbId = readConfigText("Structure database id.");
        break;
      case wire::kSpecialCases:
        cfgSpecialCaseWorkingSet = readConfigText("Special cases working set", 1);
        break;
      case wire::kEndOfConfiguration:
        endOfConfiguration();
        return;
      default:  // unknown commands carry nothing
        break;
    }
  }
}

// The capture-start hand-off: a class that starts capture before agentStart has told the Java
// side it is loaded leaves `start` pending for agentStart.
std::atomic<bool> captureStartPending{false};
std::atomic<bool> javaSideReady{false};
std::atomic<bool> javaSideMissing{false};

namespace {
// The Java side's entry points, resolved by agentStart.
StaticVoidMethod* ZEV_enable = nullptr;
std::atomic<StaticVoidMethod*> ZEV_start{nullptr};
}  // namespace

void invokeStart(JNIEnv* env) {
  ZEV_start.load()->invoke(env);
  // Left pending, it would fail the class load that started capture.
  clearCallbackException(env, "java/zev/AgentReady.start");
}

void startCapture(JNIEnv* env) {
  if (javaSideReady.load()) {
    invokeStart(env);
    return;
  }
  // agentStart has not yet told the Java side it is loaded: leave `start` to it. If it became
  // ready meanwhile, whoever takes the pending flag first makes the call.
  captureStartPending.store(true);
  if (javaSideReady.load() && captureStartPending.exchange(false)) invokeStart(env);
}

void agentStart(JNIEnv* env) {
  std::fprintf(logStream, "[ZEV] Initializing...\n");
  std::fflush(logStream);
  resolveResourceErrors(env);
  TracedMethods_setTraced = new StaticVoidMethod(env, "java/zev/TracedMethods", "setTraced", "(I)V");
  ZEV_enable = new StaticVoidMethod(env, "java/zev/AgentReady", "nativeAgentLoaded", "()V");
  ZEV_start.store(new StaticVoidMethod(env, "java/zev/AgentReady", "start", "()V"));
  // Instrumented code calls the runtime: without it on the boot class path every traced class
  // would fail to link, and the program with it.
  if (!TracedMethods_setTraced->resolved() && !TracedMethods_setTraced->shortOfResources) {
    javaSideMissing.store(true);
    std::fprintf(logStream, "[ZEV] The Java-side runtime (java/zev/) is not on the boot class "
                            "path; classes load unchanged from now on.\n");
  }
  ZEV_enable->invoke(env);
  clearCallbackException(env, "java/zev/AgentReady.nativeAgentLoaded");
  // A class that started capture before now left `start` to be run here, after
  // nativeAgentLoaded, exactly once however the hooks raced.
  javaSideReady.store(true);
  if (captureStartPending.exchange(false)) invokeStart(env);
  if (propVerbose > 0) std::fprintf(logStream, "Agent start - done\n");
  std::fflush(logStream);
  markAgentStarted();
  registerTmpTracedMethods(env);
}

void agentStop() {
  if (gSocket == nullptr) return;
  boost::recursive_mutex::scoped_lock lock(loadMutex);
  if (!collectorFlush()) return;
  writeByte(gSocket, wire::kLastCommand);
  flush(gSocket);
  if (gSocket->fail()) {
    collectorFailed();
    return;
  }
  if (propVerbose > 0) std::fprintf(logStream, "Sent flush\n");
}

void agentExitBegun() { streamExitBegun(); }

void agentVMDeath(JNIEnv* env) {
  agentFlushCollector();
  // After every store of the run: the pack takes the entries this run found in the layout.
  cachePackWrite();
  if (env == nullptr || !javaSideReady.load()) return;
  // A runtime without vmDeath (an older one) simply is not told.
  jclass clazz = env->FindClass("java/zev/AgentReady");
  jmethodID method = clazz == nullptr ? nullptr : env->GetStaticMethodID(clazz, "vmDeath", "()V");
  if (method != nullptr) env->CallStaticVoidMethod(clazz, method);
  env->ExceptionClear();
  if (clazz != nullptr) env->DeleteLocalRef(clazz);
}

void agentFlushCollector() {
  agentExitBegun();
  cacheWriterFinish(kCacheDrainMs);
  if (gSocket == nullptr) return;
  // Longer than the exit's grace: an exchange stuck in a wait gives up first and lets go.
  collectorFlushAtExit(2 * kExitGraceMs);
}
