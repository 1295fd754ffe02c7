// Working sets: class filters built from expressions such as [+app/** -app/test/* +lib/Log].
#pragma once

#include <cstddef>
#include <vector>

// The sets are built once at start-up and then only read, from any thread, without a lock.
// Nothing here is ever released: the objects live as long as the process.
class AbstractClassSet {
 public:
  virtual bool accept(const char* className) = 0;
};

class SingleClassSet : public AbstractClassSet {
 public:
  explicit SingleClassSet(char* className) : className(className) {}
  bool accept(const char* name) override;
  char* className;
};

class AbstractPackageSet : public AbstractClassSet {
 public:
  explicit AbstractPackageSet(char* packageName) : packageName(packageName) {}
  bool accept(const char* className) override;
  // classPackage is the first classPackageLength bytes of a class name, not terminated there:
  // the package is compared in place, so a name of any length costs no copy.
  virtual bool acceptPackage(const char* setPackage, const char* classPackage,
                             size_t classPackageLength) = 0;
  char* packageName;
};

class SinglePackageSet : public AbstractPackageSet {
 public:
  explicit SinglePackageSet(char* packageName) : AbstractPackageSet(packageName) {}
  bool acceptPackage(const char* setPackage, const char* classPackage,
                     size_t classPackageLength) override;
};

class RecursivePackageSet : public AbstractPackageSet {
 public:
  explicit RecursivePackageSet(char* packageName) : AbstractPackageSet(packageName) {}
  bool acceptPackage(const char* setPackage, const char* classPackage,
                     size_t classPackageLength) override;
};

class SetOperation {
 public:
  SetOperation(bool include, AbstractClassSet* set) : include(include), set(set) {}
  bool include;
  AbstractClassSet* set;
};

class CompoundClassSet {
 public:
  // The latest step whose set names the class decides; a class no step names gets the
  // opposite of the first step's sign; no steps at all rejects everything.
  bool accept(const char* className);
  void parse(char* text, int& pos);
  AbstractClassSet* parseSet(char* text, int& pos);
  std::vector<SetOperation*> operations;
};

bool isNameChar(char c);

// The longest pattern name the parser takes, in bytes.
constexpr size_t kMaxPatternName = 4095;

// Throws the message text (const char*) on a malformed expression; the text is not modified.
CompoundClassSet* parseWorkingSet(const char* text);
