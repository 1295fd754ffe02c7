/*
 * Checks class filter expressions from their text to the answer for a class name. The parser table
 * compares the resulting steps, or the thrown message, and tries sample names on some of the
 * parsed sets. The matching tests mostly build their sets directly from Kind and Step values, so a
 * parser fault does not blur them. Parsed and expected steps are both turned into strings by the
 * describe overloads and compared in order. Replaced global allocation operators feed a counter
 * that one test switches on around its accept calls. The sets are left allocated, in keeping with
 * their process-long life.
 */
#include "workingset/workingset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Counts heap allocations made while `countAllocations` is set, to show that matching
// allocates nothing.
static std::atomic<bool> countAllocations{false};
// Atomic because operator new may run on any thread. It grows only while the flag is set, and the
// test that uses it resets it first.
static std::atomic<long> allocations{0};

// This replaces the allocator for the whole test program, and the default array form of new comes
// through here as well. It takes its memory from malloc, since using new inside would recurse.
__attribute__((noinline)) void* operator new(size_t size) {
  if (countAllocations) ++allocations;
  // malloc(0) may return null, which would look like exhausted memory, so a request for 0 bytes
  // asks for 1.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced new comes from malloc, so it has to go back through free. The compiler
// may call this form or the sized one, so both are replaced alike.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

enum class Kind { Class, Package, Recursive };

// The names must match the text that describe writes for parsed steps, or equal steps would
// compare as different.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Class: return "SingleClassSet";
    case Kind::Package: return "SinglePackageSet";
    case Kind::Recursive: return "RecursivePackageSet";
  }
  return "?";
}

struct Step {
  bool include;
  Kind kind;
  std::string name;
};

// Describes a parsed step as "+SinglePackageSet(java/lang)", so a mismatch reads plainly.
std::string describe(const SetOperation* op) {
  std::string sign = op->include ? "+" : "-";
  // None of the three set types derives from another, so at most one cast succeeds and their order
  // does not matter.
  if (auto* s = dynamic_cast<SingleClassSet*>(op->set))
    return sign + "SingleClassSet(" + s->className + ")";
  if (auto* s = dynamic_cast<SinglePackageSet*>(op->set))
    return sign + "SinglePackageSet(" + s->packageName + ")";
  if (auto* s = dynamic_cast<RecursivePackageSet*>(op->set))
    return sign + "RecursivePackageSet(" + s->packageName + ")";
  return sign + "unknown set";
}

// Has to give exactly the same format as the overload for parsed steps, because the two results
// are compared as strings.
std::string describe(const Step& step) {
  return std::string(step.include ? "+" : "-") + kindName(step.kind) + "(" + step.name + ")";
}

AbstractClassSet* makeSet(Kind kind, const std::string& name) {
  // The set constructors keep the pointer without copying the text, so each set gets its own copy
  // that outlives the name passed in.
  char* text = strdup(name.c_str());
  switch (kind) {
    case Kind::Class: return new SingleClassSet(text);
    case Kind::Package: return new SinglePackageSet(text);
    case Kind::Recursive: return new RecursivePackageSet(text);
  }
  return nullptr;
}

// Keeps the order of the steps, which carries meaning: accept searches from the last one back and
// takes its default from the first.
CompoundClassSet* makeCompound(const std::vector<Step>& steps) {
  auto* set = new CompoundClassSet();
  for (const Step& step : steps)
    set->operations.push_back(new SetOperation(step.include, makeSet(step.kind, step.name)));
  return set;
}

// When error is set, only the message is compared. The accepted and rejected names default to
// empty, so rows need them only where matching adds something.
struct ParseCase {
  std::string input;
  std::vector<Step> steps;   // expected steps when the parse succeeds
  const char* error;         // expected failure text, or null
  std::vector<std::string> accepted = {};
  std::vector<std::string> rejected = {};
};

