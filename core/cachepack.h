// The cache's pack: the entries of one configuration in one file beside the cache's layout,
// <cache dir>/<prefix>.v2.pack, so that a hit costs one stat and one read instead of the
// seven calls of an entry's two files, and no digest of the class's bytes: the pack keeps those
// bytes and compares them in full. The layout stays the truth: the pack is derived from it,
// every store still writes the layout's files, and an entry is served from the pack only while
// its class file in the layout is still the very file the pack copied. A pack that is missing,
// damaged, truncated or of another kind is ignored (the layout serves), and rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CachePaths;
struct stat;

// The pack's file for the configuration prefix.
std::string cachePackPath();

// True when the pack holds an entry for className whose class bytes, as the VM handed them
// over, are classBytes (compared in full), and the entry's class file in the layout is
// unchanged since the pack was written: size 0 (the class keeps its own bytes) or bytes holding
// a class file of that name, with the entry's ids; digest receives the entry's digest text (the
// MD5 of classBytes, the layout's key). Takes no lock and never waits; the pack is read on the
// first call.
bool cachePackLookup(const char* className, const unsigned char* classBytes, int32_t classLength,
                     char digest[33], std::unique_ptr<unsigned char[]>& bytes, int32_t& size,
                     std::vector<int32_t>& ids);

// An entry the pack did not serve (a hit in the layout, or a miss that a store fills), with the
// class's bytes as the VM handed them over: the next pack takes it. inClassFile says the entry's
// class file holds those very bytes (a hit that keeps the class's own bytes), so no copy of them
// is kept; otherwise they are copied. Takes no lock.
void cachePackNote(const char* className, const CachePaths& paths, const unsigned char* classBytes,
                   int32_t classLength, bool inClassFile);

// The hash by which the pack finds a class's entry (for the tests and the fuzz target, which
// build packs of their own).
uint64_t cachePackHash(const unsigned char* bytes, size_t length);

// An entry this process has just stored, as it stored it (published: its class file as it got
// its name; ownBytes: the bytes are the class's own). The next pack takes it from here instead
// of reading the layout back, as long as the class file is still that very file. Bounded in
// bytes and entries; what is not kept is read from the layout. Takes a lock of its own.
void cachePackStored(const CachePaths& paths, const unsigned char* bytes, int32_t length,
                     bool ownBytes, const std::vector<int32_t>& ids, const struct stat& published);

// At VM death: writes a new pack when entries noted in this run are not in it (or it was
// damaged), from the layout as it is now and the old pack's entries that are still the
// layout's. Never ends the process; a failure is one line on stderr. Runs once per process.
void cachePackWrite();

// Forgets the pack read and the entries noted, for a new configuration (agentConfigure, and
// the tests' fresh agents): its pack is read at its first lookup. The pack read stays allocated
// and open, since a lookup may still hold it, unless `release` says no lookup can (the fuzz
// target, which reads millions of packs on one thread).
void cachePackForget(bool release = false);
