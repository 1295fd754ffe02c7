// For every class file among the class-name walk's fuzz seeds that the VM accepts, and for
// every class of the runtime image's java.base, the walk's name is the VM's.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/classname.h"
#include "tests/fixtures/child_process.h"
#include "tests/hardening/java_probes.h"

namespace {

using namespace realvm;

// Failure comes back as text instead of stopping the test. The text holds a space, so it can't
// equal a name the tests read with >>, and the comparison fails and shows it.
std::string walk(const std::string& bytes) {
  char name[2048];
  if (!getClassName(reinterpret_cast<const unsigned char*>(bytes.data()), long(bytes.size()), name,
                    sizeof name)) {
    return "(no name)";
  }
  return name;
}

// The arguments follow the main class, so they reach the Java program: a mode word, then a
// directory.
fixtures::ChildResult seedNames(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {jdk17().java(), "-cp", ZEV_HARDENING_CLASSES, "hardening.SeedNames"};
  argv.insert(argv.end(), args.begin(), args.end());
  return fixtures::runProgram(argv, {}, 120000);
}

TEST(SeedNames, TheWalkNamesEverySeedTheVmAcceptsAsTheVmDoes) {
  const fs::path seeds = fs::path(ZEV_SOURCE_DIR) / "tests" / "fuzz" / "seeds" / "classname";
  const fixtures::ChildResult child = seedNames({"define", seeds.string()});
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  int accepted = 0, rejected = 0;
  for (const std::string& line : lines(child.out)) {
    std::istringstream in(line);
    std::string verdict, file, vmName;
    in >> verdict >> file >> vmName;
    // A rejected seed has no VM name to compare with, so it is only counted.
    if (verdict == "REJECTED") {
      ++rejected;
      continue;
    }
    // Any other first word ends the test, so stray output can't pass as a verdict.
    ASSERT_EQ(verdict, "ACCEPTED") << line;
    ++accepted;
    EXPECT_EQ(walk(readFile(seeds / file)), vmName) << file;
  }
  // Without this floor, empty output would pass with nothing compared.
  EXPECT_GE(accepted, 8) << child.out;  // the javac seeds; module-info is no class to define
  std::cout << "[ info ] seeds: " << accepted << " accepted, " << rejected << " rejected\n";
}

TEST(SeedNames, TheWalkNamesEveryClassOfTheImageAsTheImageDoes) {
  TempDir out;
  const fixtures::ChildResult child = seedNames({"image", out.path()});
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  std::istringstream names(readFile(out / "names"));
  int checked = 0;
  // Index and name are read in pairs: index 12 means the bytes in 12.class. Reading stops at the
  // first incomplete pair, so the count below catches a short list.
  for (std::string index, name; names >> index >> name;) {
    EXPECT_EQ(walk(readFile(out / (index + ".class"))), name) << index;
    ++checked;
  }
  EXPECT_GT(checked, 3000) << "java.base holds several thousand classes";
  std::cout << "[ info ] image classes checked: " << checked << "\n";
}

}  // namespace