// The closing bracket acts differently by position. In [+a/b]+c/d it ends the name and is consumed
// with it, so parsing goes on and finds a second step. In [+a/b ] +c/d the space has ended the
// name, so the bracket ends the whole parse and the rest is ignored.
const std::vector<ParseCase>& parseCases() {
  static const std::vector<ParseCase> cases = {
      {"[+java/lang/**]", {{true, Kind::Recursive, "java/lang"}}, nullptr},
      {"[+java.lang.**]", {{true, Kind::Recursive, "java/lang"}}, nullptr},
      {"[+java/lang/String]", {{true, Kind::Class, "java/lang/String"}}, nullptr},
      {"[+java/lang/]", {{true, Kind::Class, "java/lang"}}, nullptr},
      {"[+java.lang.*]", {{true, Kind::Package, "java/lang"}}, nullptr},
      {"[+java/lang/*]", {{true, Kind::Package, "java/lang"}}, nullptr},
      {"[+java/lang*]", {{true, Kind::Package, "java/lang"}}, nullptr},
      {"[+java/la*]", {{true, Kind::Package, "java/la"}}, nullptr, {"java/la/X"},
       {"java/lang/String"}},
      {"[+*]", {{true, Kind::Package, ""}}, nullptr, {"Main"}, {"a/Main"}},
      {"[+**]", {{true, Kind::Recursive, ""}}, nullptr, {"Main"}, {"a/Main", "a/b/Main"}},
      {"[+/]", {{true, Kind::Class, ""}}, nullptr},
      {"[+a//]", {{true, Kind::Class, "a/"}}, nullptr},
      {"[+java/lang/***]", {}, "Cannot parse: too many stars"},
      {"[+a/****]", {}, "Cannot parse: too many stars"},
      {"[+a/b*c]", {}, "Cannot parse"},
      {"[+a/**x]", {}, "Cannot parse"},
      {"[+a/*.]", {}, "Cannot parse"},
      {"[+a/b,-c]", {}, "Cannot parse"},
      {"[+a/b -c/d]", {{true, Kind::Class, "a/b"}, {false, Kind::Class, "c/d"}}, nullptr},
      {"[+a/b-c/d]", {}, "Cannot parse"},
      {"[+a/\xc3\xa9]", {}, "Cannot parse"},
      {"[*]", {}, "Cannot parse: invalid token"},
      {"[a/b]", {}, "Cannot parse: invalid token"},
      {"[+a/b ,]", {}, "Cannot parse: invalid token"},
      // The space is the only separator: a tab where the next step would begin is no token.
      {"[+a/b \t-c/d]", {}, "Cannot parse: invalid token"},
      {"[+a/b]\t-c/d", {}, "Cannot parse: invalid token"},
      {"[\t+a/b]", {}, "Cannot parse: invalid token"},
      // A tab straight after a name is a byte inside the pattern.
      {"[+a/b\t-c/d]", {}, "Cannot parse"},
      {"+a/b", {}, "Cannot parse: should start by '['"},
      {"java/**", {}, "Cannot parse: should start by '['"},
      {"undefined", {}, "Cannot parse: should start by '['"},
      {"", {}, "Cannot parse: should start by '['"},
      {" [+a/b]", {}, "Cannot parse: should start by '['"},
      {"[+a/b", {{true, Kind::Class, "a/b"}}, nullptr},
      {"[+a/**", {{true, Kind::Recursive, "a"}}, nullptr},
      {"[+a/b ] +c/d", {{true, Kind::Class, "a/b"}}, nullptr},
      {"[+a/b]+c/d", {{true, Kind::Class, "a/b"}, {true, Kind::Class, "c/d"}}, nullptr},
      {"[+a/b] x", {}, "Cannot parse: invalid token"},
      {"[+ a/b]", {}, "Cannot parse: invalid token"},
      {"[+ ]", {{true, Kind::Class, ""}}, nullptr, {}, {"Main", "a/b", "a/"}},
      {"[]", {}, nullptr, {}, {"Main", "a/b"}},
      {"[ ]", {}, nullptr, {}, {"Main", "a/b"}},
      {"[  +a/*   -a/b/**  ]",
       {{true, Kind::Package, "a"}, {false, Kind::Recursive, "a/b"}},
       nullptr},
      {"[+app/** -app/test/* +lib/util/Log]",
       {{true, Kind::Recursive, "app"},
        {false, Kind::Package, "app/test"},
        {true, Kind::Class, "lib/util/Log"}},
       nullptr,
       {"app/Main", "app/x/y/Z", "app/test/deep/T", "lib/util/Log"},
       {"app/test/T", "lib/util/Other", "org/x/Y"}},
      {"[+A_$9/z]", {{true, Kind::Class, "A_$9/z"}}, nullptr},
      // Names up to 4095 bytes fit; one byte more is refused before the buffer could overflow.
      {"[+" + std::string(4095, 'n') + "]", {{true, Kind::Class, std::string(4095, 'n')}},
       nullptr},
      {"[+" + std::string(4094, 'n') + "/*]", {{true, Kind::Package, std::string(4094, 'n')}},
       nullptr},
      {"[+" + std::string(4096, 'n') + "]", {}, "Cannot parse: name too long"},
      {"[+" + std::string(4095, 'n') + "/**]", {}, "Cannot parse: name too long"},
      {"[+" + std::string(100000, 'n') + "]", {}, "Cannot parse: name too long"},
      {"[+a/b " + std::string(5000, ' ') + "-" + std::string(4095, 'c') + "]",
       {{true, Kind::Class, "a/b"}, {false, Kind::Class, std::string(4095, 'c')}},
       nullptr},
  };
  return cases;
}

