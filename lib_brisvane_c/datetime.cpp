/*
 * Builds, checks, shifts, compares and prints packed local date-times, and reads the clocks.
 * Values are created through bv_datetime_pack, which turns impossible fields into
 * BV_DATETIME_NONE, and the functions that consume a date mostly check it with bv_date_is_valid
 * first. Day and month arithmetic works on the calendar fields alone, whereas differences between
 * days and weekdays go through mktime and so depend on the process's time zone. The only shared
 * data are constant name tables; results go to the caller's buffers.
 */
#include "lib_brisvane_c/datetime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_clock.h"

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};

// Month is 0-11 and indexes the table, so callers must check it first. Testing year % 4 is enough
// for 1970-2033, because 2000 is a leap year and no other century year falls in the range.
unsigned month_length(unsigned month, unsigned year) {
  static const unsigned kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 1 && year % 4 == 0) return 29;
  return kLen[month];
}

// Signed and wider than the packed fields, so that arithmetic can pass through values such as
// second -31 before carrying.
struct Fields {
  long year, month, day, hour, minute, second;
};

Fields unpack(bv_datetime_t dt) {
  return {static_cast<long>(bv_datetime_year(dt)), static_cast<long>(bv_datetime_month(dt)),
          static_cast<long>(bv_datetime_day(dt)),  static_cast<long>(bv_datetime_hour(dt)),
          static_cast<long>(bv_datetime_minute(dt)), static_cast<long>(bv_datetime_second(dt))};
}

// struct tm also counts months from 0, so only the year needs an offset. A leap second (tm_sec 60)
// or a year outside the packed range comes out as BV_DATETIME_NONE.
bv_datetime_t from_tm(const struct tm& t) {
  return bv_datetime_pack(static_cast<unsigned>(t.tm_year + 1900), static_cast<unsigned>(t.tm_mon),
                          static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
                          static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec));
}

// Brings low into [0, base) and carries whole bases into high; the same
// result as stepping one base at a time, without a loop as long as the
// argument.
void carry(long& low, long& high, long base) {
  // Division truncates toward zero, so a negative low can leave a negative remainder, which then
  // borrows one more base. With low -31 and base 60, q is 0, low becomes 29 and high drops by 1.
  long q = low / base;
  low -= q * base;
  if (low < 0) {
    low += base;
    --q;
  }
  high += q;
}

}  // namespace

bv_datetime_t bv_datetime_pack(unsigned year, unsigned month, unsigned day, unsigned hour,
                               unsigned minute, unsigned second) {
  // The parameters are unsigned, so a negative value passed in arrives as a huge one and fails
  // here.
  if (year < 1970 || year > 2033 || month > 11 || hour > 23 || minute > 59 || second > 59)
    return BV_DATETIME_NONE;
  // Relies on the month check above, since month_length indexes its table without one.
  if (day < 1 || day > month_length(month, year)) return BV_DATETIME_NONE;
  return ((year - 1970) << 26) | (month << 22) | (day << 17) | (hour << 12) | (minute << 6) | second;
}

bv_datetime_t bv_datetime_now() {
  time_t now = bv_os_clock.time(nullptr);
  if (now == static_cast<time_t>(-1)) return BV_DATETIME_NONE;
  struct tm t;
  if (!localtime_r(&now, &t)) return BV_DATETIME_NONE;
  return from_tm(t);
}

bv_datetime_t bv_date_today() {
  bv_datetime_t dt = bv_datetime_now();
  // The mask clears the 17 time bits. BV_DATETIME_NONE has to bypass it, or it would turn into
  // 0xFFFE0000 and no longer compare equal to the error value.
  return dt == BV_DATETIME_NONE ? dt : (dt & ~0x1FFFFu);
}

void bv_datetime_now_precise(bv_datetime_precise_t* out) {
  BV_ASSERT(out, "NULL input!");
  struct timespec ts;
  if (bv_os_clock.clock_gettime(CLOCK_REALTIME, &ts) != 0) BV_FAIL("gettimeofday() failed! (errno=%d)", errno);
  struct tm t;
  // Both parts come from the same clock reading, so the microseconds belong to the second stored
  // beside them. They are filled in even when the conversion to local time fails.
  time_t secs = ts.tv_sec;
  out->datetime = localtime_r(&secs, &t) ? from_tm(t) : BV_DATETIME_NONE;
  out->microseconds = static_cast<uint32_t>(ts.tv_nsec / 1000);
}

