// The Java-facing parts of the core inside a real JDK 17 VM, with the Java test classes:
// method handles, the traced-method registry, agent start, capture start, exception
// reporting and the configuration natives.
#include <jvmti.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/jniutils.h"
#include "tests/fixtures/barrier.h"
#include "tests/core/core_fixture.h"
#include "tests/fixtures/jvm.h"
#include "workingset/workingset.h"

namespace coretest {
namespace {

using fixtures::jvmEnv;
using fixtures::takeJavaLog;
using Log = std::vector<std::string>;

// The parent test passes this argument to the child process and main compares against the same
// constant, so both sides change together.
constexpr const char* kReceiverThrowsMode = "--receiver-throws";

using fixtures::Barrier;

// Every test starts from the state of a freshly loaded agent (ctest runs each test in a
// process of its own; this keeps a whole-binary run honest too).
class InJvm : public ::testing::Test {
 protected:
  JNIEnv* env = nullptr;
  // A test may call this again to start over, as the verbosity loop in AgentStart does. The Java
  // log is emptied last, so that nothing written before this point is counted as the test's own.
  void SetUp() override {
    env = jvmEnv();
    agentResetForTests();
    propVerbose = 0;
    fixtures::setJavaProperty(env, "zev.test.receiverThrows", nullptr);
    takeJavaLog(env);
  }
  // Returns what the process writes to stdout while body runs, from every thread. GoogleTest
  // allows one stdout capture at a time, so calls must not be nested. A fatal assertion inside
  // body leaves only the lambda, and the test goes on after it.
  static std::string captured(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
  }
};

// Counts the JNI class and static-method lookups of every thread while it lives, through the
// VM's JNI function table.
class JniLookupCounter {
 public:
  // Takes a copy of the VM's table, replaces two entries and installs the result. real_ has to be
  // filled and the counts zeroed before SetJNIFunctionTable, because other threads can enter the
  // counting functions as soon as they are installed. The VM copies the table it is given, so
  // counting may be a local.
  explicit JniLookupCounter(JNIEnv* env) {
    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) != JNI_OK ||
        vm->GetEnv(reinterpret_cast<void**>(&jvmti_), JVMTI_VERSION_1_2) != JNI_OK ||
        jvmti_->GetJNIFunctionTable(&real_) != JVMTI_ERROR_NONE)
      throw std::runtime_error("no JNI function table");
    JNINativeInterface_ counting = *real_;
    counting.FindClass = [](JNIEnv* e, const char* name) {
      ++classes_;
      return real_->FindClass(e, name);
    };
    counting.GetStaticMethodID = [](JNIEnv* e, jclass c, const char* name, const char* sig) {
      ++methods_;
      return real_->GetStaticMethodID(e, c, name, sig);
    };
    classes_ = 0;
    methods_ = 0;
    if (jvmti_->SetJNIFunctionTable(&counting) != JVMTI_ERROR_NONE)
      throw std::runtime_error("cannot set the JNI function table");
  }
  // The original entries go back in before the copy is freed and real_ cleared. No thread may
  // still be inside a counting function by then, as it would call through real_; tests join their
  // threads before the counter goes out of scope.
  ~JniLookupCounter() {
    jvmti_->SetJNIFunctionTable(real_);
    jvmti_->Deallocate(reinterpret_cast<unsigned char*>(real_));
    real_ = nullptr;
  }
  int classes() const { return classes_; }
  int methods() const { return methods_; }

 private:
  jvmtiEnv* jvmti_ = nullptr;
  // The table holds plain function pointers, to which only lambdas without captures convert, so
  // what they use must be static. It follows that only one counter may live at a time.
  static inline jniNativeInterface* real_ = nullptr;
  static inline std::atomic<int> classes_{0};
  static inline std::atomic<int> methods_{0};
};

using StaticMethodHandle = InJvm;

