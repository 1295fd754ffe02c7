#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/classname.h"
#include "tests/fixtures/realvm.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A class file written entry by entry: enough of it for the walk (pool, flags, this class).
class ClassFile {
 public:
  // Returns the constant-pool index of the entry added.
  int raw(std::initializer_list<int> entry, int slots = 1) {
    for (int b : entry) pool_.push_back(static_cast<unsigned char>(b));
    int index = next_;
    next_ += slots;
    return index;
  }
  int utf8(const std::string& text) {
    Bytes entry = {1, static_cast<unsigned char>(text.size() >> 8),
                   static_cast<unsigned char>(text.size())};
    entry.insert(entry.end(), text.begin(), text.end());
    pool_.insert(pool_.end(), entry.begin(), entry.end());
    return next_++;
  }
  int classRef(int nameIndex) { return raw({7, nameIndex >> 8, nameIndex & 0xff}); }

  Bytes build(int thisClass) const {
    const unsigned char head[] = {0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 61,
                                  static_cast<unsigned char>(next_ >> 8),
                                  static_cast<unsigned char>(next_)};
    const unsigned char tail[] = {0x00, 0x21, static_cast<unsigned char>(thisClass >> 8),
                                  static_cast<unsigned char>(thisClass), 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes b(sizeof head + pool_.size() + sizeof tail);
    std::memcpy(b.data(), head, sizeof head);
    if (!pool_.empty()) std::memcpy(b.data() + sizeof head, pool_.data(), pool_.size());
    std::memcpy(b.data() + sizeof head + pool_.size(), tail, sizeof tail);
    return b;
  }

 private:
  Bytes pool_;
  int next_ = 1;
};

std::string nameOf(const Bytes& bytes, size_t size = 2048, bool* ok = nullptr) {
  std::vector<char> buffer(size, '#');
  bool found = getClassName(bytes.data(), static_cast<long>(bytes.size()), buffer.data(), size);
  if (ok) *ok = found;
  return found ? std::string(buffer.data()) : std::string();
}

// The bytes placed so that they end exactly where an unreadable page begins: a read past
// the end faults at once instead of going unnoticed.
class GuardedBytes {
 public:
  explicit GuardedBytes(const Bytes& bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    dataPages_ = (bytes.size() + page - 1) / page + 1;
    total_ = (dataPages_ + 1) * page;
    void* map = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) std::abort();
    base_ = static_cast<unsigned char*>(map);
    mprotect(base_ + dataPages_ * page, page, PROT_NONE);
    data_ = base_ + dataPages_ * page - bytes.size();
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    length_ = static_cast<long>(bytes.size());
  }
  ~GuardedBytes() { munmap(base_, total_); }
  const unsigned char* data() const { return data_; }
  long length() const { return length_; }

 private:
  unsigned char* base_ = nullptr;
  unsigned char* data_ = nullptr;
  size_t dataPages_ = 0, total_ = 0;
  long length_ = 0;
};

TEST(ClassName, LongAndDoubleTakeTwoSlotsBeforeTheClassEntry) {
  ClassFile cf;
  cf.raw({5, 0, 0, 0, 0, 0, 0, 0, 1}, 2);  // Long
  cf.raw({6, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}, 2);  // Double
  cf.raw({3, 0, 0, 0, 7});  // Integer
  int name = cf.utf8("p/q/Wide");
  int cls = cf.classRef(name);
  EXPECT_EQ(nameOf(cf.build(cls)), "p/q/Wide");
}

TEST(ClassName, ModernTagsAreSteppedWithTheirSizes) {
  ClassFile cf;
  cf.raw({15, 6, 0, 1});     // MethodHandle: kind, reference index
  cf.raw({16, 0, 1});        // MethodType
  cf.raw({17, 0, 0, 0, 1});  // Dynamic
  cf.raw({18, 0, 0, 0, 1});  // InvokeDynamic
  cf.raw({19, 0, 1});        // Module
  cf.raw({20, 0, 1});        // Package
  cf.raw({9, 0, 1, 0, 2});   // Fieldref
  cf.raw({12, 0, 1, 0, 2});  // NameAndType
  cf.raw({8, 0, 1});         // String
  int name = cf.utf8("modern/Tags");
  int cls = cf.classRef(name);
  testing::internal::CaptureStdout();
  EXPECT_EQ(nameOf(cf.build(cls)), "modern/Tags");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ClassName, UnknownTagIsReportedAndSteppedAsOneByte) {
  ClassFile cf;
  int name = cf.utf8("odd/One");
  cf.raw({2});  // no such tag: one byte, one slot
  int cls = cf.classRef(name);
  testing::internal::CaptureStdout();
  EXPECT_EQ(nameOf(cf.build(cls)), "odd/One");
  // Reached by the walk to the end of the pool and by the walk to the Class entry.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: unknown entry type: 2\nERROR: unknown entry type: 2\n");
}