// The year needs no check, as its 6 bits span exactly 1970-2033. BV_DATETIME_NONE and
// BV_DATETIME_ANY both have 15 in the month field and are rejected by the month test.
bool bv_date_is_valid(bv_datetime_t dt) {
  unsigned month = bv_datetime_month(dt), day = bv_datetime_day(dt);
  if (month > 11 || day < 1 || day > month_length(month, bv_datetime_year(dt))) return false;
  return bv_time_is_valid(dt);
}

bool bv_time_is_valid(bv_datetime_t dt) {
  // The bit fields are wider than the legal ranges: 5 bits hold hours up to 31, and 6 bits hold
  // minutes and seconds up to 63.
  return bv_datetime_hour(dt) <= 23 && bv_datetime_minute(dt) <= 59 && bv_datetime_second(dt) <= 59;
}

unsigned bv_days_in_month(unsigned month, unsigned year) {
  BV_ASSERT(month <= 11, "Bad month.");
  BV_ASSERT(year >= 1970, "Year too small.");
  BV_ASSERT(year <= 2033, "Year too big.");
  return month <= 11 ? month_length(month, year) : 0;
}

const char* bv_month_name(unsigned month) {
  if (month > 11) {
    BV_FAIL("Bad month number.");
    return "";
  }
  return kMonths[month];
}

const char* bv_weekday_name(unsigned weekday, bool short_form) {
  if (weekday > 6) {
    BV_FAIL("Bad argument.");
    return "";
  }
  return short_form ? kShortDays[weekday] : kLongDays[weekday];
}

// Does no validation and leaves tm_wday and tm_yday at 0. Callers that go on to mktime overwrite
// tm_isdst with -1.
void bv_datetime_to_tm(bv_datetime_t dt, struct tm* out) {
  std::memset(out, 0, sizeof *out);
  out->tm_year = static_cast<int>(bv_datetime_year(dt)) - 1900;
  out->tm_mon = static_cast<int>(bv_datetime_month(dt));
  out->tm_mday = static_cast<int>(bv_datetime_day(dt));
  out->tm_hour = static_cast<int>(bv_datetime_hour(dt));
  out->tm_min = static_cast<int>(bv_datetime_minute(dt));
  out->tm_sec = static_cast<int>(bv_datetime_second(dt));
  out->tm_isdst = 0;
}

// The offsets may have either sign and needn't be normalised. Adding 36 hours to 31 January 12:00
// gives hour 48, which carries 2 days and leaves hour 0, so the result is 2 February 00:00.
bv_datetime_t bv_datetime_add(bv_datetime_t dt, long days, long hours, long minutes, long seconds) {
  if (!bv_date_is_valid(dt)) {
    BV_FAIL("Argument date is illegal.");
    return BV_DATETIME_NONE;
  }
  Fields f = unpack(dt);
  f.hour += hours;
  f.minute += minutes;
  f.second += seconds;
  // Carries must run from seconds upwards, because each one changes the field that the next has to
  // normalise; what is left over ends up in days.
  carry(f.second, f.minute, 60);
  carry(f.minute, f.hour, 60);
  carry(f.hour, days, 24);
  // Whole days move one at a time across month and year ends.
  for (; days > 0; --days) {
    // However large the count is, the walk stops as soon as the year leaves 1970-2033, so it takes
    // at most about 64 years of daily steps.
    if (++f.day > static_cast<long>(month_length(f.month, f.year))) {
      f.day = 1;
      if (++f.month == 12) {
        f.month = 0;
        if (++f.year > 2033) return BV_DATETIME_NONE;
      }
    }
  }
  for (; days < 0; ++days) {
    if (--f.day == 0) {
      if (--f.month < 0) {
        f.month = 11;
        if (--f.year < 1970) return BV_DATETIME_NONE;
      }
      // The length is looked up after month and year have moved back: one day before 1 March 2020
      // is day 29 of February.
      f.day = month_length(f.month, f.year);
    }
  }
  return bv_datetime_pack(f.year, f.month, f.day, f.hour, f.minute, f.second);
}

