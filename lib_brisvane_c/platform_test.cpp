/*
 * Checks the platform table in both directions and just outside it, with literal numbers and
 * names, so a reordered kNames fails here.
 */
#include "lib_brisvane_c/platform.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_brisvane_c/bv_test_support.h"

namespace {

// The numbers travel between peers: the table is written out here by hand.
TEST(Platform, NamesAndNumbersBothWays) {
  const struct {
    int number;
    const char* name;
  } kRows[] = {
      {1, "OpenVMS VAX"}, {2, "OpenVMS Alpha"}, {3, "Solaris"}, {4, "Tru64 Unix"},       {5, "HP-UX"},
      {6, "Ultrix"},      {7, "IRIX"},          {8, "Win32"},   {9, "BSD/OS"},           {10, "Linux"},
      {11, "AIX"},        {12, "FreeBSD"},      {13, "NetBSD"}, {14, "OpenBSD"},         {15, "Non-Stop Kernel"},
      {16, "Darwin"},
  };
  for (const auto& row : kRows) {
    EXPECT_STREQ(pl_str(row.number), row.name) << row.number;
    EXPECT_EQ(pl_number(row.name), row.number) << row.name;
  }
}

// Matching is exact: a change of case, a stray blank or newline, or a shortened name gives 17
// (PL_UNKNOWN), and "**" is not taken for "*".
TEST(Platform, OtherTextsAreAnyOrUnknown) {
  const struct {
    const char* text;
    int number;
  } kCases[] = {
      {"*", 0},       {"linux", 17},  {"LINUX", 17}, {"Linux ", 17}, {" Linux", 17},
      {"", 17},       {"**", 17},     {"Tru64", 17}, {"Darwin\n", 17},
  };
  for (const auto& c : kCases) EXPECT_EQ(pl_number(c.text), c.number) << '"' << c.text << '"';
}

// 0 and 17 are the nearest numbers outside 1 to 16; they are PL_ANY and PL_UNKNOWN, so neither has
// a name.
TEST(Platform, NumbersOutsideTheTableAreAssertions) {
  for (int n : {0, 17, -1, 1000}) EXPECT_BV_ASSERT((void)pl_str(n), "pl_str: Argument.");
}

}  // namespace