TEST(ClassName, NameMustLeaveRoomForTheTerminator) {
  for (size_t length : {size_t(0), size_t(1), size_t(2046), size_t(2047), size_t(2048),
                        size_t(65535)}) {
    ClassFile cf;
    std::string text(length, 'n');
    int cls = cf.classRef(cf.utf8(text));
    bool ok = false;
    std::string got = nameOf(cf.build(cls), 2048, &ok);
    EXPECT_EQ(ok, length <= 2047) << length;
    if (ok) {
      EXPECT_EQ(got, text);
    }
  }
  // The same rule for any buffer size.
  ClassFile cf;
  int cls = cf.classRef(cf.utf8("abcd"));
  bool ok = false;
  EXPECT_EQ(nameOf(cf.build(cls), 5, &ok), "abcd");
  EXPECT_TRUE(ok);
  nameOf(cf.build(cls), 4, &ok);
  EXPECT_FALSE(ok);
}

TEST(ClassName, IndicesPointingPastThePoolAreUnreadable) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  {
    ClassFile cf;
    int cls = cf.classRef(cf.utf8("a/B"));
    Bytes b = cf.build(cls);
    b[8] = 0xff;  // pool count far beyond the entries
    b[9] = 0xff;
    cases.push_back({"pool count", b});
  }
  {
    ClassFile cf;
    cf.classRef(cf.utf8("a/B"));
    cases.push_back({"this class index", cf.build(40000)});
  }
  {
    ClassFile cf;
    cf.utf8("a/B");
    int cls = cf.classRef(50000);
    cases.push_back({"name index", cf.build(cls)});
  }
  {
    ClassFile cf;
    cf.raw({1, 0xff, 0xff, 'x'});  // Utf8 whose length runs past the class
    int cls = cf.classRef(1);
    cases.push_back({"utf8 length", cf.build(cls)});
  }
  for (const Case& c : cases) {
    GuardedBytes guarded(c.bytes);
    char buffer[2048];
    EXPECT_FALSE(getClassName(guarded.data(), guarded.length(), buffer, sizeof buffer)) << c.what;
  }
}

TEST(ClassName, GetConstantStopsAtTheEndOfTheBytes) {
  ClassFile cf;
  cf.utf8("abc");      // 6 bytes at 10
  cf.raw({5, 0, 0, 0, 0, 0, 0, 0, 0}, 2);  // 9 bytes at 16
  Bytes b = cf.build(1);
  const long length = static_cast<long>(b.size());
  EXPECT_EQ(getConstant(b.data(), length, 10, 0), 10);
  EXPECT_EQ(getConstant(b.data(), length, 10, 1), 16);
  EXPECT_EQ(getConstant(b.data(), length, 10, 2), 25);
  EXPECT_EQ(getConstant(b.data(), length, 10, 3), 25);  // the Long's second slot
  EXPECT_EQ(getConstant(b.data(), 24, 10, 2), -1);     // the Long does not fit
  EXPECT_EQ(getConstant(b.data(), 25, 10, 2), 25);     // ends exactly at the end
  EXPECT_EQ(getConstant(b.data(), 15, 10, 1), -1);
  EXPECT_EQ(getConstant(b.data(), 12, 10, 1), -1);     // not even the Utf8 length
}

// The cache's check: magic, a pool of known entries inside the bytes, and this class's own
// name, read through a Class entry and a Utf8 entry, equal to the name asked for.
TEST(ClassFileCheck, AcceptsOnlyAClassFileOfTheRequestedName) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* name;
    bool accepted;
  };
  ClassFile plain;
  const int plainClass = plain.classRef(plain.utf8("a/B"));
  const Bytes good = plain.build(plainClass);
  std::vector<Case> cases = {
      {"the class", good, "a/B", true},
      {"another name", good, "a/C", false},
      {"a longer name", good, "a/Bc", false},
      {"a shorter name", good, "a/", false},
      {"an empty name", good, "", false},
      {"nothing", Bytes(), "a/B", false},
      {"a header only", Bytes(good.begin(), good.begin() + 10), "a/B", false},
  };
  {
    Bytes b = good;
    b[3] = 0xBF;
    cases.push_back({"another magic", b, "a/B", false});
  }
  {
    Bytes b = good;
    b[8] = 0;
    b[9] = 0;
    cases.push_back({"a pool count of 0", b, "a/B", false});
  }
  {
    Bytes b = good;
    b[8] = 0xff;
    b[9] = 0xff;
    cases.push_back({"a pool count beyond the entries", b, "a/B", false});
  }
  {
    Bytes b(good.begin(), good.end() - 8);  // the pool, flags and this class, nothing after
    cases.push_back({"cut after the this-class index", b, "a/B", true});
    b.pop_back();
    cases.push_back({"cut inside the this-class index", b, "a/B", false});
  }
  {
    ClassFile cf;
    int name = cf.utf8("a/B");
    cf.raw({2});  // getClassName steps over it; the check refuses a pool it cannot read
    cases.push_back({"an unknown tag", cf.build(cf.classRef(name)), "a/B", false});
  }
  {
    ClassFile cf;
    cf.classRef(cf.utf8("a/B"));
    cases.push_back({"this class 0", cf.build(0), "a/B", false});
    cases.push_back({"this class past the pool", cf.build(3), "a/B", false});
    cases.push_back({"this class a Utf8 entry", cf.build(1), "a/B", false});
  }
  {
    ClassFile cf;
    int name = cf.utf8("a/B");
    int inner = cf.classRef(name);
    cases.push_back({"a Class entry naming a Class entry", cf.build(cf.classRef(inner)), "a/B",
                     false});
  }
  {
    ClassFile cf;
    cf.utf8("a/B");
    cases.push_back({"a name index of 0", cf.build(cf.classRef(0)), "a/B", false});
    cases.push_back({"a name index past the pool", cf.build(cf.classRef(9)), "a/B", false});
  }
  {
    ClassFile cf;
    cf.raw({5, 0, 0, 0, 0, 0, 0, 0, 1}, 2);  // Long: the name comes after two slots
    int name = cf.utf8("a/B");
    cases.push_back({"after a Long", cf.build(cf.classRef(name)), "a/B", true});
  }
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    GuardedBytes guarded(c.bytes);  // a read past the end faults
    EXPECT_EQ(isClassFileNamed(guarded.data(), guarded.length(), c.name), c.accepted) << c.what;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Class files of the JDK 17 runtime image, extracted into a temporary directory.