bv_datetime_t bv_datetime_add_months(bv_datetime_t dt, long years, long months) {
  if (!bv_date_is_valid(dt)) {
    BV_FAIL("Argument date is illegal.");
    return BV_DATETIME_NONE;
  }
  // Each month has at least 28 days, so with this limit the day exists in the target month and
  // needs no clamping.
  if (bv_datetime_day(dt) > 28) {
    BV_FAIL("Bad day.");
    return BV_DATETIME_NONE;
  }
  long month = months + bv_datetime_month(dt);
  // Here year is the packed offset from 1970. November 2020 plus 3 months gives month 13 and year
  // 50, which carry turns into month 1 and year 51, February 2021.
  long year = years + (dt >> 26);
  carry(month, year, 12);
  // Checked before packing, because an offset outside 0-63 wouldn't fit the 6-bit year field.
  if (year < 0 || year > 63) return BV_DATETIME_NONE;
  // The low 22 bits, day and time of day, are taken over unchanged.
  bv_datetime_t r = (static_cast<uint32_t>(year) << 26) | (static_cast<uint32_t>(month) << 22) | (dt & 0x3FFFFFu);
  BV_ASSERT(bv_date_is_valid(r), "result date is illegal.");
  return r;
}

void bv_datetime_clear_time(bv_datetime_t* dt) {
  BV_ASSERT(bv_date_is_valid(*dt), "Argument date is illegal.");
  *dt &= ~0x1FFFFu;
}

double bv_datetime_diff(bv_datetime_t dt1, bv_datetime_t dt2) {
  BV_ASSERT(bv_date_is_valid(dt1), "dt1 is illegal.");
  BV_ASSERT(bv_date_is_valid(dt2), "dt2 is illegal.");
  // Shifting out the time bits compares the dates. Two times on one date are subtracted directly
  // as seconds of the day, without mktime or the time zone.
  if ((dt1 >> 17) == (dt2 >> 17)) {
    auto secs = [](bv_datetime_t d) {
      return static_cast<long>(bv_datetime_hour(d) * 3600 + bv_datetime_minute(d) * 60 + bv_datetime_second(d));
    };
    return static_cast<double>(secs(dt1) - secs(dt2));
  }
  struct tm t1, t2;
  bv_datetime_to_tm(dt1, &t1);
  bv_datetime_to_tm(dt2, &t2);
  // A value of -1 lets mktime work out for each date whether daylight saving time applies, so a
  // change between the two dates is counted in the difference.
  t1.tm_isdst = -1;
  t2.tm_isdst = -1;
  time_t a = mktime(&t1);
  BV_ASSERT(a != static_cast<time_t>(-1), "Tm1 didn't convert properly.");
  time_t b = mktime(&t2);
  BV_ASSERT(b != static_cast<time_t>(-1), "Tm2 didn't convert properly.");
  return difftime(a, b);
}

unsigned bv_datetime_weekday(bv_datetime_t dt) {
  struct tm t;
  bv_datetime_to_tm(dt, &t);
  t.tm_isdst = -1;
  // mktime is called for its side effect: it computes tm_wday, with 0 for Sunday, the same
  // numbering that bv_weekday_name uses.
  BV_ASSERT(mktime(&t) != static_cast<time_t>(-1), "Bad datetime.");
  BV_ASSERT(t.tm_wday >= 0 && t.tm_wday <= 6, "Bad result.");
  return static_cast<unsigned>(t.tm_wday);
}

bool bv_time_in_range(bv_datetime_t lo, bv_datetime_t hi, bv_datetime_t v) {
  BV_ASSERT(bv_time_is_valid(lo), "arg_lo.");
  BV_ASSERT(bv_time_is_valid(hi), "Bad time: arg_hi.");
  BV_ASSERT(bv_time_is_valid(v), "Bad time: arg_v.");
  // Only the time bits are compared, so the three arguments may carry different dates.
  lo &= 0x1FFFFu;
  hi &= 0x1FFFFu;
  v &= 0x1FFFFu;
  // For 22:00 to 06:00, 23:30 passes the first test and 05:59:59 the second, while 12:00 fails
  // both. Both ends are inclusive; when lo equals hi, only that second matches.
  if (hi < lo) return v >= lo || v <= hi;
  return v >= lo && v <= hi;
}

