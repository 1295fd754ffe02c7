// Working sets: class filters built from expressions such as [+app/** -app/test/* +lib/Log].
#pragma once

#include <vector>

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
  virtual bool acceptPackage(const char* setPackage, const char* classPackage) = 0;
  char* packageName;
};

class SinglePackageSet : public AbstractPackageSet {
 public:
  explicit SinglePackageSet(char* packageName) : AbstractPackageSet(packageName) {}
  bool acceptPackage(const char* setPackage, const char* classPackage) override;
};

class RecursivePackageSet : public AbstractPackageSet {
 public:
  explicit RecursivePackageSet(char* packageName) : AbstractPackageSet(packageName) {}
  bool acceptPackage(const char* setPackage, const char* classPackage) override;
};

class SetOperation {
 public:
  SetOperation(bool include, AbstractClassSet* set) : include(include), set(set) {}
  bool include;
  AbstractClassSet* set;
};

class CompoundClassSet {
 public:
  bool accept(const char* className);
  void parse(char* text, int& pos);
  AbstractClassSet* parseSet(char* text, int& pos);
  std::vector<SetOperation*> operations;
};

bool isNameChar(char c);

// Throws the message text (const char*) on a malformed expression.
CompoundClassSet* parseWorkingSet(const char* text);