// Each handle looks its class and method up when it is made and never again, and keeps the
// class for every thread.
TEST_F(StaticMethodHandle, ResolvesOnceAndPassesItsArguments) {
  // Verbosity 1 must print nothing for a lookup, while the second capture shows that 2 prints one
  // line. Two handles make two class and two method lookups, and the counts must still be 2 after
  // four invocations on two threads.
  std::string out = captured([&] {
    propVerbose = 1;
    JniLookupCounter lookups(env);
    StaticVoidMethod start(env, "java/zev/AgentReady", "start", "()V");
    StaticVoidMethod traced(env, "java/zev/TracedMethods", "setTraced", "(I)V");
    EXPECT_TRUE(start.resolved());
    EXPECT_TRUE(traced.resolved());
    EXPECT_EQ(lookups.classes(), 2);
    EXPECT_EQ(lookups.methods(), 2);
    // A local reference is valid only in the thread that made it and only until its native frame
    // ends. A global one is what lets the other thread below use the same handle.
    EXPECT_EQ(env->GetObjectRefType(start.clazz), JNIGlobalRefType);
    start.invoke(env);
    traced.invoke(env, static_cast<jint>(-42));
    // A JNIEnv belongs to one thread, so the new thread asks for its own instead of using the
    // captured env. Joining before the next invoke fixes the order of the expected log.
    std::thread other([&] { traced.invoke(fixtures::jvmEnv(), static_cast<jint>(7)); });
    other.join();
    start.invoke(env);
    EXPECT_EQ(lookups.classes(), 2);
    EXPECT_EQ(lookups.methods(), 2);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(takeJavaLog(env), (Log{"start", "setTraced -42", "setTraced 7", "start"}));
  out = captured([&] {
    propVerbose = 2;
    StaticVoidMethod start(env, "java/zev/AgentReady", "start", "()V");
  });
  EXPECT_EQ(out, "Loading (jni) java/zev/AgentReady\n");
}

TEST_F(StaticMethodHandle, AFailedLookupIsReportedClearedAndInvokesNothing) {
  std::string out = captured([&] {
    propVerbose = 2;
    // Two handles give two class lookups but only one method lookup: without a class there is
    // nothing to search for a method, so the first handle stops after FindClass.
    JniLookupCounter lookups(env);
    StaticVoidMethod missing(env, "no/such/Class", "start", "()V");
    EXPECT_EQ(missing.clazz, nullptr);
    EXPECT_EQ(missing.methodId, nullptr);
    // A failed FindClass leaves a Java exception pending, and few JNI functions may be called
    // while one is. The handle has to clear it before it returns to its caller.
    EXPECT_FALSE(env->ExceptionCheck());
    missing.invoke(env);
    StaticVoidMethod wrong(env, "java/zev/AgentReady", "start", "(I)V");
    EXPECT_NE(wrong.clazz, nullptr);  // the class stays resolved
    EXPECT_EQ(wrong.methodId, nullptr);
    EXPECT_FALSE(env->ExceptionCheck());
    wrong.invoke(env, 1);
    // A failed lookup is not tried again at each call.
    EXPECT_EQ(lookups.classes(), 2);
    EXPECT_EQ(lookups.methods(), 1);
  });
  EXPECT_EQ(out,
            "Loading (jni) no/such/Class\n"
            "Could not load no/such/Class!\n"
            "Loading (jni) java/zev/AgentReady\n"
            "Could not find method start (I)V!\n");
  EXPECT_EQ(takeJavaLog(env), Log{});
}

using AgentStart = InJvm;

// Each level lists the output of three phases: registering before the start, the start itself, and
// registering after it. The batches {1, 2} and {3} are announced separately as 2 and 1, then
// drained together as 3. The Java calls are the same at each verbosity; only the text differs.
TEST_F(AgentStart, ReportsBufferedIdsAfterNativeAgentLoadedAndThenReportsDirectly) {
  struct Level {
    int verbose;
    std::string before, start, after;
  };
  const Level levels[] = {
      {0, "", "[ZEV] Initializing...\n", ""},
      {1, "Buffering 2 traced methods, will register later\nBuffering 1 traced methods, will register later\n",
       "[ZEV] Initializing...\nAgent start - done\nRegistering 3 buffered traced methods\n",
       "Registering 1 traced methods\n"},
      {3, "Buffering 2 traced methods, will register later\nBuffering 1 traced methods, will register later\n",
       "[ZEV] Initializing...\nLoading (jni) java/zev/TracedMethods\nLoading (jni) java/zev/AgentReady\n"
       "Loading (jni) java/zev/AgentReady\nAgent start - done\nRegistering 3 buffered traced methods\n"
       "Registered traced method: 1\nRegistered traced method: 2\nRegistered traced method: 3\n",
       "Registering 1 traced methods\nRegistered traced method: 4\n"},
  };
  for (const auto& level : levels) {
    // The previous pass left the agent started, and ids registered then would go straight to Java
    // instead of into the buffer.
    SetUp();
    propVerbose = level.verbose;
    std::string before = captured([&] {
      registerTracedMethods(env, {1, 2});
      registerTracedMethods(env, {});  // an empty batch says nothing
      registerTracedMethods(env, {3});
    });
    // Nothing may reach Java before the start; the ids wait in tmpTracedMethods.
    EXPECT_EQ(takeJavaLog(env), Log{});
    std::string start = captured([&] { agentStart(env); });
    EXPECT_TRUE(tmpTracedMethods.empty());
    // nativeAgentLoaded comes before the first id, and the ids keep the order in which they were
    // registered, across batches.
    EXPECT_EQ(takeJavaLog(env), (Log{"nativeAgentLoaded", "setTraced 1", "setTraced 2", "setTraced 3"}));
    std::string after = captured([&] { registerTracedMethods(env, {4}); });
    EXPECT_EQ(takeJavaLog(env), Log{"setTraced 4"});
    EXPECT_EQ(before, level.before) << "verbosity " << level.verbose;
    EXPECT_EQ(start, level.start) << "verbosity " << level.verbose;
    EXPECT_EQ(after, level.after) << "verbosity " << level.verbose;
  }
}

// Unlike an empty batch given to registerTracedMethods, which prints nothing, the start announces
// its buffer even with 0 ids in it.
TEST_F(AgentStart, AnEmptyBufferIsCountedToo) {
  propVerbose = 1;
  std::string out = captured([&] { agentStart(env); });
  EXPECT_EQ(out, "[ZEV] Initializing...\nAgent start - done\nRegistering 0 buffered traced methods\n");
}

// No collector stream: out-of-scope classes are only reported, which keeps these runs local.
void scopeNothing() {
  workingSet = parseWorkingSet("[+app/**]");
  specialCaseWorkingSet = parseWorkingSet("[]");
}

// The first two loads turn capture on while Java cannot be called yet, so the start call is held
// back until agentStart. The log is read after a third load, so a repeated start would show up as
// an extra entry.
TEST_F(AgentStart, CaptureStartedBeforeTheJavaSideRunsStartRightAfterNativeAgentLoaded) {
  scopeNothing();
  captured([&] {
    loadClass("lib/First", "bytes", env);
    loadClass("lib/Second", "bytes", env);
  });
  EXPECT_EQ(takeJavaLog(env), Log{});
  captured([&] { agentStart(env); });
  captured([&] { loadClass("lib/Third", "bytes", env); });
  EXPECT_EQ(takeJavaLog(env), (Log{"nativeAgentLoaded", "start"}));
}

// java/lang/Thing is reported but does not start capture: the "Starting capture" line and the Java
// call come with lib/First. lib/Second then adds only its own report.
TEST_F(AgentStart, CaptureStartedAfterTheStartCallsStartAtOnce) {
  scopeNothing();
  captured([&] { agentStart(env); });
  EXPECT_EQ(takeJavaLog(env), Log{"nativeAgentLoaded"});
  std::string out = captured([&] {
    loadClass("java/lang/Thing", "bytes", env);
    loadClass("lib/First", "bytes", env);
    loadClass("lib/Second", "bytes", env);
  });
  EXPECT_EQ(takeJavaLog(env), Log{"start"});
  EXPECT_EQ(out,
            "[ZEV] Unable to register java/lang/Thing\n"
            "[ZEV] Starting capture (lib/First).\n"
            "[ZEV] Unable to register lib/First\n"
            "[ZEV] Unable to register lib/Second\n");
}

// A Throwable the VM really threw: Integer.parseInt("x").
jthrowable thrownException(JNIEnv* env) {
  jclass integer = env->FindClass("java/lang/Integer");
  jmethodID parse = env->GetStaticMethodID(integer, "parseInt", "(Ljava/lang/String;)I");
  env->CallStaticIntMethod(integer, parse, env->NewStringUTF("x"));
  // The local reference stays valid after ExceptionClear. The clearing is needed because callers
  // go on to make JNI calls with the returned object.
  jthrowable thrown = env->ExceptionOccurred();
  env->ExceptionClear();
  return thrown;
}

// parseInt stands for a method that is not on the ignored list. A method ID, unlike a JNIEnv, may
// be used from any thread while its class stays loaded.
jmethodID someMethod(JNIEnv* env) {
  jclass integer = env->FindClass("java/lang/Integer");
  return env->GetStaticMethodID(integer, "parseInt", "(Ljava/lang/String;)I");
}

using Exceptions = InJvm;

// Goes through the combinations of the two flags: neither, started only, capture only, then both.
// Only the last is wanted. The flags are set directly, so agentStart and its Java calls play no
// part here.
TEST_F(Exceptions, NothingIsWantedUntilCaptureIsOnAndTheAgentHasStarted) {
  jmethodID method = someMethod(env);
  EXPECT_FALSE(agentShouldProcessException(env, method));  // capture off, not started
  AGENT_STARTED = 1;
  EXPECT_FALSE(agentShouldProcessException(env, method));  // capture off
  AGENT_STARTED = 0;
  cfgCaptureExceptions = 1;
  EXPECT_FALSE(agentShouldProcessException(env, method));  // not started
  // A refused call must not begin the set-up either: the state is still 0 and there is no
  // receiver. The first wanted call runs it and leaves the state at 2.
  EXPECT_EQ(exceptionSetupState.load(), 0);
  EXPECT_EQ(ExceptionGeneratedReceiver_exceptionGenerated.load(), nullptr);
  AGENT_STARTED = 1;
  std::string out = captured([&] {
    propVerbose = 2;
    EXPECT_TRUE(agentShouldProcessException(env, method));
  });
  EXPECT_EQ(exceptionSetupState.load(), 2);
  EXPECT_FALSE(env->ExceptionCheck());
  // Comparing the position with 0 requires the output to begin with the receiver followed by the
  // first ignored class. The two checks below accept their lines anywhere.
  EXPECT_EQ(out.find("Loading (jni) java/zev/ExceptionGeneratedReceiver\n"
                     "Loading (jni-ignore) java/lang/ClassLoader\n"),
            0u)
      << out;
  EXPECT_NE(out.find("Loading (jni-ignore) java/net/URLClassLoader$1\n"), std::string::npos);
  EXPECT_NE(out.find("Loading (jni-ignore) java/net/URLClassLoader\n"), std::string::npos);
}

TEST_F(Exceptions, MethodsOfTheIgnoredListAreNotReported) {
  cfgCaptureExceptions = 1;
  AGENT_STARTED = 1;
  // This first call runs the set-up that fills ignoredExceptionMethods; the lookup of findClass
  // below is then compared with what it stored.
  captured([&] { EXPECT_TRUE(agentShouldProcessException(env, someMethod(env))); });
  jclass loader = env->FindClass("java/net/URLClassLoader");
  jmethodID findClass = env->GetMethodID(loader, "findClass", "(Ljava/lang/String;)Ljava/lang/Class;");
  ASSERT_NE(findClass, nullptr);
  EXPECT_FALSE(agentShouldProcessException(env, findClass));
  EXPECT_EQ(ignoredExceptionMethods[2], findClass);
}

TEST_F(Exceptions, ForwardsTheEventToTheReceiver) {
  cfgCaptureExceptions = 1;
  AGENT_STARTED = 1;
  // The set-up has to run before agentException, as the receiver is null until then.
  captured([&] { ASSERT_TRUE(agentShouldProcessException(env, someMethod(env))); });
  jthrowable thrown = thrownException(env);
  ASSERT_NE(thrown, nullptr);
  char name[] = "run", signature[] = "()V", classSignature[] = "Lapp/X;";
  for (int verbose : {0, 1}) {
    propVerbose = verbose;
    std::string out = captured(
        [&] { agentException(env, name, signature, nullptr, classSignature, thrown, 12); });
    EXPECT_EQ(out, verbose ? "Exception generated: run, ()V, Lapp/X;, 12\n" : "");
    // The last word is the class of the thrown object, which shows that the Throwable itself
    // arrived: parseInt("x") throws NumberFormatException. Verbosity changes only the printed
    // line, not the call.
    EXPECT_EQ(takeJavaLog(env), Log{"exceptionGenerated run ()V Lapp/X; 12 java.lang.NumberFormatException"});
  }
}

TEST_F(Exceptions, SetUpRacedByManyThreadsRunsOnce) {
  cfgCaptureExceptions = 1;
  AGENT_STARTED = 1;
  constexpr int kThreads = 8;
  Barrier barrier(kThreads);
  // Each thread writes its own element without a lock. That works for int, but vector<bool> packs
  // its elements into shared words and the writes would race.
  std::vector<int> wanted(kThreads, 0);
  std::string out = captured([&] {
    propVerbose = 2;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        JNIEnv* mine = jvmEnv();
        // Looked up before the barrier, so that the threads are released straight into the call
        // under test and collide in it as much as possible.
        jmethodID method = someMethod(mine);
        barrier.wait();
        wanted[t] = agentShouldProcessException(mine, method) ? 1 : 0;
      });
    for (auto& t : threads) t.join();
  });
  size_t setups = 0;
  // The set-up prints this line once per run, so counting its occurrences counts the set-ups.
  // Searching on from at + 1 steps past the match just found.
  for (size_t at = out.find("Loading (jni) java/zev/ExceptionGeneratedReceiver"); at != std::string::npos;
       at = out.find("Loading (jni) java/zev/ExceptionGeneratedReceiver", at + 1))
    ++setups;
  EXPECT_EQ(setups, 1u) << out;
  EXPECT_GE(std::count(wanted.begin(), wanted.end(), 1), 1);  // the one that set up, at least
  // With the threads joined the set-up is complete, so a call that no longer competes must be
  // wanted.
  EXPECT_TRUE(agentShouldProcessException(env, someMethod(env)));
}

