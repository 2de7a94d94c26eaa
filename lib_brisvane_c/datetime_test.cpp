/*
 * Checks the date functions with tables of edge cases, mainly the ends of the 1970-2033 range,
 * leap days and carries between fields. Two small helpers build and print values so that the
 * tables stay short. Each test calls bv_test_core_init before touching the code under test. The
 * rounding test replaces the clock with a fixed time; the weekday, cross-day difference and zone
 * tests use the machine's own time zone.
 */
#include "lib_brisvane_c/datetime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/low/os_clock.h"

namespace {

// Months count from 0, as in the packed form, so dt(2019, 2, 5) is 5 March 2019.
bv_datetime_t dt(unsigned y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  return bv_datetime_pack(y, mo, d, h, mi, s);
}

// The text is copied into the returned string before the local buffer goes away.
std::string fmt(bv_datetime_t v) {
  char buf[40];
  return bv_datetime_format(v, buf);
}

TEST(DatetimeTest, PackChecksRangesAndLeapYears) {
  bv_test_core_init();
  // The table pairs legal limits with their nearest illegal neighbours: 29 February in 2032 and in
  // 2033, the last second of 2033 and the first day of 2034.
  struct Case {
    unsigned y, mo, d, h, mi, s;
    bool ok;
  } cases[] = {
      {2032, 1, 29, 0, 0, 0, true},   {2033, 1, 29, 0, 0, 0, false}, {2034, 0, 1, 0, 0, 0, false},
      {1969, 11, 31, 0, 0, 0, false}, {1970, 0, 1, 0, 0, 0, true},  {2020, 3, 31, 0, 0, 0, false},
      {2020, 12, 1, 0, 0, 0, false},  {2020, 0, 0, 0, 0, 0, false},  {2020, 0, 1, 24, 0, 0, false},
      {2020, 0, 1, 23, 60, 0, false}, {2020, 0, 1, 23, 59, 60, false}, {2033, 11, 31, 23, 59, 59, true},
  };
  for (const auto& c : cases) {
    bv_datetime_t v = dt(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(v != BV_DATETIME_NONE, c.ok) << c.y << "-" << c.mo << "-" << c.d;
    if (c.ok) {
      EXPECT_TRUE(bv_date_is_valid(v));
    }
  }
  // Year offset, month and time are all 0 here, which leaves only day 1, stored from bit 17 up.
  EXPECT_EQ(dt(1970, 0, 1), 1u << 17);
  // Guards the property that plain unsigned comparison follows time order, also across midnight.
  EXPECT_LT(dt(2019, 2, 5, 23, 59, 59), dt(2019, 2, 6));
}

TEST(DatetimeTest, AddMovesAcrossDaysMonthsAndYears) {
  bv_test_core_init();
  struct Case {
    bv_datetime_t from;
    long d, h, m, s;
    bv_datetime_t to;
  } cases[] = {
      {dt(2019, 11, 31, 23, 59, 59), 0, 0, 0, 1, dt(2020, 0, 1)},
      {dt(2020, 2, 1), -1, 0, 0, 0, dt(2020, 1, 29)},
      {dt(2033, 11, 31), 1, 0, 0, 0, BV_DATETIME_NONE},
      {dt(1970, 0, 1), 0, 0, 0, -1, BV_DATETIME_NONE},
      {dt(2020, 5, 10, 0, 0, 30), 0, 0, 0, -61, dt(2020, 5, 9, 23, 59, 29)},
      {dt(2020, 0, 31, 12), 0, 36, 0, 0, dt(2020, 1, 2)},
      {dt(2020, 0, 1), 366, 0, 0, 0, dt(2021, 0, 1)},
      {dt(2020, 0, 1), 0, 0, 0, 4000000000000000000L, BV_DATETIME_NONE},  // far out of range, answered at once
      {dt(2020, 0, 1, 1), 0, -25, 0, 0, dt(2019, 11, 31)},
  };
  // Compares the printed forms, so a failure shows readable dates, and BV_DATETIME_NONE appears as
  // "<non-date>".
  for (const auto& c : cases) EXPECT_EQ(fmt(bv_datetime_add(c.from, c.d, c.h, c.m, c.s)), fmt(c.to)) << fmt(c.from);
}

TEST(DatetimeTest, AddMonths) {
  bv_test_core_init();
  EXPECT_EQ(bv_datetime_add_months(dt(2020, 0, 28), 0, 1), dt(2020, 1, 28));
  EXPECT_EQ(bv_datetime_add_months(dt(2020, 10, 15, 7, 8, 9), 0, 3), dt(2021, 1, 15, 7, 8, 9));
  EXPECT_EQ(bv_datetime_add_months(dt(2020, 0, 15), 0, -1), dt(2019, 11, 15));
  // December 2033 plus one month carries to year offset 64, one beyond what the packed year can
  // hold.
  EXPECT_EQ(bv_datetime_add_months(dt(2033, 11, 15), 0, 1), BV_DATETIME_NONE);
  // Day 29 is refused even though the target, February 2020, has one: the limit of 28 doesn't
  // depend on the month.
  EXPECT_BV_ASSERT(bv_datetime_add_months(dt(2020, 0, 29), 0, 1), "Bad day.");
  EXPECT_BV_ASSERT(bv_datetime_add(BV_DATETIME_NONE, 1, 0, 0, 0), "Argument date is illegal.");
}

TEST(DatetimeTest, FormatsAndParses) {
  bv_test_core_init();
  char buf[40];
  EXPECT_EQ(fmt(dt(2019, 2, 5, 14, 7, 9)), "05-Mar-2019 14:07:09");
  EXPECT_EQ(fmt(BV_DATETIME_NONE), "<non-date>");
  bv_datetime_precise_t p{dt(2019, 2, 5, 14, 7, 9), 123456};
  EXPECT_STREQ(bv_datetime_precise_format(&p, buf), "20190305 14:07:09.123");

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"05-Mar-2019", nullptr},
      {"5-Mar-2019", "Date format is dd-Mmm-yyyy."},
      {"05-Mar-2019 ", "Date format is dd-Mmm-yyyy."},
      {"05-mar-2019", "Unknown month. Use Jan, Feb, etc."},
      {"05-Mar-1969", "Year must be in the range [1970,2033]."},
      {"31-Apr-2020", "Non-existent date."},
      {"00-Jan-2020", "Non-existent date."},
  };
  for (const auto& c : cases) {
    // Starts at 0, so finding BV_DATETIME_NONE after an error proves that the parser wrote it.
    bv_datetime_t out = 0;
    const char* err = bv_date_parse(c.text, &out);
    if (c.error) {
      EXPECT_STREQ(err, c.error) << c.text;
      EXPECT_EQ(out, BV_DATETIME_NONE);
    } else {
      EXPECT_EQ(err, nullptr) << c.text;
      EXPECT_EQ(out, dt(2019, 2, 5));
    }
  }
  bv_datetime_t any = 0;
  EXPECT_EQ(bv_date_parse_or_any("*", &any), nullptr);
  EXPECT_EQ(any, BV_DATETIME_ANY);
  EXPECT_BV_ASSERT(bv_month_name(12), "Bad month number.");
  EXPECT_STREQ(bv_weekday_name(3, false), "Wednesday");
}

