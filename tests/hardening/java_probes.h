// Shared pieces of the fault tests that run java processes with the JVMTI agent loaded: the
// command line, and the generated probe classes. The JDKs and output readers are the harness's.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fixtures/realvm.h"
#include "tests/fixtures/scripted_collector.h"

namespace realvm {

namespace fs = std::filesystem;

constexpr int32_t kHostId = 7;

inline std::string agentOption(int port, const std::string& cacheDir) {
  return std::string("-agentpath:") + ZEV_AGENT_LIB + "=0,127.0.0.1," + std::to_string(port) +
         "," + cacheDir + ",hardening";
}

// The java command up to the main class: agent, the Java side on the boot path, our classes.
inline std::vector<std::string> javaWithAgent(const std::string& java, int port,
                                              const std::string& cacheDir = "") {
  return {java, agentOption(port, cacheDir),
          std::string("-Xbootclasspath/a:") + ZEV_TEST_CLASSES, "-Dzev.test.echo=true", "-cp",
          ZEV_HARDENING_CLASSES};
}

// Generated classes: the template hardening/Gen_00_0000 renamed at equal length, as
// hardening.Generated does on the Java side.
constexpr const char* kTemplate = "Gen_00_0000";

inline std::string generatedName(int group, int c) {
  char simple[32];
  std::snprintf(simple, sizeof simple, "Gen_%02d_%04d", group, c);
  return std::string("hardening/") + simple;
}

inline std::string generatedBytes(const std::string& name) {
  static const std::string templ =
      readFile(fs::path(ZEV_HARDENING_CLASSES) / "hardening" / "Gen_00_0000.class");
  const std::string simple = name.substr(name.find('/') + 1);
  std::string out = templ;
  for (size_t at = out.find(kTemplate); at != std::string::npos;
       at = out.find(kTemplate, at + simple.size())) {
    out.replace(at, simple.size(), simple);
  }
  return out;
}

// The two ids a generated class's instrumented version carries: distinct for every class.
inline std::vector<int32_t> generatedIds(const std::string& name) {
  const int group = std::stoi(name.substr(14, 2));
  const int c = std::stoi(name.substr(17, 4));
  const int32_t first = 1 + (group * 10000 + c) * 2;
  return {first, first + 1};
}

inline bool isGenerated(const std::string& name) { return name.rfind("hardening/Gen_", 0) == 0; }

// Instruments a generated class (ORIGINAL becomes REPLACED, its two ids); keeps anything else.
inline fixtures::Peer::Reply instrumentGenerated(const fixtures::Peer::Request& request) {
  if (!isGenerated(request.name)) return fixtures::sameBytes(request);
  fixtures::Peer::Reply reply = fixtures::sameBytes(request, generatedIds(request.name));
  const size_t at = reply.bytes.find("ORIGINAL");
  if (at == std::string::npos) throw std::runtime_error("no ORIGINAL in " + request.name);
  reply.bytes.replace(at, 8, "REPLACED");
  return reply;
}

}  // namespace realvm