class RuntimeImage : public ::testing::Test {
 protected:
  // Extracts the classes that match the jimage include pattern (all when empty).
  bool extract(const std::string& include = std::string()) {
    std::string command = "'" + realvm::jdk17().home + "/bin/jimage' extract";
    if (!include.empty()) command += " --include '" + include + "'";
    command += " --dir '" + dir_ + "' '" + realvm::jdk17().home + "/lib/modules'";
    return std::system(command.c_str()) == 0;
  }

  static Bytes read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // module/a/b/C.class -> a/b/C
  std::string expectedName(const std::filesystem::path& path) const {
    std::filesystem::path relative = std::filesystem::relative(path, dir_);
    std::string text = relative.generic_string();
    text = text.substr(text.find('/') + 1);
    return text.substr(0, text.size() - 6);
  }

  std::vector<std::filesystem::path> classFiles() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file() && entry.path().extension() == ".class")
        files.push_back(entry.path());
    }
    return files;
  }

  fixtures::TempDir tmp_{"zev-jimage"};
  const std::string dir_ = tmp_.path();
};

TEST_F(RuntimeImage, EveryClassYieldsItsOwnName) {
  ASSERT_TRUE(extract()) << "jimage extract failed";
  std::vector<std::filesystem::path> files = classFiles();
  ASSERT_GT(files.size(), 20000u);
  size_t mismatches = 0;
  testing::internal::CaptureStdout();
  for (const auto& path : files) {
    Bytes bytes = read(path);
    bool ok = false;
    std::string name = nameOf(bytes, 2048, &ok);
    const bool checked = isClassFileNamed(bytes.data(), static_cast<long>(bytes.size()),
                                          expectedName(path).c_str());
    if (!ok || name != expectedName(path) || !checked) {
      if (++mismatches <= 10)
        ADD_FAILURE() << path << ": got " << (ok ? name : std::string("(unreadable)"))
                      << (checked ? "" : ", refused by the check");
    }
  }
  // Every tag of these class files is known to the walk.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(RuntimeImage, NoPrefixOfARealClassIsReadPastItsEnd) {
  ASSERT_TRUE(extract("regex:/java.base/(java/lang/Object|java/lang/invoke/MethodHandles|"
                      "module-info)\\.class"))
      << "jimage extract failed";
  // A plain class, one full of method handles and bootstrap constants, and a module descriptor.
  const char* picks[] = {"java.base/java/lang/Object.class",
                         "java.base/java/lang/invoke/MethodHandles.class",
                         "java.base/module-info.class"};
  for (const char* pick : picks) {
    std::filesystem::path path = std::filesystem::path(dir_) / pick;
    Bytes whole = read(path);
    ASSERT_FALSE(whole.empty()) << pick;
    const std::string expected = expectedName(path);
    bool seenReadable = false;
    for (size_t n = 0; n <= whole.size(); ++n) {
      GuardedBytes prefix(Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
      char buffer[2048];
      bool ok = getClassName(prefix.data(), prefix.length(), buffer, sizeof buffer);
      // The check agrees with the walk on every prefix, and reads no further either.
      ASSERT_EQ(isClassFileNamed(prefix.data(), prefix.length(), expected.c_str()), ok)
          << pick << " prefix " << n;
      // Once the pool, the flags and this-class index are inside, the name stays readable.
      if (seenReadable) {
        ASSERT_TRUE(ok) << pick << " prefix " << n;
      }
      if (ok) {
        ASSERT_EQ(std::string(buffer), expected) << pick << " prefix " << n;
        seenReadable = true;
      }
    }
    EXPECT_TRUE(seenReadable) << pick;
  }
}

}  // namespace
