// Shared pieces of the fault tests that run java processes with the JVMTI agent loaded.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fixtures/scripted_collector.h"
#include "tests/fixtures/temp_dir.h"

namespace realvm {

namespace fs = std::filesystem;

constexpr int32_t kHostId = 7;

inline std::string java17() { return std::string(ZEV_JDK17_HOME) + "/bin/java"; }
inline std::string java25() { return std::string(ZEV_JDK25_HOME) + "/bin/java"; }

// The VMs the parameterised tests run on: JDK 17, and Temurin 25 when the build found it.
inline std::vector<std::string> vmNames() {
  std::vector<std::string> names = {"jdk17"};
  if (ZEV_HAVE_JDK25) names.push_back("jdk25");
  return names;
}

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

using fixtures::TempDir;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline long lineCount(const std::vector<std::string>& all, const std::string& line) {
  return long(std::count(all.begin(), all.end(), line));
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