// The VM's FatalError ends the process (with status 1: the test VM makes no core dump). The
// scenario runs in a fresh run of this binary (see main), as a JVM cannot follow a fork.
TEST(ExceptionsFatal, AReceiverThatThrowsEndsTheVm) {
  // /proc/self/exe names the running binary whatever directory the test was started from.
  auto r = fixtures::runProgram({"/proc/self/exe", kReceiverThrowsMode});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("Exception in thread \"main\" java.lang.RuntimeException: receiver throws"),
            std::string::npos)
      << describe(r);
  EXPECT_NE(r.out.find("FATAL ERROR in native method: "
                       "Exception detected while processing exeception event. Exiting."),
            std::string::npos)
      << describe(r);
  // The child prints this word only if agentException returns, which FatalError must prevent.
  EXPECT_EQ(r.out.find("survived"), std::string::npos);
}

using ConfigNatives = InJvm;

// Binds the function by pointer, so the VM need not find it by its exported name. In those names
// "_1" is JNI's spelling of an underscore, hence __1AgConfig for the class _AgConfig. The
// assertions return from this helper only, not from the calling test.
void registerNative(JNIEnv* env, const char* className, const char* name, const char* signature,
                    void* fn) {
  jclass c = env->FindClass(className);
  ASSERT_NE(c, nullptr) << className;
  JNINativeMethod m{const_cast<char*>(name), const_cast<char*>(signature), fn};
  ASSERT_EQ(env->RegisterNatives(c, &m, 1), 0) << className << "." << name;
}

