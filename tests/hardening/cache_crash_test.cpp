// The cache when a JVM storing entries dies by SIGKILL: other JVMs reading and writing the
// same cache at that moment see a miss or a whole entry, and what a killed store leaves behind
// (temporary files included) does not disturb later runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/md5.h"
#include "tests/hardening/java_probes.h"

extern char** environ;

namespace {

using fixtures::Peer;
using namespace realvm;

constexpr int kRuns = 6;
constexpr int kThreads = 4;
constexpr int kPerThread = 150;
constexpr int kPerLoader = 10;
constexpr int kReaders = 2;
constexpr int kWatchdogMs = 120000;

// A java process with its output in files; started only when release() is called, so that
// its pid is known before it runs.
class Java {
 public:
  Java(const std::vector<std::string>& argv, const fs::path& outFile, const fs::path& errFile)
      : out_(outFile), err_(errFile) {
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(gate[1]);
      // Released by a byte: later children hold copies of this gate's other end too.
      char byte;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      const int o = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    ::close(gate[0]);
    gate_ = gate[1];
  }
  ~Java() {
    if (gate_ >= 0) ::close(gate_);  // a child never released sees the end of its gate
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  void release() {
    const char byte = 1;
    while (::write(gate_, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(gate_);
    gate_ = -1;
  }
  // Waits for the end (killing it at the watchdog); false when the watchdog fired.
  bool wait() {
    if (gate_ >= 0) release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchdogMs);
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling an exit, not a sync
    }
    reaped_ = true;
    return true;
  }
  bool killedBy(int sig) const { return WIFSIGNALED(status_) && WTERMSIG(status_) == sig; }
  int exitStatus() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }
  std::string report() const {
    return "status " + std::to_string(status_) + "\n--- stderr\n" + err().substr(0, 8000);
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  int gate_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

Peer::Config config() {
  Peer::Config c;
  c.workingSet = "[+hardening/**]";
  return c;
}

std::vector<std::string> storm(int firstGroup, int threads, int perThread, bool reverse = false) {
  return {"hardening.Storm",           std::to_string(threads),    std::to_string(perThread),
          std::to_string(kPerLoader), std::to_string(firstGroup), reverse ? "reverse" : "forward"};
}

// A reader's outcome: every class defined with its instrumented bytes, each id once.
void expectWholeRun(const Java& java, int firstGroup, int threads, int perThread) {
  EXPECT_EQ(java.exitStatus(), 0) << java.report();
  const std::string err = java.err();
  EXPECT_FALSE(contains(err, "FATAL")) << err;
  EXPECT_FALSE(contains(err, "ERROR")) << err;
  std::map<std::string, int> outCount;
  for (const std::string& line : lines(java.out())) ++outCount[line];
  const int total = threads * perThread;
  EXPECT_EQ(outCount["storm defined=" + std::to_string(total) + " values={REPLACED=" +
                     std::to_string(total) + "} failures=0"],
            1)
      << java.report();
  for (int g = firstGroup; g < firstGroup + threads; ++g) {
    for (int c = 0; c < perThread; ++c) {
      for (int32_t id : generatedIds(generatedName(g, c))) {
        EXPECT_EQ(outCount["[java] setTraced " + std::to_string(id)], 1)
            << generatedName(g, c) << ": id " << id;
      }
    }
  }
}

std::vector<fs::path> filesUnder(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> found;
  if (!fs::exists(dir)) return found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string p = e.path().string();
    if (e.is_regular_file() && p.size() >= suffix.size() &&
        p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(e.path());
    }
  }
  return found;
}

std::string md5Text(const std::string& bytes) {
  unsigned char signature[16];
  md5_buffer(bytes.data(), static_cast<unsigned>(bytes.size()), signature);
  char text[33];
  md5_sig_to_string(signature, text, sizeof text);
  return text;
}

class CacheCrash : public testing::Test {
 protected:
  void SetUp() override {
    cache_ = tmp_ / "cache";
  }
  std::vector<std::string> command(int port, std::vector<std::string> program) {
    std::vector<std::string> argv = javaWithAgent(jdk17().java(), port, cache_.string());
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
  }
  fs::path file(const std::string& name) { return tmp_ / name; }

