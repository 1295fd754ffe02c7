// Pieces the fuzz targets share: fatal exits turned into exceptions, and the release of parsed
// working sets (the agent keeps its own for life; a fuzz run makes millions).
#pragma once

#include <string>

#include "support/utils.h"
#include "workingset/workingset.h"

namespace fuzz {

struct Fatal {
  std::string line;
};

[[noreturn]] inline void throwFatal(const char* line) { throw Fatal{line}; }

// A fatal line is one line with one of the two prefixes; anything else is a fault.
inline bool wellFormedFatal(const std::string& line) {
  bool prefixed = line.rfind("FATAL ERROR, ABORTING: ", 0) == 0 ||
                  line.rfind("FATAL IO ERROR, ABORTING: ", 0) == 0;
  return prefixed && !line.empty() && line.back() == '\n';
}

// Each object is deleted as its own dynamic type, found by the casts below.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdelete-non-abstract-non-virtual-dtor"
inline void releaseSet(CompoundClassSet* set) {
  if (set == nullptr) return;
  for (SetOperation* op : set->operations) {
    if (auto* single = dynamic_cast<SingleClassSet*>(op->set)) {
      delete[] single->className;
      delete single;
    } else if (auto* flat = dynamic_cast<SinglePackageSet*>(op->set)) {
      delete[] flat->packageName;
      delete flat;
    } else if (auto* deep = dynamic_cast<RecursivePackageSet*>(op->set)) {
      delete[] deep->packageName;
      delete deep;
    }
    delete op;
  }
  delete set;
}
#pragma clang diagnostic pop

}  // namespace fuzz
