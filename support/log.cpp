#include "support/log.h"

#include <cstring>

std::FILE* logStream = stdout;

void chooseLogStream(const char* setting) {
  logStream = setting != nullptr && std::strcmp(setting, "stderr") == 0 ? stderr : stdout;
}