double bv_datetime_precise_diff(const bv_datetime_precise_t* dt1, const bv_datetime_precise_t* dt2) {
  BV_ASSERT(dt1, "p_dt_tv1 is NULL!");
  BV_ASSERT(dt2, "p_dt_tv2 is NULL!");
  BV_ASSERT(bv_date_is_valid(dt1->datetime), "dt1 is illegal.");
  BV_ASSERT(bv_date_is_valid(dt2->datetime), "dt2 is illegal.");
  struct tm t1, t2;
  bv_datetime_to_tm(dt1->datetime, &t1);
  bv_datetime_to_tm(dt2->datetime, &t2);
  t1.tm_isdst = -1;
  t2.tm_isdst = -1;
  time_t a = mktime(&t1);
  BV_ASSERT(a != static_cast<time_t>(-1), "tm1 didn't convert properly.");
  time_t b = mktime(&t2);
  BV_ASSERT(b != static_cast<time_t>(-1), "tm2 didn't convert properly.");
  // The microseconds are subtracted as doubles, since the unsigned difference would wrap. From 9.9
  // s to 10.2 s this gives 1 + (200000 - 900000) / 1e6 = 0.3.
  return difftime(a, b) + (static_cast<double>(dt1->microseconds) - dt2->microseconds) / 1e6;
}

// Measures by the wall clock, so setting the system time changes the result and can make it
// negative. For intervals that must not jump, use the bv_clock functions.
double bv_datetime_precise_elapsed(const bv_datetime_precise_t* dt) {
  bv_datetime_precise_t now;
  bv_datetime_now_precise(&now);
  return bv_datetime_precise_diff(&now, dt);
}

char* bv_date_format(bv_datetime_t dt, char* buffer) {
  BV_ASSERT(bv_date_is_valid(dt), "Illegal date.");
  std::snprintf(buffer, 40, "%02u-%s-%04u", bv_datetime_day(dt), bv_month_name(bv_datetime_month(dt) % 12),
                bv_datetime_year(dt));
  return buffer;
}

char* bv_time_format(bv_datetime_t dt, char* buffer) {
  BV_ASSERT(bv_date_is_valid(dt), "Illegal date.");
  std::snprintf(buffer, 40, "%02u:%02u:%02u", bv_datetime_hour(dt), bv_datetime_minute(dt), bv_datetime_second(dt));
  return buffer;
}

char* bv_datetime_format(bv_datetime_t dt, char* buffer) {
  if (!bv_date_is_valid(dt)) {
    std::strcpy(buffer, "<non-date>");
    return buffer;
  }
  char d[40], t[40];
  std::snprintf(buffer, 40, "%s %s", bv_date_format(dt, d), bv_time_format(dt, t));
  return buffer;
}

char* bv_datetime_format_zone(bv_datetime_t dt, char* buffer) {
  BV_ASSERT(bv_date_is_valid(dt), "Illegal date.");
  char z[6];
  bv_datetime_format(dt, buffer);
  std::strcat(buffer, " ");
  // Date and time take 20 characters, and the space and zone add 6, so the text with its
  // terminator fits a 40-byte buffer.
  std::strcat(buffer, bv_timezone_text(z));
  return buffer;
}

