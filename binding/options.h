// The agent's option string: five comma-separated fields, cut in place.
#pragma once

enum { kOptionFields = 5 };

// Splits copy in place (commas become terminators) and points fields[0..4] into it;
// fields not found stay null. Returns the number of fields found.
int splitOptions(char* copy, char* fields[kOptionFields]);
