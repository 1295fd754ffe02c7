// Where the agent's console lines go.
#pragma once

#include <cstdio>

// The process's stdout unless the binding has chosen stderr (chooseLogStream).
extern std::FILE* logStream;

// ZEV_LOG=stderr in the environment sends the console lines to stderr, so that a launcher can
// leave the traced program's stdout to the program; anything else keeps stdout.
void chooseLogStream(const char* setting);
