/*
 * Connects the agent to a scripted collector on the loopback address and plays the VM's part in a
 * class load. A script from configured() or serving() handles the collector's side, handshake and
 * configuration first; connectAgent() points the agent at its port, and loadClass() then passes
 * one class through the hook and reports the result. The other helpers build cache paths from MD5
 * digests and read, write and list files, so that tests can plant cache entries and check them.
 */
#include "tests/core/core_fixture.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

// Outside the namespace on purpose of linkage: callers of this global function get the id a test
// has put into gTestObjectId.
jlong agentimplGetObjectId(JNIEnv*, jobject) { return coretest::gTestObjectId; }

namespace coretest {

jlong gTestObjectId = 0;

ScriptedCollector::Script configured(const Peer::Config& config, std::function<void(Peer&)> then,
                                     int32_t hostId) {
  // Everything is captured by value, so the script does not depend on the caller's locals.
  return [config, then, hostId](Peer& peer) {
    peer.handshake(hostId);
    peer.configure(config);
    if (then) then(peer);
  };
}

ScriptedCollector::Script serving(const Peer::Config& config,
                                  std::function<Peer::Reply(const Peer::Request&)> policy) {
  return configured(config, [policy](Peer& peer) { peer.serve(policy); });
}

void connectAgent(const ScriptedCollector& collector, const char* verbose, const char* cachePath,
                  const char* clientName) {
  // Static, so the text behind c_str() outlives this call; the next call overwrites it.
  static std::string port;
  port = collector.portText();
  agentInit(verbose, "127.0.0.1", port.c_str(), cachePath, clientName);
}

void* vmAllocate(unsigned int size) { return std::malloc(size); }

Loaded loadClass(const char* name, const std::string& bytes, JNIEnv* env) {
  auto* own = reinterpret_cast<const unsigned char*>(bytes.data());
  jint newLength = static_cast<jint>(bytes.size());
  auto* newBytes = const_cast<unsigned char*>(own);
  agentClassFileLoadHook(env, name, static_cast<jint>(bytes.size()), own, &newLength, &newBytes,
                         vmAllocate);
  Loaded l;
  // Compares pointers, so equal bytes in a new buffer count as replaced.
  l.replaced = newBytes != own;
  l.bytes.assign(reinterpret_cast<char*>(newBytes), static_cast<size_t>(newLength));
  // Pairs with the malloc in vmAllocate(), after the bytes were copied out.
  if (l.replaced) std::free(newBytes);
  return l;
}

std::string md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
  boost::system::error_code ec;
  // Does not follow links, so a dangling one counts as existing; an error counts as absent.
  return boost::filesystem::exists(boost::filesystem::symlink_status(path, ec));
}

// Paths come back sorted and relative, so dir must have no trailing slash. A directory that cannot
// be opened gives an empty list.
std::vector<std::string> listFiles(const std::string& dir) {
  std::vector<std::string> out;
  boost::system::error_code ec;
  for (boost::filesystem::recursive_directory_iterator it(dir, ec), end; it != end;
       it.increment(ec)) {
    if (ec) break;
    if (boost::filesystem::is_regular_file(it->symlink_status()))
      out.push_back(it->path().string().substr(dir.size() + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string describe(const fixtures::ChildResult& r) {
  return "status " + std::to_string(r.status) + " signal " + std::to_string(r.signal) +
         (r.timedOut ? " (timed out)" : "") + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

std::string prefixOf(const std::string& workingSet) { return md5Hex(workingSet + "/db1"); }

// Gives the path without its extension; callers add .class or .tm.
std::string entryOf(const std::string& dir, const std::string& workingSet, const std::string& stem,
                    const std::string& bytes) {
  return dir + "/" + prefixOf(workingSet) + "/" + stem + "." + md5Hex(bytes);
}

Peer::Config workingSetOf(const std::string& ws) {
  Peer::Config c;
  c.workingSet = ws;
  return c;
}

}  // namespace coretest