// The name limit applies before the trailing slash is removed. 4094 letters and a slash make 4095
// bytes and pass, while 4095 letters and a slash make 4096 and are refused, although the stored
// name would have fitted.
TEST(ParseWorkingSet, EdgeCaseTable) {
  for (const ParseCase& c : parseCases()) {
    // Some inputs run to 100000 bytes, so the trace shows only the first 80.
    std::string shown = c.input.size() > 80 ? c.input.substr(0, 80) + "..." : c.input;
    SCOPED_TRACE("input: " + shown);
    // The parser gets a private, writable buffer, so any change it made would show up in the
    // comparison afterwards. The terminator is added by hand because the iterator range leaves it
    // out.
    std::vector<char> text(c.input.begin(), c.input.end());
    text.push_back('\0');

    CompoundClassSet* set = nullptr;
    const char* thrown = nullptr;
    try {
      set = parseWorkingSet(text.data());
    } catch (const char* message) {
      // The parser throws string literals, so the pointer stays valid after the handler ends.
      thrown = message;
    }
    // Stands before the error branch so that failed parses are held to the same rule.
    EXPECT_EQ(std::string(text.data()), c.input) << "the parse changed its input";

    if (c.error) {
      ASSERT_NE(thrown, nullptr) << "expected failure: " << c.error;
      EXPECT_STREQ(thrown, c.error);
      continue;
    }
    // The message is streamed only when the assertion fails, and then thrown is not null.
    ASSERT_EQ(thrown, nullptr) << "unexpected failure: " << thrown;
    ASSERT_NE(set, nullptr);
    std::vector<std::string> got, want;
    for (const SetOperation* op : set->operations) got.push_back(describe(op));
    for (const Step& step : c.steps) want.push_back(describe(step));
    EXPECT_EQ(got, want);
    for (const std::string& name : c.accepted) EXPECT_TRUE(set->accept(name.c_str())) << name;
    for (const std::string& name : c.rejected) EXPECT_FALSE(set->accept(name.c_str())) << name;
  }
}

TEST(ParseWorkingSet, NameCharacters) {
  std::string valid =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$/";
  // The counter is an int because a signed 8-bit char could never reach 128 and the loop would not
  // end.
  for (int c = -128; c < 128; ++c) {
    // The zero byte and the negative values, which are the bytes from 128 up, must be refused. So
    // must the dot and the star, which the parser deals with outside this check.
    bool expected = c > 0 && valid.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(isNameChar(static_cast<char>(c)), expected) << "byte " << c;
  }
}