char* bv_timezone_text(char* buffer) {
  // Written first, so that each early return below leaves the placeholder for an unknown zone.
  std::strcpy(buffer, "+????");
  time_t now = bv_os_clock.time(nullptr);
  struct tm g, l;
  if (now == static_cast<time_t>(-1) || !gmtime_r(&now, &g) || !localtime_r(&now, &l)) return buffer;
  bv_datetime_t gu = from_tm(g), lo = from_tm(l);
  if (gu == BV_DATETIME_NONE || lo == BV_DATETIME_NONE) return buffer;
  // Both broken-down times are read as local calendar values, so their
  // difference is the zone offset.
  long minutes = static_cast<long>(bv_datetime_diff(lo, gu)) / 60;
  // The sign is split off so that the division and remainder work on a positive number: -330
  // minutes becomes 5 and 30, printed as -0530.
  unsigned long a = static_cast<unsigned long>(minutes < 0 ? -minutes : minutes);
  // Limits the hours to two digits, which keeps the text at 5 characters plus terminator, the 6
  // bytes copied below.
  if (a > 24 * 60) return buffer;
  char text[32];
  int n = std::snprintf(text, sizeof text, "%c%02lu%02lu", minutes < 0 ? '-' : '+', a / 60, a % 60);
  BV_ASSERT(n == 5, "Result.");
  std::memcpy(buffer, text, 6);
  return buffer;
}

char* bv_datetime_precise_format(const bv_datetime_precise_t* dt, char* buffer) {
  bv_datetime_t d = dt->datetime;
  if (!bv_date_is_valid(d)) {
    std::strcpy(buffer, "<non-date>");
    return buffer;
  }
  // Months are stored from 0, hence the + 1. Microseconds are cut to milliseconds, not rounded:
  // 123456 prints as 123.
  std::snprintf(buffer, 40, "%04u%02u%02u %02u:%02u:%02u.%03u", bv_datetime_year(d), bv_datetime_month(d) + 1,
                bv_datetime_day(d), bv_datetime_hour(d), bv_datetime_minute(d), bv_datetime_second(d),
                dt->microseconds / 1000);
  return buffer;
}

const char* bv_date_parse(const char* text, bv_datetime_t* out) {
  *out = BV_DATETIME_NONE;
  auto digit = [&](int i) { return text[i] >= '0' && text[i] <= '9'; };
  auto alpha = [&](int i) {
    return (text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z');
  };
  // The length test must stay first, because the tests after it index up to position 10.
  if (std::strlen(text) != 11 || !digit(0) || !digit(1) || text[2] != '-' || !alpha(3) || !alpha(4) ||
      !alpha(5) || text[6] != '-' || !digit(7) || !digit(8) || !digit(9) || !digit(10))
    return "Date format is dd-Mmm-yyyy.";
  // 12 marks "not found". The comparison is case-sensitive, so "05-mar-2019" passes the shape test
  // but fails here.
  unsigned month = 12;
  for (unsigned m = 0; m < 12; ++m)
    if (std::strncmp(text + 3, kMonths[m], 3) == 0) month = m;
  if (month == 12) return "Unknown month. Use Jan, Feb, etc.";
  unsigned year = static_cast<unsigned>((text[7] - '0') * 1000 + (text[8] - '0') * 100 + (text[9] - '0') * 10 +
                                        (text[10] - '0'));
  // Tested separately to give its own message; what bv_datetime_pack can still refuse is a day the
  // month doesn't have, such as 31-Apr.
  if (year < 1970 || year > 2033) return "Year must be in the range [1970,2033].";
  unsigned day = static_cast<unsigned>((text[0] - '0') * 10 + (text[1] - '0'));
  bv_datetime_t dt = bv_datetime_pack(year, month, day, 0, 0, 0);
  if (dt == BV_DATETIME_NONE) return "Non-existent date.";
  *out = dt;
  return nullptr;
}

const char* bv_date_parse_or_any(const char* text, bv_datetime_t* out) {
  if (std::strcmp(text, "*") == 0) {
    *out = BV_DATETIME_ANY;
    return nullptr;
  }
  return bv_date_parse(text, out);
}

// The monotonic clock isn't moved by setting the system time. Its starting point is arbitrary, so
// only differences between readings mean anything.
uint64_t bv_clock_nanoseconds() {
  struct timespec ts;
  if (bv_os_clock.clock_gettime(CLOCK_MONOTONIC, &ts) != 0) BV_FAIL("Error getting time (errno=%d).", errno);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Adding half a unit before dividing rounds to the nearest: 2 s and 499 ns gives 2000000, and 500
// ns would give 2000001.
uint64_t bv_clock_microseconds() { return (bv_clock_nanoseconds() + 500) / 1000; }

uint64_t bv_clock_milliseconds() { return (bv_clock_nanoseconds() + 500000) / 1000000; }
