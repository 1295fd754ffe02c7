#include "workingset/workingset.h"

#include <cstring>
#include <string>

#include "support/utils.h"

bool SingleClassSet::accept(const char* name) {
  return std::strcmp(className, name) == 0;
}

bool AbstractPackageSet::accept(const char* className) {
  // Both kinds need the class's package, a prefix of its name, to begin with the set's
  // package: most steps fail that on the first byte, before the name is scanned.
  if (packageName[0] != '\0' && className[0] != packageName[0]) return false;
  // The package is everything before the last '/', or empty when there is none.
  const char* lastSlash = std::strrchr(className, '/');
  size_t length = lastSlash ? static_cast<size_t>(lastSlash - className) : 0;
  return acceptPackage(packageName, className, length);
}

bool SinglePackageSet::acceptPackage(const char* setPackage, const char* classPackage,
                                     size_t classPackageLength) {
  // strncmp stops at the set's terminator, which differs from every byte of the package part.
  return std::strncmp(setPackage, classPackage, classPackageLength) == 0 &&
         setPackage[classPackageLength] == '\0';
}

bool RecursivePackageSet::acceptPackage(const char* setPackage, const char* classPackage,
                                        size_t classPackageLength) {
  size_t setLength = std::strlen(setPackage);
  // A set package longer than the class's package never matches: skip the compare.
  if (setLength > classPackageLength) return false;
  if (!startsWith(classPackage, setPackage)) return false;
  return setLength == classPackageLength || classPackage[setLength] == '/';
}

bool CompoundClassSet::accept(const char* className) {
  if (operations.empty()) return false;
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    if ((*it)->set->accept(className)) return (*it)->include;
  }
  return !operations.front()->include;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '$' || c == '/';
}

void CompoundClassSet::parse(char* text, int& pos) {
  while (text[pos] != '\0') {
    char c = text[pos++];
    switch (c) {
      case ' ':
        break;
      case '+':
        operations.push_back(new SetOperation(true, parseSet(text, pos)));
        break;
      case '-':
        operations.push_back(new SetOperation(false, parseSet(text, pos)));
        break;
      case ']':
        return;
      default:
        throw "Cannot parse: invalid token";
    }
  }
}

AbstractClassSet* CompoundClassSet::parseSet(char* text, int& pos) {
  char name[kMaxPatternName + 1];
  size_t length = 0;
  int stars = 0;
  while (text[pos] != '\0') {
    char c = text[pos++];
    if (c == ' ' || c == ']') break;
    if (stars == 0) {
      if (isNameChar(c)) {
        if (length == kMaxPatternName) throw "Cannot parse: name too long";
        name[length++] = c;
      } else if (c == '*') {
        stars = 1;
      } else {
        throw "Cannot parse";
      }
    } else if (c == '*') {
      ++stars;
    } else {
      throw "Cannot parse";
    }
  }
  if (stars >= 3) throw "Cannot parse: too many stars";
  if (length > 0 && name[length - 1] == '/') --length;
  char* stored = new char[length + 1];
  std::memcpy(stored, name, length);
  stored[length] = '\0';
  switch (stars) {
    case 0:
      return new SingleClassSet(stored);
    case 1:
      return new SinglePackageSet(stored);
    default:
      return new RecursivePackageSet(stored);
  }
}

CompoundClassSet* parseWorkingSet(const char* text) {
  // Dots become slashes in a copy: the setting keeps the text as the collector sent it.
  std::string copy(text);
  for (char& c : copy) {
    if (c == '.') c = '/';
  }
  if (text[0] != '[') throw "Cannot parse: should start by '['";
  CompoundClassSet* set = new CompoundClassSet();
  int pos = 1;
  set->parse(copy.data(), pos);
  return set;
}