TEST(DatetimeTest, TimeRangeDiffAndWeekday) {
  bv_test_core_init();
  bv_datetime_t d = dt(2020, 0, 1);
  auto at = [&](unsigned h, unsigned m, unsigned s) { return dt(2020, 0, 1, h, m, s); };
  EXPECT_TRUE(bv_time_in_range(at(22, 0, 0), at(6, 0, 0), at(23, 30, 0)));
  EXPECT_TRUE(bv_time_in_range(at(22, 0, 0), at(6, 0, 0), at(5, 59, 59)));
  EXPECT_FALSE(bv_time_in_range(at(22, 0, 0), at(6, 0, 0), at(12, 0, 0)));
  EXPECT_TRUE(bv_time_in_range(at(8, 0, 0), at(17, 0, 0), at(8, 0, 0)));
  EXPECT_TRUE(bv_time_in_range(at(8, 0, 0), at(17, 0, 0), at(17, 0, 0)));
  // Both values share a date and take the direct subtraction; the next check crosses midnight and
  // takes the mktime path.
  EXPECT_EQ(bv_datetime_diff(at(1, 0, 0), d), 3600.0);
  EXPECT_EQ(bv_datetime_diff(dt(2020, 0, 2, 0, 0, 1), at(23, 59, 59)), 2.0);
  EXPECT_EQ(bv_datetime_weekday(dt(2019, 2, 5)), 2u);  // a Tuesday
  bv_datetime_t c = at(13, 14, 15);
  bv_datetime_clear_time(&c);
  EXPECT_EQ(c, d);
}

// Read by fake_gettime whichever clock id is asked for, so a test sets the time by assigning to
// it.
struct timespec g_fake_now;
int fake_gettime(clockid_t, struct timespec* out) {
  *out = g_fake_now;
  return 0;
}

TEST(DatetimeTest, MonotonicClockRounds) {
  bv_test_core_init();
  bv::low::ScopedOverride<decltype(bv_os_clock.clock_gettime)> o(bv_os_clock.clock_gettime, fake_gettime);
  // One nanosecond below the halfway point must round down to 1 ms, and the halfway point itself
  // up to 2 ms.
  g_fake_now = {0, 1499999};
  EXPECT_EQ(bv_clock_milliseconds(), 1u);
  g_fake_now = {0, 1500000};
  EXPECT_EQ(bv_clock_milliseconds(), 2u);
  g_fake_now = {2, 499};
  EXPECT_EQ(bv_clock_microseconds(), 2000000u);
  EXPECT_EQ(bv_clock_nanoseconds(), 2000000499u);
}

TEST(DatetimeTest, TimezoneTextHasSignAndFourDigits) {
  bv_test_core_init();
  char z[6];
  // The zone depends on the machine running the test, so only the length and the sign are checked.
  std::string s = bv_timezone_text(z);
  ASSERT_EQ(s.size(), 5u);
  EXPECT_TRUE(s[0] == '+' || s[0] == '-');
}

}  // namespace