// s must be a non-null java.lang.String. The text is copied before the characters are released,
// since the pointer is invalid afterwards.
std::string javaText(JNIEnv* env, jobject s) {
  const char* chars = env->GetStringUTFChars(static_cast<jstring>(s), nullptr);
  std::string out(chars);
  env->ReleaseStringUTFChars(static_cast<jstring>(s), chars);
  return out;
}

TEST_F(ConfigNatives, ServeTheSettingsToTheJavaSide) {
  registerNative(env, "java/zev/_AgConfig", "getHostId", "()I",
                 reinterpret_cast<void*>(Java_java_zev__1AgConfig_getHostId));
  registerNative(env, "java/zev/_AgConfig", "getCollectorHost", "()Ljava/lang/String;",
                 reinterpret_cast<void*>(Java_java_zev__1AgConfig_getCollectorHost));
  registerNative(env, "java/zev/_AgConfig", "getCollectorPort", "()Ljava/lang/String;",
                 reinterpret_cast<void*>(Java_java_zev__1AgConfig_getCollectorPort));
  registerNative(env, "java/zev/_AgConfig", "getClientName", "()Ljava/lang/String;",
                 reinterpret_cast<void*>(Java_java_zev__1AgConfig_getClientName));
  registerNative(env, "java/zev/ObjectIdentity", "get15", "(Ljava/lang/Object;)J",
                 reinterpret_cast<void*>(Java_java_zev_ObjectIdentity_get15));
  registerNative(env, "java/zevX/ObjectIdentity", "get15", "(Ljava/lang/Object;)J",
                 reinterpret_cast<void*>(Java_java_zevX_ObjectIdentity_get15));
  registerNative(env, "java/zevX/_AgConfig", "getHostId", "()I",
                 reinterpret_cast<void*>(Java_java_zevX__1AgConfig_getHostId));

  // Set after the natives are registered, so the values must be read when Java calls, not when the
  // functions are bound.
  propHost = "collector.example";
  propPort = "4711";
  propClientName = "";
  cfgHostId = 42;
  jclass config = env->FindClass("java/zev/_AgConfig");
  jclass configX = env->FindClass("java/zevX/_AgConfig");
  auto text = [&](const char* method) {
    return env->CallStaticObjectMethod(config, env->GetStaticMethodID(config, method, "()Ljava/lang/String;"));
  };
  EXPECT_EQ(env->CallStaticIntMethod(config, env->GetStaticMethodID(config, "getHostId", "()I")), 42);
  EXPECT_EQ(env->CallStaticIntMethod(configX, env->GetStaticMethodID(configX, "getHostId", "()I")), 42);
  EXPECT_EQ(javaText(env, text("getCollectorHost")), "collector.example");
  EXPECT_EQ(javaText(env, text("getCollectorPort")), "4711");
  EXPECT_EQ(javaText(env, text("getClientName")), "");
  EXPECT_FALSE(env->IsSameObject(text("getCollectorHost"), text("getCollectorHost")));  // new each time

  jclass identity = env->FindClass("java/zev/ObjectIdentity");
  jclass identityX = env->FindClass("java/zevX/ObjectIdentity");
  jmethodID get15 = env->GetStaticMethodID(identity, "get15", "(Ljava/lang/Object;)J");
  jmethodID get15X = env->GetStaticMethodID(identityX, "get15", "(Ljava/lang/Object;)J");
  jobject object = env->NewStringUTF("any object");
  // 0x123456789 needs 33 bits, so an id cut to 32 bits on its way to Java would be noticed. A null
  // object is passed on like any other and gets the same answer.
  for (jlong id : {jlong{0}, jlong{0x123456789}}) {
    gTestObjectId = id;
    EXPECT_EQ(env->CallStaticLongMethod(identity, get15, object), id);
    EXPECT_EQ(env->CallStaticLongMethod(identity, get15, nullptr), id);
    EXPECT_EQ(env->CallStaticLongMethod(identityX, get15X, object), id);
  }
  // The answer is global to the test binary, so it is put back for the tests that follow.
  gTestObjectId = 0;
  EXPECT_FALSE(env->ExceptionCheck());
}

