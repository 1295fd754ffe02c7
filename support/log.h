// Where the agent's console lines go.
#pragma once

#include <cstdint>
#include <cstdio>

// The agent's verbosity: 0 silent, higher shows more. agentInit sets it from the option string;
// until then it is 2.
extern int32_t propVerbose;

// The process's stdout unless the binding has chosen stderr (chooseLogStream).
extern std::FILE* logStream;

// ZEV_LOG=stderr in the environment sends the console lines to stderr, so that a launcher can
// leave the traced program's stdout to the program; anything else keeps stdout.
void chooseLogStream(const char* setting);
