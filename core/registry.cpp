// Traced-method ids go to the Java side through setTraced once the agent has started, and
// wait in tmpTracedMethods until then. The flag and the buffer change together under
// tmpTracedMethodsMutex, so a batch either lands in the buffer before agentStart takes it or
// is reported directly: none is lost or reported twice. Java runs outside that lock.
#include <cstdio>
#include <mutex>
#include <string>

#include "core/internal.h"
#include "support/log.h"
#include "support/jniutils.h"

namespace {
std::mutex tmpTracedMethodsMutex;
}  // namespace

void registerTracedMethod(JNIEnv* env, int32_t id) {
  TracedMethods_setTraced->invoke(env, static_cast<jint>(id));
  // Nothing may stay pending into the next id's call, or into the VM's class load.
  if (env->ExceptionCheck()) {
    std::string callback = "java/zev/TracedMethods.setTraced(" + std::to_string(id) + ")";
    clearCallbackException(env, callback.c_str());
  }
  if (propVerbose > 2) std::fprintf(logStream, "Registered traced method: %d\n", id);
}

void registerTracedMethods(JNIEnv* env, std::vector<int32_t> ids) {
  auto count = static_cast<int32_t>(ids.size());
  if (AGENT_STARTED.load() == 0) {
    std::lock_guard<std::mutex> lock(tmpTracedMethodsMutex);
    if (AGENT_STARTED.load() == 0) {
      if (propVerbose > 0 && count > 0)
        std::fprintf(logStream, "Buffering %d traced methods, will register later\n", count);
      tmpTracedMethods.insert(tmpTracedMethods.end(), ids.begin(), ids.end());
      return;
    }
  }
  if (propVerbose > 0 && count > 0) std::fprintf(logStream, "Registering %d traced methods\n",
                                                 count);
  for (int32_t id : ids) registerTracedMethod(env, id);
}

void markAgentStarted() {
  std::lock_guard<std::mutex> lock(tmpTracedMethodsMutex);
  AGENT_STARTED.store(1);
}

void registerTmpTracedMethods(JNIEnv* env) {
  std::vector<int32_t> buffered;
  {
    std::lock_guard<std::mutex> lock(tmpTracedMethodsMutex);
    buffered.swap(tmpTracedMethods);
  }
  if (propVerbose > 0)
    std::fprintf(logStream, "Registering %d buffered traced methods\n",
                 static_cast<int>(buffered.size()));
  for (int32_t id : buffered) registerTracedMethod(env, id);
}
