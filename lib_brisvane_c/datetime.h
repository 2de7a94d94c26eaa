// Packed local date-times and monotonic clocks.
//
// bv_datetime_t packs a local calendar date and time into 32 bits, most
// significant first: year - 1970 (6 bits, so 1970-2033), month 0-11 (4),
// day 1-31 (5), hour (5), minute (6), second (6). Bits 0-16 are the time of
// day. Values of the range compare in time order as unsigned numbers.
// BV_DATETIME_NONE (-1) reports an impossible date; BV_DATETIME_ANY (-2) is
// the parser's "*". Misuse (illegal arguments where a legal date is
// required) is an assertion; constructors and arithmetic give -1.
//
// All calendar values are local time. Clocks are read through the clock
// seam (low/os_clock.h). Everything here is reentrant.
#pragma once

#include <cstdint>
#include <ctime>

using bv_datetime_t = uint32_t;

constexpr bv_datetime_t BV_DATETIME_NONE = 0xFFFFFFFFu;
constexpr bv_datetime_t BV_DATETIME_ANY = 0xFFFFFFFEu;

struct bv_datetime_precise_t {
  bv_datetime_t datetime;
  uint32_t microseconds;
};

// Construction and checks.
bv_datetime_t bv_datetime_pack(unsigned year, unsigned month, unsigned day, unsigned hour,
                               unsigned minute, unsigned second);
bv_datetime_t bv_datetime_now();
bv_datetime_t bv_date_today();
void bv_datetime_now_precise(bv_datetime_precise_t* out);
bool bv_date_is_valid(bv_datetime_t dt);
bool bv_time_is_valid(bv_datetime_t dt);
unsigned bv_days_in_month(unsigned month, unsigned year);
const char* bv_month_name(unsigned month);
const char* bv_weekday_name(unsigned weekday, bool short_form);
void bv_datetime_to_tm(bv_datetime_t dt, struct tm* out);

// Field accessors (no checks).
inline unsigned bv_datetime_year(bv_datetime_t dt) { return (dt >> 26) + 1970; }
inline unsigned bv_datetime_month(bv_datetime_t dt) { return (dt >> 22) & 0xF; }
inline unsigned bv_datetime_day(bv_datetime_t dt) { return (dt >> 17) & 0x1F; }
inline unsigned bv_datetime_hour(bv_datetime_t dt) { return (dt >> 12) & 0x1F; }
inline unsigned bv_datetime_minute(bv_datetime_t dt) { return (dt >> 6) & 0x3F; }
inline unsigned bv_datetime_second(bv_datetime_t dt) { return dt & 0x3F; }

// Arithmetic.
bv_datetime_t bv_datetime_add(bv_datetime_t dt, long days, long hours, long minutes, long seconds);
bv_datetime_t bv_datetime_add_months(bv_datetime_t dt, long years, long months);
void bv_datetime_clear_time(bv_datetime_t* dt);
// Seconds from dt2 to dt1 (dt1 - dt2).
double bv_datetime_diff(bv_datetime_t dt1, bv_datetime_t dt2);
unsigned bv_datetime_weekday(bv_datetime_t dt);
// Whether the time of day of v lies in [lo, hi]; wraps past midnight when
// hi is earlier than lo.
bool bv_time_in_range(bv_datetime_t lo, bv_datetime_t hi, bv_datetime_t v);
double bv_datetime_precise_diff(const bv_datetime_precise_t* dt1, const bv_datetime_precise_t* dt2);
double bv_datetime_precise_elapsed(const bv_datetime_precise_t* dt);

// Text. Buffers of 40 bytes unless stated; each returns the buffer.
char* bv_date_format(bv_datetime_t dt, char* buffer);      // 05-Mar-2019
char* bv_time_format(bv_datetime_t dt, char* buffer);      // 14:07:09
char* bv_datetime_format(bv_datetime_t dt, char* buffer);  // both, or "<non-date>"
char* bv_datetime_format_zone(bv_datetime_t dt, char* buffer);
char* bv_timezone_text(char* buffer6);  // "+0100", "+????" when unknown
char* bv_datetime_precise_format(const bv_datetime_precise_t* dt, char* buffer);
// NULL on success, else an error text; *out is -1 unless a date was made.
const char* bv_date_parse(const char* text, bv_datetime_t* out);
const char* bv_date_parse_or_any(const char* text, bv_datetime_t* out);

// Monotonic clock.
uint64_t bv_clock_nanoseconds();
uint64_t bv_clock_microseconds();
uint64_t bv_clock_milliseconds();