  TempDir tmp_;
  fs::path cache_;
};

TEST_F(CacheCrash, ReadersSeeAMissOrAWholeEntryWhileAWriterIsKilled) {
  std::mt19937 random(std::random_device{}());
  const int classes = kThreads * kPerThread;
  int kills = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int firstGroup = 10 * run;
    // The writer dies right after the reply to one of its instrumentation requests, while
    // it stores that entry or soon after. Readers start once it runs and take the classes in
    // the opposite order, so the writer is the first to miss on the first quarter of them.
    const int killAt = std::uniform_int_distribution<int>(1, classes / 4)(random);
    const int spinMicros = std::uniform_int_distribution<int>(0, 400)(random);
    SCOPED_TRACE("writer killed after reply " + std::to_string(killAt) + " and " +
                 std::to_string(spinMicros) + " us");
    std::atomic<pid_t> writerPid{0};
    std::atomic<bool> killed{false};
    std::vector<std::unique_ptr<Java>> readers;
    std::mutex readersMutex;
    std::condition_variable writerRuns;
    bool firstRequest = false;
    fixtures::ScriptedCollector writerSide([&](Peer& peer) {
      peer.handshake(kHostId);
      peer.configure(config());
      int generated = 0;
      for (;;) {
        const Peer::Request r = peer.readRequest();
        if (!firstRequest) {
          std::lock_guard<std::mutex> lock(readersMutex);
          firstRequest = true;
          writerRuns.notify_all();
        }
        if (r.command != 50) continue;
        peer.reply(instrumentGenerated(r));
        if (isGenerated(r.name) && ++generated == killAt) {
          const auto until =
              std::chrono::steady_clock::now() + std::chrono::microseconds(spinMicros);
          while (std::chrono::steady_clock::now() < until) {
          }
          ::kill(writerPid.load(), SIGKILL);
          killed = true;
          return;
        }
      }
    });
    fixtures::ScriptedCollector readerSide([](Peer& peer) {
      peer.handshake(kHostId);
      peer.configure(config());
      peer.serve(instrumentGenerated);
    });
    const std::string tag = std::to_string(run);
    Java writer(command(writerSide.port(), storm(firstGroup, kThreads, kPerThread)),
                file("writer" + tag + ".out"), file("writer" + tag + ".err"));
    writerPid = writer.pid();
    for (int i = 0; i < kReaders; ++i) {
      const std::string name = "reader" + tag + "-" + std::to_string(i);
      readers.push_back(std::make_unique<Java>(
          command(readerSide.port(), storm(firstGroup, kThreads, kPerThread, true)),
          file(name + ".out"), file(name + ".err")));
    }
    writer.release();
    {
      std::unique_lock<std::mutex> lock(readersMutex);
      writerRuns.wait_for(lock, std::chrono::milliseconds(kWatchdogMs),
                          [&] { return firstRequest; });
    }
    for (auto& reader : readers) reader->release();
    ASSERT_TRUE(writer.wait()) << "the writer's watchdog fired";
    if (killed) {
      EXPECT_TRUE(writer.killedBy(SIGKILL)) << writer.report();
      ++kills;
    } else {
      // The readers stored its classes first: it ran to the end on their entries.
      expectWholeRun(writer, firstGroup, kThreads, kPerThread);
    }
    for (auto& reader : readers) {
      ASSERT_TRUE(reader->wait()) << "a reader's watchdog fired";
      expectWholeRun(*reader, firstGroup, kThreads, kPerThread);
    }
  }
  EXPECT_GT(kills, 0) << "no writer was killed while storing";

