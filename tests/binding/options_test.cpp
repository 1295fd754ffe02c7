#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/options.h"

namespace {

struct SplitCase {
  const char* options;
  int count;
  std::vector<std::string> fields;  // the fields found, in order
};

class SplitOptions : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitOptions, FindsTheFieldsInPlace) {
  const SplitCase& c = GetParam();
  std::string copy(c.options);
  copy.push_back('\0');
  char* fields[kOptionFields];
  for (char*& f : fields) f = reinterpret_cast<char*>(0x1);  // must be reset

  EXPECT_EQ(splitOptions(&copy[0], fields), c.count);
  for (int i = 0; i < kOptionFields; ++i) {
    if (i < c.count) {
      ASSERT_NE(fields[i], nullptr) << "field " << i;
      EXPECT_EQ(std::string(fields[i]), c.fields[i]) << "field " << i;
      // The fields point into the copy itself.
      EXPECT_GE(fields[i], copy.data());
      EXPECT_LT(fields[i], copy.data() + copy.size());
    } else {
      EXPECT_EQ(fields[i], nullptr) << "field " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitOptions,
    ::testing::Values(
        SplitCase{"", 0, {}},
        SplitCase{"3,localhost,7000,/tmp/c,me", 5, {"3", "localhost", "7000", "/tmp/c", "me"}},
        SplitCase{"1,h,p,c", 4, {"1", "h", "p", "c"}},
        // An empty fifth field at the very end is not a field.
        SplitCase{"1,h,p,c,", 4, {"1", "h", "p", "c"}},
        SplitCase{",,,,x", 5, {"", "", "", "", "x"}},
        SplitCase{"1,h,p,,n", 5, {"1", "h", "p", "", "n"}},
        // Past the fifth field everything is ignored, and the fifth ends at its comma.
        SplitCase{"1,h,p,c,n,six,seven", 5, {"1", "h", "p", "c", "n"}},
        SplitCase{"1,h,p,c,n,", 5, {"1", "h", "p", "c", "n"}},
        SplitCase{",,,,,", 5, {"", "", "", "", ""}},
        SplitCase{"a", 1, {"a"}},
        SplitCase{",", 1, {""}},
        SplitCase{"a,,", 2, {"a", ""}}));

}  // namespace
