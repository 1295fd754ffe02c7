// The agent's option string: five comma-separated fields, cut in place.
#pragma once

enum { kOptionFields = 5 };

// Splits copy in place (commas become terminators) and points fields[0..4] into it;
// fields not found stay null. Returns the number of fields found.
int splitOptions(char* copy, char* fields[kOptionFields]);

// Copies the option string (null is taken as empty) into a block that the settings point into
// for the life of the process, and splits it. False, after one line on standard error, when the
// copy fails or the string does not hold five fields.
bool parseOptions(const char* options, char* fields[kOptionFields]);
