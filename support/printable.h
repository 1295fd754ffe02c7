// Names that come from class files or the VM, made safe to print inside one log line.
#pragma once

#include <string>

// The text with every control byte (below 0x20, and 0x7f) written as \xNN and each backslash
// doubled, so that no name can end a line or pass for another; other bytes stay as they are.
// A null text gives "(null)".
std::string printable(const char* text);
