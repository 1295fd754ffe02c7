/*
 * Holds the console verbosity and stream; a null setting selects stdout.
 */
#include "support/log.h"

#include <cstring>

int32_t propVerbose = 2;
std::FILE* logStream = stdout;

void chooseLogStream(const char* setting) {
  logStream = setting != nullptr && std::strcmp(setting, "stderr") == 0 ? stderr : stdout;
}
