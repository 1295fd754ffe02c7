// The configuration exchange and the instrumentation replies fed from arbitrary bytes. The
// bytes are what a collector sends on a real loopback connection, then it closes its side.
// Byte 0 chooses the road: even, the bytes start with the host id and the configuration
// commands; odd, the agent is configured to instrument everything and the bytes after it are
// the replies. Then four classes go through the hook. The fatal exits are caught: each must be
// one well-formed line. No allocation asked of the VM may exceed 1 MiB beyond what the reply
// could hold (the VM's allocator here refuses more, as a VM out of memory would).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>


#include "core/collectorstream.h"
#include "core/internal.h"
#include "tests/fuzz/fuzz_common.h"

jlong agentimplGetObjectId(JNIEnv*, jobject) { return 0; }

namespace {

constexpr size_t kMaxInput = 64 * 1024;  // fits the loopback buffers: the writer never blocks
constexpr unsigned kAllocatorLimit = 1 << 20;

int listenFd = -1;
std::string port;
std::vector<void*> allocations;

void* allocate(unsigned int size) {
  if (size > kAllocatorLimit) return nullptr;
  void* p = std::malloc(size == 0 ? 1 : size);
  allocations.push_back(p);
  return p;
}

void freeText(const char*& text) {
  if (std::strcmp(text, "undefined") != 0) std::free(const_cast<char*>(text));
  text = "undefined";
}

// Frees what the run allocated (the agent would keep it for life), then starts a fresh agent.
void resetAgent() {
  freeText(cfgWorkingSet);
  freeText(cfgSpecialCaseWorkingSet);
  freeText(cfgStructDbId);
  if (std::strcmp(classCachePrefix, "bad") != 0) delete[] classCachePrefix;
  fuzz::releaseSet(workingSet);
  fuzz::releaseSet(specialCaseWorkingSet);
  for (void* p : allocations) std::free(p);
  allocations.clear();
  agentResetForTests();
  propVerbose = 0;
}

void listenOnce() {
  if (listenFd >= 0) return;
  listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd, 16) != 0 ||
      ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  port = std::to_string(ntohs(address.sin_port));
  fatalHook = fuzz::throwFatal;
  resetAgent();
}

std::string classBytes(const char* name) {
  std::string bytes = "\xCA\xFE\xBA\xBE";
  bytes += name;
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  listenOnce();
  bool preset = (data[0] & 1) != 0;

  std::iostream* stream = openCollectorStream("127.0.0.1", port.c_str());
  int peer = ::accept(listenFd, nullptr, nullptr);
  if (!*stream || peer < 0) std::abort();
  size_t at = 1;
  while (at < size) {
    ssize_t sent = ::send(peer, data + at, size - at, MSG_NOSIGNAL);
    if (sent <= 0) std::abort();
    at += static_cast<size_t>(sent);
  }
  ::shutdown(peer, SHUT_WR);

  gSocket = stream;
  try {
    if (preset) {
      cfgWorkingSet = strdup("[+**]");
      cfgSpecialCaseWorkingSet = strdup("[-app/Skip]");
      workingSet = parseWorkingSet(cfgWorkingSet);
      specialCaseWorkingSet = parseWorkingSet(cfgSpecialCaseWorkingSet);
    } else {
      cfgHostId = readInt(gSocket);
      if (gSocket->fail()) throw fuzz::Fatal{"FATAL ERROR, ABORTING: handshake\n"};
      agentConfigure();
    }
    const char* names[] = {"app/First", "java/lang/Second", "app/Third", "app/Fourth"};
    for (const char* name : names) {
      std::string own = classBytes(name);
      auto* ownBytes = reinterpret_cast<unsigned char*>(&own[0]);
      jint newLength = static_cast<jint>(own.size());
      unsigned char* newBytes = ownBytes;
      agentClassFileLoadHook(nullptr, name, newLength, ownBytes, &newLength, &newBytes, allocate);
      // Either the class's own bytes or a whole buffer of the allocator.
      if (newBytes == ownBytes) {
        if (newLength != static_cast<jint>(own.size())) std::abort();
      } else {
        if (allocations.empty() || newBytes != allocations.back()) std::abort();
        if (newLength <= 0 || static_cast<size_t>(newLength) > size) std::abort();
      }
    }
  } catch (const fuzz::Fatal& fatal) {
    if (!fuzz::wellFormedFatal(fatal.line)) std::abort();
  }
  ::close(peer);
  delete stream;
  resetAgent();
  return 0;
}
