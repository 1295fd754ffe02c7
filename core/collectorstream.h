// The collector stream: one TCP connection presented as a std::iostream, over a socket of our
// own. Every read and write retries a call that a signal interrupted (the program's handlers
// must not look like a lost collector); a read or write that makes no progress for the stream's
// bound fails, and so does a real end of stream or error.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <iostream>

// Why the stream failed.
enum class StreamEnd { none, closed, error, timedOut };

// Resolves host and port (any address family, TCP) and connects to the first address that
// accepts; the stream is in its failed state when none does.
std::iostream* openCollectorStream(const char* host, const char* port);

// The bound on a read or write that makes no progress, in milliseconds; 0 waits for ever.
// Taken from ZEV_COLLECTOR_TIMEOUT (whole seconds) at start-up.
extern int collectorTimeoutMs;
constexpr int kDefaultCollectorTimeoutMs = 60000;
// The bound from the environment's text (null: unset); a text that is not a count of seconds
// gives the default with one line on stderr.
int parseCollectorTimeout(const char* text);

// The VM has begun to exit: from now on a wait that has made no progress for exitGraceMs
// gives up like one that outlived the bound (nobody waits long for a reply at exit).
void streamExitBegun();
constexpr int kExitGraceMs = 1000;

// These work on a stream made by openCollectorStream (false when it is not one).
// Reads exactly n bytes into dest, the stream's buffered bytes first.
bool streamReadExact(std::iostream* stream, unsigned char* dest, size_t n);
// Sends what the stream buffers, then the parts, in as few writes as the socket takes.
bool streamSend(std::iostream* stream, iovec* parts, int count);
// Like streamSend, bounded by timeoutMs whatever collectorTimeoutMs says (for the exit).
bool streamSendWithin(std::iostream* stream, iovec* parts, int count, int timeoutMs);
StreamEnd streamEnd(std::iostream* stream);
// errno of a StreamEnd::error.
int streamError(std::iostream* stream);
