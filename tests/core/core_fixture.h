// Shared pieces of the agent core's tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/agent.h"
#include "core/internal.h"
#include "tests/fixtures/child_process.h"
#include "tests/fixtures/scripted_collector.h"
#include "tests/fixtures/temp_dir.h"

namespace coretest {

using fixtures::Peer;
using fixtures::ScriptedCollector;
using fixtures::TempDir;

// What agentimplGetObjectId answers in these tests.
extern jlong gTestObjectId;

// A collector script: the handshake (answering hostId), the configuration, then `then`.
ScriptedCollector::Script configured(const Peer::Config& config,
                                     std::function<void(Peer&)> then = {}, int32_t hostId = 1);
// A script that configures and then serves requests with policy until the agent goes away.
ScriptedCollector::Script serving(const Peer::Config& config,
                                  std::function<Peer::Reply(const Peer::Request&)> policy);

// agentInit against the collector on 127.0.0.1.
void connectAgent(const ScriptedCollector& collector, const char* verbose = "0",
                  const char* cachePath = nullptr, const char* clientName = "test");

// One class through the hook with a malloc-backed allocator.
struct Loaded {
  std::string bytes;  // what the VM would define
  bool replaced = false;
};
Loaded loadClass(const char* name, const std::string& bytes, JNIEnv* env = nullptr);
void* vmAllocate(unsigned int size);

std::string md5Hex(const std::string& data);  // computed with OpenSSL
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
// Every regular file under dir, relative to it, sorted.
std::vector<std::string> listFiles(const std::string& dir);
// The text of a child's output, for failure messages.
std::string describe(const fixtures::ChildResult& r);

// The cache's configuration prefix of a working set (structure database "db1"), and the path,
// without its ending, of the entry of a class's bytes under it.
std::string prefixOf(const std::string& workingSet);
std::string entryOf(const std::string& dir, const std::string& workingSet, const std::string& stem,
                    const std::string& bytes);
Peer::Config workingSetOf(const std::string& ws);

}  // namespace coretest