struct MatchCase {
  Kind kind;
  const char* setName;
  std::vector<const char*> accepted;
  std::vector<const char*> rejected;
};

TEST(ClassSetMatching, ElementarySets) {
  // The near misses test both ends of the compare. For the set java/lang, the class package
  // java/lan agrees over its 8 bytes, but the set goes on with g, so it is refused. The package
  // java/language begins with the set's 9 bytes but continues with u instead of a slash, so the
  // recursive set refuses it too.
  const std::vector<MatchCase> cases = {
      {Kind::Class, "a/b/C", {"a/b/C"}, {"a/b/Cd", "a/b/C/D", "a/b", "a/b/", "A/b/C", ""}},
      {Kind::Class, "java/lang/String", {"java/lang/String"}, {"java/lang/StringBuffer"}},
      {Kind::Class, "", {""}, {"Main", "a/B"}},
      {Kind::Package, "java/lang", {"java/lang/String", "java/lang/"},
       {"java/lang/ref/Reference", "java/language/X", "java/Lang/String", "java/lan/X",
        "java/lang", "java/Object", "String"}},
      {Kind::Recursive, "java/lang", {"java/lang/String", "java/lang/ref/Reference",
                                      "java/lang/ref/deep/X", "java/lang/"},
       {"java/language/X", "java/Object", "java/lang", "java/lan/X", "java/Lang/X", "Main"}},
      {Kind::Package, "", {"Main", "", "Foo$1", "/Main"}, {"a/Main", "a/b/Main"}},
      {Kind::Recursive, "", {"Main", "", "Foo$1"}, {"a/Main", "a/b/Main"}},
      // A name that ends in '/' has the package before that '/'.
      {Kind::Package, "a/b", {"a/b/"}, {"a/b/c/", "a/"}},
      {Kind::Recursive, "a", {"a/b/", "a/"}, {"ab/", "b/"}},
  };
  // The empty package stands for names with no slash, or only a leading one. Even the recursive
  // form does not take in a/Main, because the byte after its empty prefix would have to be a
  // slash.
  for (const MatchCase& c : cases) {
    AbstractClassSet* set = makeSet(c.kind, c.setName);
    SCOPED_TRACE(std::string(kindName(c.kind)) + "(" + c.setName + ")");
    for (const char* name : c.accepted) EXPECT_TRUE(set->accept(name)) << name;
    for (const char* name : c.rejected) EXPECT_FALSE(set->accept(name)) << name;
  }
}

struct CompoundCase {
  const char* what;
  std::vector<Step> steps;
  std::vector<const char*> accepted;
  std::vector<const char*> rejected;
};

TEST(ClassSetMatching, CompoundSets) {
  // org/x/Y is named by no step, so it shows the default: refused when the first step includes,
  // accepted when it excludes. java/lang/ref/Reference passes the exclusion of java/lang, which
  // covers that one package only, and is then accepted by the recursive java step.
  const std::vector<CompoundCase> cases = {
      {"later exclude wins, first step includes",
       {{true, Kind::Recursive, "java"}, {false, Kind::Package, "java/lang"}},
       {"java/util/List", "java/lang/ref/Reference"},
       {"java/lang/String", "org/x/Y"}},
      {"later include wins, first step excludes",
       {{false, Kind::Recursive, "java"}, {true, Kind::Class, "java/lang/String"}},
       {"java/lang/String", "org/x/Y"},
       {"java/lang/Object"}},
      {"same set twice, the later sign decides",
       {{true, Kind::Package, "a"}, {false, Kind::Package, "a"}},
       {},
       {"a/X", "b/X"}},
      {"same set twice, reversed",
       {{false, Kind::Package, "a"}, {true, Kind::Package, "a"}},
       {"a/X", "b/X"},
       {}},
      {"no steps", {}, {}, {"Main", "java/lang/String", ""}},
  };
  for (const CompoundCase& c : cases) {
    SCOPED_TRACE(c.what);
    CompoundClassSet* set = makeCompound(c.steps);
    for (const char* name : c.accepted) EXPECT_TRUE(set->accept(name)) << name;
    for (const char* name : c.rejected) EXPECT_FALSE(set->accept(name)) << name;
  }
}

