// The class-name walk of the class-load hook over real JDK classes: two well-known ones, and
// every class of java.base's java/ packages in turn (the mean is the "typical class" figure).
// The classes come out of the JDK's runtime image (jimage extract) when the benchmark starts;
// ZEV_JDK names the JDK (default: JDK 17).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/classname.h"

namespace {

struct ClassFile {
  std::string name;   // internal form, from the file's path
  std::string bytes;
};

std::vector<ClassFile> classes;
std::string loadError;

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

void loadJdkClasses() {
  namespace fs = std::filesystem;
  const char* env = std::getenv("ZEV_JDK");
  std::string jdk = env && *env ? env : "/usr/lib/jvm/java-17-openjdk-amd64";
  char tmpl[] = "/tmp/zev-bench-classname.XXXXXX";
  if (!mkdtemp(tmpl)) {
    loadError = "cannot create a temporary directory";
    return;
  }
  fs::path dir = tmpl;
  std::string cmd = shellQuote(jdk + "/bin/jimage") +
                    " extract --include 'regex:/java.base/java/.*' --dir " +
                    shellQuote(dir.string()) + " " + shellQuote(jdk + "/lib/modules");
  if (std::system(cmd.c_str()) != 0) {
    loadError = "jimage extract failed: " + cmd;
  } else {
    fs::path base = dir / "java.base";
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".class") continue;
      std::string rel = fs::relative(entry.path(), base).replace_extension().generic_string();
      if (rel == "module-info") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      classes.push_back({rel, std::string(std::istreambuf_iterator<char>(in), {})});
    }
    if (classes.empty()) loadError = "no classes extracted from " + jdk;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

bool walk(const ClassFile& c, char* buffer, size_t size) {
  return getClassName(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                      static_cast<long>(c.bytes.size()), buffer, size);
}

void BM_ClassNameWalk(benchmark::State& state, const ClassFile* c) {
  char buffer[2048];
  if (!walk(*c, buffer, sizeof buffer) || c->name != buffer) {
    state.SkipWithError("the walk does not give the class's name");
    return;
  }
  for (auto _ : state) {
    bool ok = walk(*c, buffer, sizeof buffer);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  // The same counters on every benchmark here: the CSV report wants one set of columns.
  state.counters["classes"] = 1;
  state.counters["class_bytes"] = static_cast<double>(c->bytes.size());
}

// One class per iteration, cycling through all of them: the mean cost of a class.
void BM_ClassNameWalkEveryClass(benchmark::State& state) {
  char buffer[2048];
  double total = 0;
  for (const ClassFile& c : classes) {
    if (!walk(c, buffer, sizeof buffer) || c.name != buffer) {
      state.SkipWithError(("the walk does not give the name of " + c.name).c_str());
      return;
    }
    total += static_cast<double>(c.bytes.size());
  }
  size_t i = 0;
  for (auto _ : state) {
    bool ok = walk(classes[i], buffer, sizeof buffer);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
    if (++i == classes.size()) i = 0;
  }
  state.counters["classes"] = static_cast<double>(classes.size());
  state.counters["class_bytes"] = total / static_cast<double>(classes.size());  // the mean
}

void BM_NoClasses(benchmark::State& state) {
  state.SkipWithError(loadError.c_str());
  for (auto _ : state) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  loadJdkClasses();
  if (classes.empty()) {
    benchmark::RegisterBenchmark("BM_ClassNameWalk", BM_NoClasses);
  } else {
    for (const char* name : {"java/lang/String", "java/util/ArrayList", "java/lang/Runnable"}) {
      for (const ClassFile& c : classes) {
        if (c.name == name) {
          benchmark::RegisterBenchmark(("BM_ClassNameWalk/" + c.name).c_str(), BM_ClassNameWalk,
                                       &c);
        }
      }
    }
    benchmark::RegisterBenchmark("BM_ClassNameWalkEveryClass/java.base", BM_ClassNameWalkEveryClass);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