  // A later run over every class of every run: the classes with an entry come from the cache,
  // only the others reach the collector, and all are whole.
  std::set<std::string> cached;
  for (const fs::path& p : filesUnder(cache_, ".class")) {
    const std::string stem = p.filename().string();
    cached.insert("hardening/" + stem.substr(0, stem.find('.')));
  }
  std::vector<Peer::Request> asked;
  {
    fixtures::ScriptedCollector collector([&](Peer& peer) {
      peer.handshake(kHostId);
      peer.configure(config());
      asked = peer.serve(instrumentGenerated);
    });
    // One thread per group of every run: thread t defines group t, the groups between runs
    // are classes no run defined.
    Java later(command(collector.port(), storm(0, 10 * (kRuns - 1) + kThreads, kPerThread)),
               file("later.out"), file("later.err"));
    ASSERT_TRUE(later.wait()) << "the later run's watchdog fired";
    expectWholeRun(later, 0, 10 * (kRuns - 1) + kThreads, kPerThread);
    EXPECT_TRUE(collector.waitFinished(1, 60000));
  }
  size_t hits = 0, misses = 0;
  std::set<std::string> askedNames;
  for (const Peer::Request& r : asked) {
    if (isGenerated(r.name)) askedNames.insert(r.name);
  }
  for (int g = 0; g < 10 * (kRuns - 1) + kThreads; ++g) {
    for (int c = 0; c < kPerThread; ++c) {
      const std::string name = generatedName(g, c);
      const bool hit = cached.count(name) > 0;
      EXPECT_NE(hit, askedNames.count(name) > 0) << name << (hit ? " had an entry" : " had none");
      (hit ? hits : misses)++;
    }
  }
  EXPECT_GT(hits, 0u);
  std::cout << "[ info ] " << kills << " of " << kRuns << " writers killed; later run: " << hits << " hits, " << misses
            << " misses; " << filesUnder(cache_, ".tmp").size() << " temporary files left\n";
}

// A killed store leaves its temporary files, named after its pid; a later process that is
// given the same pid stores the same entries as if they were not there.
TEST_F(CacheCrash, TemporaryFilesOfADeadProcessWithTheSamePidDoNotBreakAStore) {
  constexpr int kGroup = 90, kClasses = 20;
  // The configuration prefix of this cache: learnt from a first run of one class.
  {
    fixtures::ScriptedCollector collector([](Peer& peer) {
      peer.handshake(kHostId);
      peer.configure(config());
      peer.serve(instrumentGenerated);
    });
    Java first(command(collector.port(), storm(kGroup + 1, 1, 1)), file("first.out"),
               file("first.err"));
    ASSERT_TRUE(first.wait());
    ASSERT_EQ(first.exitStatus(), 0) << first.report();
  }
  std::vector<fs::path> prefixes;
  for (const auto& e : fs::directory_iterator(cache_))
    if (e.is_directory()) prefixes.push_back(e.path());  // the pack lies beside it
  ASSERT_EQ(prefixes.size(), 1u);

  std::vector<Peer::Request> asked;
  fixtures::ScriptedCollector collector([&](Peer& peer) {
    peer.handshake(kHostId);
    peer.configure(config());
    asked = peer.serve(instrumentGenerated);
  });
  Java java(command(collector.port(), storm(kGroup, 1, kClasses)), file("reuse.out"),
            file("reuse.err"));
  // What a killed process of this pid would have left for each file of every entry.
  size_t planted = 0;
  for (int c = 0; c < kClasses; ++c) {
    const std::string name = generatedName(kGroup, c);
    const fs::path base = prefixes[0] / (name + "." + md5Text(generatedBytes(name)));
    fs::create_directories(base.parent_path());
    for (const char* kind : {".class", ".tm"}) {
      for (int k = 1; k <= 4 * kClasses + 20; ++k) {
        std::ofstream(base.string() + kind + "." + std::to_string(java.pid()) + "." +
                      std::to_string(k) + ".tmp")
            << "partial";
        ++planted;
      }
    }
  }
  java.release();
  ASSERT_TRUE(java.wait()) << "the watchdog fired";
  expectWholeRun(java, kGroup, 1, kClasses);
  EXPECT_TRUE(collector.waitFinished(1, 60000));
  for (int c = 0; c < kClasses; ++c) {
    const std::string name = generatedName(kGroup, c);
    const fs::path base = prefixes[0] / (name + "." + md5Text(generatedBytes(name)));
    EXPECT_TRUE(fs::exists(base.string() + ".class")) << name << " was not stored";
    EXPECT_TRUE(fs::exists(base.string() + ".tm")) << name << " was not stored";
  }
  EXPECT_GT(planted, 0u);
}

}  // namespace