// Class names beyond 4095 bytes are matched on their whole package, never a cut-down copy.
TEST(ClassSetMatching, LongClassNames) {
  // The package is 2 + 5000 = 5002 bytes, longer than the parser would take as a pattern, so the
  // sets for it are built directly.
  std::string longPackage = "a/" + std::string(5000, 'x');
  std::string inLongPackage = longPackage + "/C";
  std::string longSimpleName = "p/" + std::string(6000, 'Y');
  // The first 4095 bytes of the package. A matcher that shortened class names to that size would
  // wrongly take it for the real package.
  std::string cutPackage = longPackage.substr(0, 4095);

  EXPECT_TRUE(makeSet(Kind::Package, longPackage)->accept(inLongPackage.c_str()));
  EXPECT_FALSE(makeSet(Kind::Package, cutPackage)->accept(inLongPackage.c_str()));
  EXPECT_FALSE(makeSet(Kind::Package, "a")->accept(inLongPackage.c_str()));
  EXPECT_TRUE(makeSet(Kind::Recursive, "a")->accept(inLongPackage.c_str()));
  EXPECT_TRUE(makeSet(Kind::Recursive, longPackage)->accept(inLongPackage.c_str()));
  // The cut package is a true prefix of the class name, but the next byte is another x and not a
  // slash, so it is not a parent package.
  EXPECT_FALSE(makeSet(Kind::Recursive, cutPackage)->accept(inLongPackage.c_str()));
  // One byte longer than the class's own package, so the length check alone refuses it.
  EXPECT_FALSE(makeSet(Kind::Recursive, longPackage + "x")->accept(inLongPackage.c_str()));
  EXPECT_TRUE(makeSet(Kind::Package, "p")->accept(longSimpleName.c_str()));
  EXPECT_TRUE(makeSet(Kind::Recursive, "")->accept(std::string(8000, 'M').c_str()));
  EXPECT_TRUE(makeSet(Kind::Class, inLongPackage)->accept(inLongPackage.c_str()));
  EXPECT_FALSE(makeSet(Kind::Class, inLongPackage)->accept((inLongPackage + "x").c_str()));

  CompoundClassSet* set = parseWorkingSet("[+a/** -p/*]");
  EXPECT_TRUE(set->accept(inLongPackage.c_str()));
  // The last step is tried first, and its package p matches despite the 6000-byte simple name, so
  // the exclusion decides.
  EXPECT_FALSE(set->accept(longSimpleName.c_str()));
}

TEST(ClassSetMatching, AcceptAllocatesNothing) {
  // Parsing allocates, so the set and the long name are both made before counting starts.
  CompoundClassSet* set =
      parseWorkingSet("[+java/** -java/lang/* +java/lang/String +org/app/** -org/app/test/*]");
  std::string longName = "org/app/" + std::string(5000, 'q') + "/Z";
  const char* names[] = {"java/lang/String", "java/lang/Object", "org/app/test/T",
                         "org/app/x/Y", "Main", longName.c_str()};
  // The counter is cleared before the flag goes up, so that nothing counted earlier remains in it.
  allocations = 0;
  countAllocations = true;
  // Results go into a plain array and are checked only after counting stops, because the assertion
  // macros may allocate and spoil the count.
  bool results[6];
  for (int i = 0; i < 6; ++i) results[i] = set->accept(names[i]);
  countAllocations = false;
  EXPECT_EQ(allocations.load(), 0);
  // The first name is taken by the single-class step before the search gets back to the java/lang
  // exclusion, which refuses the second. Main fits no step and gets the opposite of the first
  // sign. The last name lies below org/app but not in org/app/test, so it is accepted.
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_FALSE(results[2]);
  EXPECT_TRUE(results[3]);
  EXPECT_FALSE(results[4]);
  EXPECT_TRUE(results[5]);
}

}  // namespace