// Sixteen Java threads define classes while the agent starts: each exchange whole, capture
// started once after nativeAgentLoaded, every traced id of every load reported exactly once.
TEST_F(InJvm, HooksRacingTheStartReportEveryIdOnce) {
  constexpr int kThreads = 16, kRounds = 15;
  TempDir dirDir("zev-core");
  std::string dir = dirDir.path();
  Peer::Config config;
  config.workingSet = "[+app/**]";
  // The name is part of the bytes, so each class has contents of its own and cannot share a cache
  // entry with another name.
  auto klass = [](const std::string& name) { return "\xCA\xFE\xBA\xBE" + name + std::string(200, '.'); };
  std::map<std::string, int32_t> idOf;
  // Each class gets an even offset k * 2 and the id after it. Thread 3, round 4 gives 308 and 309.
  // The largest offset is 29, below the step of 100 between threads, so no id occurs twice.
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kRounds; ++k) idOf["app/I" + std::to_string(t) + "_" + std::to_string(k)] = t * 100 + k * 2;
  // The policy holds its own copy of idOf, so serving requests shares no map with the test. The
  // app/Z classes are in the working set but not in the map; they get a default reply and must add
  // no ids.
  ScriptedCollector collector(serving(config, [idOf](const Peer::Request& r) {
    auto id = idOf.find(r.name);
    if (id == idOf.end()) return Peer::Reply{};
    return fixtures::sameBytes(r, {id->second, id->second + 1});
  }));
  // The cache directory is what lets the second load of each app/I class be a hit.
  connectAgent(collector, "0", dir.c_str());

  // One more than the loading threads, because the main thread waits too and calls agentStart only
  // once all are ready. Ids of early loads then go into the buffer and those of later ones
  // directly to Java, with the switch happening under load.
  Barrier barrier(kThreads + 1);
  std::vector<std::thread> threads;
  std::string out = captured([&] {
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        JNIEnv* mine = jvmEnv();
        barrier.wait();
        for (int k = 0; k < kRounds; ++k) {
          std::string suffix = std::to_string(t) + "_" + std::to_string(k);
          loadClass(("other/R" + suffix).c_str(), klass("other/R" + suffix), mine);
          std::string ins = "app/I" + suffix;
          loadClass(ins.c_str(), klass(ins), mine);  // miss
          loadClass(ins.c_str(), klass(ins), mine);  // hit
          loadClass(("app/Z" + suffix).c_str(), klass("app/Z" + suffix), mine);
        }
      });
    barrier.wait();
    agentStart(env);
    for (auto& t : threads) t.join();
  });
  Log log = takeJavaLog(env);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "nativeAgentLoaded");
  EXPECT_EQ(std::count(log.begin(), log.end(), "start"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "nativeAgentLoaded"), 1);
  std::map<std::string, int> reported;
  for (const auto& line : log)
    if (line.rfind("setTraced ", 0) == 0) reported[line]++;
  std::map<std::string, int> expected;
  // Each app/I class is loaded twice, as a miss and as a hit, and both report its two ids. That
  // makes 240 classes, 480 ids and 960 lines.
  for (const auto& e : idOf)
    for (int32_t id : {e.second, e.second + 1}) expected["setTraced " + std::to_string(id)] = 2;
  // Comparing whole maps catches a lost id, a repeated one and one that no class has.
  EXPECT_EQ(reported, expected);
  // An id put into the buffer after the start had drained it would be stranded here.
  EXPECT_TRUE(tmpTracedMethods.empty());
}

}  // namespace

// Runs in a process of its own without GoogleTest, so it sets by hand the state the fixture's
// tests use. The property must be set before agentException calls the receiver.
void receiverThatThrows() {
  JNIEnv* env = jvmEnv();
  cfgCaptureExceptions = 1;
  AGENT_STARTED = 1;
  fixtures::setJavaProperty(env, "zev.test.receiverThrows", "true");
  // Status 3 keeps a set-up that did not work apart from the status 1 the parent expects of
  // FatalError.
  if (!agentShouldProcessException(env, someMethod(env))) std::exit(3);
  char name[] = "run", signature[] = "()V", classSignature[] = "Lapp/X;";
  agentException(env, name, signature, nullptr, classSignature, thrownException(env), 3);
  std::printf("survived\n");
}

}  // namespace coretest

int main(int argc, char** argv) {
  // Checked before GoogleTest starts, so the child runs the scenario and no tests. If the scenario
  // returns, the status is 0 and the parent's check for 1 fails.
  if (argc == 2 && std::string(argv[1]) == coretest::kReceiverThrowsMode) {
    coretest::receiverThatThrows();
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
