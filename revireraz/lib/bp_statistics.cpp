/*
 * Keeps a set of 64-bit counters that several threads may add to, and saves them in a small
 * checksummed file. Additions go through AddOne, an atomic add, and Changed then marks the object
 * and advances generation. A write takes write_mutex, notes generation, builds the image and
 * replaces the file; written then tells queued writers whether anything is left to save. Loading
 * adds a stored image onto the counters and must finish before the object is shared, since it may
 * reallocate them. A table gives ids their names, the bucket functions turn sizes, counts and
 * times into ids, and the operation functions total byte counts in a separate plain struct.
 */
#include "revireraz/lib/bp_statistics.h"

#include <cstdio>
#include <cstring>

#include <initializer_list>
#include <mutex>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/sf_md5.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_file_replace.h"
#include "revireraz/lib/bp_wrapper.h"


namespace {

constexpr uint32_t kMagic1 = 0xDE7F821A;
constexpr uint32_t kMagic2 = 0xB521DE33;
constexpr uint32_t kOpMagic1 = 0x45A967BB;
constexpr uint32_t kOpMagic2 = 0x92E1A442;
constexpr uint64_t kMiB = 1ULL << 20;
// 1 GiB: how far a counter listed in kDrift may move, up or down, before
// bp_statistics_write_on_drift saves.
constexpr uint64_t kDriftLimit = 1ULL << 30;
// The position in this list is also the index into bp_statistics_t::snapshot, so both must keep
// the same length and the loops over 4 must follow.
constexpr uint32_t kDrift[] = {BP_STAT_INPUT_BYTES, BP_STAT_DATA_BYTES, BP_STAT_DISK, BP_STAT_DELETED_BYTES};
// Limit passed when reading the file. An image takes 20 bytes plus 8 per counter, so this leaves
// room for 12797 counters.
constexpr uint64_t kMaxFileBytes = 102400;

// One named counter, or one named array of counters that occupies consecutive ids.
struct Entry {
  uint32_t first;
  const char* name;
  // Number of ids the entry covers; 1 means a plain counter, whose name gets no index.
  uint32_t count;
  // Length of the inner dimension for a two-dimensional array, or 0 when the name takes at most
  // one index.
  uint32_t second;
};

// The table is included with BP_STAT_ENTRY defined to build one initialiser per row, so a row's
// argument order has to match the macro.
constexpr Entry kEntries[] = {
#define BP_STAT_ENTRY(first, constant, name, count, second) {first, name, count, second},
#include "revireraz/lib/bp_statistics_table.def"
#undef BP_STAT_ENTRY
};

// Each entry must start where the previous one ended: after first 5 and count 3 the next first
// must be 8. Name lookups that ignore the result of bp_statistics_name rely on this, because it
// gives each id below BP_STAT_COUNT a name.
constexpr bool EntriesContiguous() {
  uint32_t next = 0;
  for (const auto& e : kEntries) {
    if (e.first != next) return false;
    next = e.first + e.count;
  }
  return next == BP_STAT_COUNT;
}
static_assert(EntriesContiguous(), "statistic ids must run 0..593 without gaps");

// False (after the assertion handler has returned) for an id no counter
// has; callers then leave the counters alone.
bool CheckId(uint32_t id) {
  if (id < BP_STAT_COUNT) return true;
  // Only reached for a bad id. The handler may return, so the false below is what actually
  // protects the array access in the callers.
  BV_FAIL("Invalid statistic %d", (int)id);
  return false;
}

}  // namespace

// The two magic numbers are the first and last members, so bp_statistics_check can notice a wrong
// pointer or an overwrite at either end.
struct bp_statistics_t {
  uint32_t magic1 = kMagic1;
  // Holds count elements, which can be more than BP_STAT_COUNT after loading a file that declares
  // more counters.
  std::unique_ptr<std::atomic<int64_t>[]> counters;
  // One mark per counter, set once its negative value has been logged, so that a counter staying
  // below zero does not flood the log.
  std::vector<std::atomic<bool>> warned;
  // What bp_statistics_is_changed reports. Writers decide by generation and written instead.
  std::atomic<uint32_t> changed{0};
  // Counts changes; a write records the count its image was taken at, so a
  // later write with nothing newer to carry is skipped.
  std::atomic<uint64_t> generation{0};
  std::mutex write_mutex;  // one file write at a time; guards written
  uint64_t written = 0;    // generation the file holds
  // Values of the kDrift counters at the last snapshot, the base from which drift is measured.
  std::atomic<int64_t> snapshot[4] = {};
  uint32_t count = 0;
  uint32_t magic2 = kMagic2;

  // The loop is needed because a new array of atomics is not guaranteed to start at zero before
  // C++20.
  explicit bp_statistics_t(uint32_t n) : counters(new std::atomic<int64_t>[n]), warned(n), count(n) {
    for (uint32_t i = 0; i < n; ++i) counters[i].store(0);
  }
  // Only while loading, before the object is shared.
  void Grow(uint32_t n) {
    // Atomics can be neither copied nor moved, so the values are carried over one by one into a
    // new array. Counters past the old count start at 0.
    std::unique_ptr<std::atomic<int64_t>[]> bigger(new std::atomic<int64_t>[n]);
    for (uint32_t i = 0; i < n; ++i) bigger[i].store(i < count ? counters[i].load() : 0);
    counters = std::move(bigger);
    // A vector of atomics cannot be resized either, so a fresh one is swapped in; marks set
    // earlier are forgotten.
    std::vector<std::atomic<bool>> marks(n);
    warned.swap(marks);
    count = n;
  }
};

namespace {

void LogNegative(bp_statistics_t* s, bv_log* log, uint32_t id, int64_t amount, int64_t now) {
  // The log is tested first, so a call without one does not use up the counter's single message.
  // The exchange lets just one of several racing threads log.
  if (log == nullptr || s->warned[id].exchange(true)) return;
  char name[BP_STAT_NAME_MAX];
  // Fails for ids at or above BP_STAT_COUNT, which can occur while loading a file with more
  // counters; the number is logged then.
  if (bp_statistics_name(id, name))
    log_print(log, 4, __FILE__, __func__, __LINE__, "Statistic field %s has become negative when adding %li; the result was %li.",
              name, (long)amount, (long)now);
  else
    log_print(log, 4, __FILE__, __func__, __LINE__,
              "Statistic field (unknown stat %lu) has become negative when adding %li; the result was %li.",
              (unsigned long)id, (long)amount, (long)now);
}

// One addition; count_negative is false while loading the file.
void AddOne(bp_statistics_t* s, bv_log* log, uint32_t id, int64_t amount, bool count_negative) {
  // fetch_add returns the old value, so adding amount again gives the result of this very addition
  // even when other threads add at the same time.
  int64_t now = s->counters[id].fetch_add(amount) + amount;
  if (now >= 0) return;
  LogNegative(s, log, id, amount, now);
  // Counts only the step from non-negative to negative. A counter at 5 given -7 becomes -2 and is
  // counted; a further -1 makes it -3 but the old value was already negative, so it is not. The
  // negative value itself stays in the counter.
  if (count_negative && now - amount >= 0) s->counters[BP_STAT_NEGATIVE_COUNT].fetch_add(1);
}

void Warn(bv_log* log, const char* file, const char* function, unsigned line, const char* text) {
  if (log != nullptr) log_print(log, 6, file, function, line, "%s", text);
}

// Call it after the counters have been altered: a writer reads generation before taking its image,
// so whatever generation already covers must be in the counters by then.
void Changed(bp_statistics_t* s) {
  s->changed.store(1);
  s->generation.fetch_add(1);
}

// Maps a density to one of ten columns that double in width: 0, 1, 2-3, 4-7 and so on to 128-255
// in column 8, and 256 or more in column 9. A density of 5 fails the test at k = 2 (5 > 3) and
// passes at k = 3 (5 <= 7).
uint32_t ClustersPerMiBColumn(uint64_t d) {
  if (d == 0) return 0;
  if (d == 1) return 1;
  for (uint32_t k = 2; k <= 8; ++k)
    if (d <= (1ULL << k) - 1) return k;
  return 9;
}

// False (after the assertion handler has returned) for anything but the
// three usage groups.
bool CheckUsageGroup(uint32_t group) {
  switch (group) {
    case BP_STAT_CLUSTER_USAGE_REFERENCED:
    case BP_STAT_CLUSTER_USAGE_TRUNCATED:
    case BP_STAT_CLUSTER_USAGE_SERIALSED:
      return true;
    default:
      BV_FAIL("Illegal cluster usage statistics group %u.", group);
      return false;
  }
}

// Adds a blob to the fragmentation counters with sign 1 or takes it out with -1. Removal only
// cancels an addition when given the same length and clusters, as the buckets are worked out anew
// from them.
void BlobSize(bp_statistics_t* s, bv_log* log, uint64_t length, uint64_t clusters, int64_t sign) {
  bp_statistics_check(s);
  // Rounds up to whole MiB, so only a length of 0 gives 0, the case the next line keeps from
  // dividing. With 3 MiB plus one byte and 10 clusters, mib is 4 and density 2, which leads to
  // size row 2 and column 2.
  uint64_t mib = (length + kMiB - 1) / kMiB;
  uint64_t density = mib == 0 ? 0 : clusters / mib;
  AddOne(s, log, bp_statistics_fragmentation_bucket(length, density), sign, true);
  // The summary is weighted by size: the blob in the example above moves its column by 4, while
  // its fragmentation bucket moves by 1.
  AddOne(s, log, bp_statistics_fragmentation_summary_bucket(density), sign * (int64_t)mib, true);
  AddOne(s, log, BP_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT, sign * (int64_t)clusters, true);
  Changed(s);
}

// Writes the lowest byte first whatever the host's byte order, so 0x0102 in 4 bytes becomes 02 01
// 00 00. GetLe reverses it.
void PutLe(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t GetLe(const uint8_t* p, int n) {
  // Starts at the last byte, which is the most significant, and shifts it up as lower bytes
  // follow.
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

bp_statistics_t* bp_statistics_create() { return new bp_statistics_t(BP_STAT_COUNT); }

void bp_statistics_check(const bp_statistics_t* s) {
  if (s == nullptr) BV_FAIL("Pointer is NULL.");
  if (s->magic1 != kMagic1) BV_FAIL("Mag1.");
  if (s->magic2 != kMagic2) BV_FAIL("Mag2.");
}

void bp_statistics_destroy(bp_statistics_t* s) {
  bp_statistics_check(s);
  // Both marks are replaced before the memory is released, so they no longer match what
  // bp_statistics_check expects.
  s->magic1 = 0x21807DE5;
  s->magic2 = 0x4ADE21CC;
  delete s;
}

bp_statistics_t* bp_statistics_copy(const bp_statistics_t* s) {
  bp_statistics_check(s);
  // The copy has exactly BP_STAT_COUNT counters, so extra ones that s took from a larger file are
  // left out. Log marks and the snapshot start afresh.
  auto* copy = new bp_statistics_t(BP_STAT_COUNT);
  for (uint32_t i = 0; i < BP_STAT_COUNT; ++i) {
    int64_t v = s->counters[i].load();
    // Negative values become 0 in the copy, while the source keeps them.
    copy->counters[i].store(v < 0 ? 0 : v);
  }
  copy->changed.store(1);
  return copy;
}

void bp_statistics_reset(bp_statistics_t* s) {
  bp_statistics_check(s);
  for (uint32_t i = 0; i < s->count; ++i) s->counters[i].store(0);
  // The mark is cleared although generation advances below, so bp_statistics_is_changed answers
  // false while bp_statistics_write_changed still saves the zeros.
  s->changed.store(0);
  s->generation.fetch_add(1);  // the file no longer matches
}

bool bp_statistics_is_changed(const bp_statistics_t* s) {
  bp_statistics_check(s);
  return s->changed.load() != 0;
}

uint32_t bp_statistics_counter_count(const bp_statistics_t* s) {
  bp_statistics_check(s);
  return s->count;
}

int64_t bp_statistics_get(const bp_statistics_t* s, uint32_t id) {
  // A bad id reads as 0, which a caller cannot tell from a counter that is 0.
  if (!CheckId(id)) return 0;
  return s->counters[id].load();
}

// Returns the larger of the counter and value; passing 0 hides a counter that has gone negative.
int64_t bp_statistics_get_max(const bp_statistics_t* s, uint32_t id, int64_t value) {
  int64_t v = bp_statistics_get(s, id);
  return v > value ? v : value;
}

// Finds the entry whose id range holds id and builds the name from it. The buffer needs room for
// BP_STAT_NAME_MAX characters and is left untouched when false is returned.
bool bp_statistics_name(uint32_t id, char* buffer) {
  for (const auto& e : kEntries) {
    if (id < e.first || id >= e.first + e.count) continue;
    uint32_t index = id - e.first;
    int n;
    if (e.count == 1)
      n = std::snprintf(buffer, BP_STAT_NAME_MAX, "%s", e.name);
    else if (e.second == 0)
      n = std::snprintf(buffer, BP_STAT_NAME_MAX, "%s[%i]", e.name, (int)index);
    else
      n = std::snprintf(buffer, BP_STAT_NAME_MAX, "%s[%i][%d]", e.name, (int)(index / e.second), (int)(index % e.second));
    // snprintf returns the length the full text would have had, so a result this large means the
    // name was cut.
    if (n >= (int)BP_STAT_NAME_MAX) BV_FAIL("Statistic name too long: %s", e.name);
    return true;
  }
  return false;
}

uint32_t bp_statistics_id_by_name(const char* text) {
  char name[BP_STAT_NAME_MAX];
  // Runs from the highest id down to 0, testing before the decrement so the unsigned id ends the
  // loop correctly. If names were equal, the highest id would win. An array element only matches
  // with its index, as in name[3].
  for (uint32_t id = BP_STAT_COUNT; id-- > 0;) {
    bp_statistics_name(id, name);
    if (bv_string_equal(name, text, BV_STRING_IGNORE_CASE)) return id;
  }
  return BP_STAT_END;
}

uint32_t bp_statistics_max_name_length() {
  // Worked out on the first call and kept, as the names are fixed at compile time. The terminating
  // zero is not included.
  static const uint32_t longest = [] {
    uint32_t m = 0;
    char name[BP_STAT_NAME_MAX];
    for (uint32_t id = 0; id < BP_STAT_COUNT; ++id) {
      bp_statistics_name(id, name);
      uint32_t n = static_cast<uint32_t>(std::strlen(name));
      if (n > m) m = n;
    }
    return m;
  }();
  return longest;
}

void bp_statistics_add(bp_statistics_t* s, bv_log* log, uint32_t id, int64_t value) {
  bp_statistics_check(s);
  if (!CheckId(id)) return;
  AddOne(s, log, id, value, true);
  // The object is marked even when value is 0.
  Changed(s);
}

void bp_statistics_subtract(bp_statistics_t* s, bv_log* log, uint32_t id, int64_t value) {
  bp_statistics_add(s, log, id, -value);
}

namespace {

// Checks every id before adding any, so a bad id changes nothing.
void AddPairs(bp_statistics_t* s, bv_log* log, std::initializer_list<bp_statistics_value> pairs) {
  bp_statistics_check(s);
  for (const auto& p : pairs)
    if (!CheckId(p.id)) return;
  for (const auto& p : pairs) AddOne(s, log, p.id, p.value, true);
  Changed(s);
}

}  // namespace

void bp_statistics_add_pair(bp_statistics_t* s, bv_log* log, uint32_t id1, int64_t v1, uint32_t id2, int64_t v2) {
  AddPairs(s, log, {{id1, v1}, {id2, v2}});
}

void bp_statistics_add_triple(bp_statistics_t* s, bv_log* log, uint32_t id1, int64_t v1, uint32_t id2, int64_t v2,
                              uint32_t id3, int64_t v3) {
  AddPairs(s, log, {{id1, v1}, {id2, v2}, {id3, v3}});
}

void bp_statistics_add_quad(bp_statistics_t* s, bv_log* log, uint32_t id1, int64_t v1, uint32_t id2, int64_t v2,
                            uint32_t id3, int64_t v3, uint32_t id4, int64_t v4) {
  AddPairs(s, log, {{id1, v1}, {id2, v2}, {id3, v3}, {id4, v4}});
}

void bp_statistics_add_five(bp_statistics_t* s, bv_log* log, uint32_t id1, int64_t v1, uint32_t id2, int64_t v2,
                            uint32_t id3, int64_t v3, uint32_t id4, int64_t v4, uint32_t id5, int64_t v5) {
  AddPairs(s, log, {{id1, v1}, {id2, v2}, {id3, v3}, {id4, v4}, {id5, v5}});
}

void bp_statistics_add_six(bp_statistics_t* s, bv_log* log, uint32_t id1, int64_t v1, uint32_t id2, int64_t v2,
                           uint32_t id3, int64_t v3, uint32_t id4, int64_t v4, uint32_t id5, int64_t v5, uint32_t id6,
                           int64_t v6) {
  AddPairs(s, log, {{id1, v1}, {id2, v2}, {id3, v3}, {id4, v4}, {id5, v5}, {id6, v6}});
}

void bp_statistics_add_array(bp_statistics_t* s, bv_log* log, const bv_array* values) {
  bp_statistics_check(s);
  // The elements are read through a cast below, so their size is checked before any of them is
  // touched.
  if (bv_array_element_size(values) != sizeof(bp_statistics_value)) {
    BV_FAIL("Invalid statistics array.");
    return;  // its elements cannot be read as id and value
  }
  uint64_t n = array_get_length(values);
  const auto* list = static_cast<const bp_statistics_value*>(bv_array_data(values));
  // All ids are checked in a first pass, so one bad id leaves every counter unchanged.
  for (uint64_t i = 0; i < n; ++i)
    if (!CheckId(list[i].id)) return;
  for (uint64_t i = 0; i < n; ++i) AddOne(s, log, list[i].id, list[i].value, true);
  Changed(s);
}

void bp_statistics_add_with_file_stats(bp_statistics_t* s, bv_log* log, uint32_t id, int64_t value,
                                       const bv_io_stat* io) {
  // A bad id stops only this addition; the file statistics below are still passed on.
  bp_statistics_add(s, log, id, value);
  bp_statistics_add_file_stats(s, log, io);
}

// Walks a list that ends with the id BP_STAT_END. That id is tested before CheckId sees it, and
// the first pass checks all ids so that a bad one changes nothing.
static void AddList(bp_statistics_t* s, bv_log* log, const bp_statistics_value* list, int64_t sign) {
  bp_statistics_check(s);
  const bp_statistics_value* p = list;
  for (; p->id != BP_STAT_END; ++p)
    if (!CheckId(p->id)) return;
  if (p->value != 0) BV_FAIL("Terminating value should be 0.");
  for (p = list; p->id != BP_STAT_END; ++p) AddOne(s, log, p->id, sign * p->value, true);
  Changed(s);
}

void bp_statistics_add_list(bp_statistics_t* s, bv_log* log, const bp_statistics_value* list) { AddList(s, log, list, 1); }

void bp_statistics_subtract_list(bp_statistics_t* s, bv_log* log, const bp_statistics_value* list) {
  AddList(s, log, list, -1);
}

void bp_statistics_set(bp_statistics_t* s, bv_log* log, uint32_t id, int64_t value) {
  if (!CheckId(id)) return;
  if (value < 0) {
    if (log != nullptr) {
      log_backtrace(log, 4);
      char name[BP_STAT_NAME_MAX];
      if (bp_statistics_name(id, name))
        log_print(log, 4, __FILE__, __func__, __LINE__,
                  "Statistic field %s has been clipped to 0 when attempting to set it to negative value %li.", name,
                  (long)value);
      else
        log_print(log, 4, __FILE__, __func__, __LINE__,
                  "Statistic field (unknown stat %lu) has been clipped to 0 when attempting to set it to negative value %li.",
                  (unsigned long)id, (long)value);
    }
    value = 0;
  }
  // Overwrites the counter, so additions made by other threads just before are lost, unlike with
  // bp_statistics_add.
  s->counters[id].store(value);
  Changed(s);
}

void bp_statistics_set_usage_group(bp_statistics_t* s, bv_log* log, uint32_t group, int64_t value) {
  bp_statistics_check(s);
  if (!CheckUsageGroup(group)) return;
  // The group number is also the id of its first bucket; the same value goes into all 16.
  for (uint32_t i = 0; i < 16; ++i) bp_statistics_set(s, log, group + i, value);
}

uint32_t bp_statistics_group_bucket(uint32_t group, uint64_t bytes) {
  switch (group) {
    case BP_STAT_CLUSTER_REUSE_REFERENCED:
    case BP_STAT_CLUSTER_REUSE_TRUNCATE:
    case BP_STAT_CLUSTER_USAGE_REFERENCED:
    case BP_STAT_CLUSTER_USAGE_TRUNCATED:
    case BP_STAT_CLUSTER_USAGE_SERIALSED:
      break;
    default:
      BV_FAIL("Illegal cluster reuse and usage statistics group %u.", group);
      return BP_STAT_END;  // no counter has it: adding to it changes nothing
  }
  // One bucket per whole MiB, with 15 MiB and more sharing the last: 3.5 MiB gives bucket 3, 40
  // MiB gives 15.
  uint64_t bucket = bytes / kMiB;
  return group + static_cast<uint32_t>(bucket > 15 ? 15 : bucket);
}

void bp_statistics_add_grouped(bp_statistics_t* s, bv_log* log, uint32_t group, uint64_t bytes, int64_t amount) {
  bp_statistics_add(s, log, bp_statistics_group_bucket(group, bytes), amount);
}

void bp_statistics_move_usage_bucket(bp_statistics_t* s, bv_log* log, uint32_t group, uint32_t count_id,
                                     uint64_t old_value, uint64_t new_value) {
  bp_statistics_check(s);
  if (!CheckUsageGroup(group)) return;
  if (count_id != BP_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT && count_id != BP_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT &&
      count_id != BP_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT) {
    BV_FAIL("Illegal cluster usage statistics count stat %u.", count_id);
    return;
  }
  // Nothing is counted, not even an update in count_id, unless the value crosses into another
  // bucket. Going from 2.1 to 2.9 MiB stays in bucket 2, and from 20 to 30 MiB in bucket 15.
  if (old_value == new_value) return;
  uint32_t from = bp_statistics_group_bucket(group, old_value);
  uint32_t to = bp_statistics_group_bucket(group, new_value);
  if (from == to) return;
  // One is taken from the old bucket and given to the new one, so the sum over the group stays the
  // same.
  AddOne(s, log, from, -1, true);
  AddOne(s, log, to, 1, true);
  AddOne(s, log, count_id, 1, true);
  Changed(s);
}

void bp_statistics_add_blob_size(bp_statistics_t* s, bv_log* log, uint64_t length, uint64_t clusters) {
  BlobSize(s, log, length, clusters, 1);
}

void bp_statistics_remove_blob_size(bp_statistics_t* s, bv_log* log, uint64_t length, uint64_t clusters) {
  BlobSize(s, log, length, clusters, -1);
}

// Row 0 is below 1 MiB and each further row doubles the limit: 3 MiB fails at k = 1 (2 MiB) and
// lands in row 2 (4 MiB). Row 21 takes everything from 1 TiB up.
static uint32_t SizeRow(uint64_t length) {
  for (uint32_t k = 0; k <= 20; ++k)
    if (length < (kMiB << k)) return k;
  return 21;
}

uint32_t bp_statistics_size_bucket(uint64_t length) { return BP_STAT_BLOB_SIZE + SizeRow(length); }

// Buckets start at powers of two: 1, 2-3, 4-7 and so on, with 128 and more in bucket 7. A count of
// 5 is below 8, reached at k = 2. The limits must agree with bp_statistics_count_bucket_range.
uint32_t bp_statistics_count_bucket(uint64_t count) {
  if (count == 0) BV_FAIL("Invalid count.");
  if (count == 1) return BP_STAT_BLOB_STITCH_COUNT_HISTOGRAM;
  for (uint32_t k = 1; k <= 6; ++k)
    if (count < (1ULL << (k + 1))) return BP_STAT_BLOB_STITCH_COUNT_HISTOGRAM + k;
  return BP_STAT_BLOB_STITCH_COUNT_HISTOGRAM + 7;
}

// The limit starts at 125000 and doubles per bucket: 300000 is not below 250000 but is below
// 500000, so it goes to bucket 2. Bucket 15 starts at 2048000000.
uint32_t bp_statistics_stitch_time_bucket(uint64_t us) {
  if (us < 125000) return BP_STAT_BLOB_STITCH_TIME;
  for (uint32_t k = 1; k <= 14; ++k)
    if (us < (125000ULL << k)) return BP_STAT_BLOB_STITCH_TIME + k;
  return BP_STAT_BLOB_STITCH_TIME + 15;
}

uint32_t bp_statistics_density_bucket(uint64_t density) { return ClustersPerMiBColumn(density); }

uint32_t bp_statistics_fragmentation_bucket(uint64_t length, uint64_t density) {
  // Ids are laid out row by row, ten density columns to a size row: row 2 and column 2 give offset
  // 22.
  return BP_STAT_FRAGMENTATION + 10 * SizeRow(length) + ClustersPerMiBColumn(density);
}

uint32_t bp_statistics_fragmentation_summary_bucket(uint64_t density) {
  return BP_STAT_FRAGMENTATION_SUMMARY + ClustersPerMiBColumn(density);
}

// Gives the inclusive limits of a bucket counted from 0, not of a statistic id. Bucket 2 yields 4
// to 7, and bucket 7 has no upper limit.
void bp_statistics_count_bucket_range(uint32_t bucket, uint64_t* lower, uint64_t* upper) {
  if (bucket > 7) {
    BV_FAIL("Invalid bucket number.");
    *lower = *upper = 0;
    return;
  }
  *lower = 1ULL << bucket;
  *upper = bucket == 7 ? ~0ULL : (1ULL << (bucket + 1)) - 1;
}

// Inverse of bp_statistics_stitch_time_bucket, with inclusive limits and a bucket number counted
// from 0: bucket 2 yields 250000 to 499999. Bucket 0 is handled apart because the shift by bucket
// - 1 would not work for it.
void bp_statistics_stitch_time_bucket_range(uint32_t bucket, uint64_t* lower, uint64_t* upper) {
  if (bucket > 15) {
    BV_FAIL("Invalid bucket number.");
    *lower = *upper = 0;
    return;
  }
  if (bucket == 0) {
    *lower = 0;
    *upper = 124999;
    return;
  }
  *lower = 125000ULL << (bucket - 1);
  *upper = bucket == 15 ? ~0ULL : (125000ULL << bucket) - 1;
}

// Layout: the counter count in 4 bytes, each counter in 8, then a 16-byte MD5 of all that precedes
// it. With 594 counters that is 4 + 4752 + 16 = 4772 bytes. Counters are read one at a time, so
// changes made meanwhile may be only partly included.
std::vector<uint8_t> bp_statistics_image(const bp_statistics_t* s) {
  bp_statistics_check(s);
  std::vector<uint8_t> image;
  image.reserve(8ULL * s->count + 20);
  PutLe(image, s->count, 4);
  for (uint32_t i = 0; i < s->count; ++i) PutLe(image, static_cast<uint64_t>(s->counters[i].load()), 8);
  uint8_t digest[16];
  sf_md5_buffer(image.data(), image.size(), digest);
  image.insert(image.end(), digest, digest + 16);
  return image;
}

rope* bp_statistics_serialise(const bp_statistics_t* s) {
  std::vector<uint8_t> image = bp_statistics_image(s);
  return rope_create_from_bytes(image.data(), image.size());
}

uint64_t bp_statistics_serialised_size(const bp_statistics_t* s) {
  bp_statistics_check(s);
  return 8ULL * s->count + 20;
}

void bp_statistics_snapshot(bp_statistics_t* s) {
  bp_statistics_check(s);
  for (int i = 0; i < 4; ++i) s->snapshot[i].store(s->counters[kDrift[i]].load());
}

namespace {

// Writes the file, forced to disk when durable; the caller holds
// write_mutex.
error_stack* WriteLocked(bp_statistics_t* s, bv_log* log, const char* path, bool durable) {
  // The write counts itself before the image is taken, so the file includes it. Changed is not
  // called for these, or each write would itself call for another.
  AddOne(s, log, BP_STAT_OPEN_COUNT, 1, true);
  AddOne(s, log, BP_STAT_WRITE_COUNT, 1, true);
  AddOne(s, log, BP_STAT_WRITE_BYTES, 8LL * s->count, true);
  // Every change counted up to here is in the image taken below.
  const uint64_t generation = s->generation.load();
  std::vector<uint8_t> image = bp_statistics_image(s);
  error_stack* e = durable ? bp_file_replace(path, image.data(), image.size())
                           : bp_file_replace_unsynced(path, image.data(), image.size());
  if (e != nullptr) {
    errstack_add(e, "Error writing statistics file.");
    // A full disk stays one: the client's writer is told ENOSPC, not EIO.
    errstack_set_code(e, errstack_code(e) == kErrNoSpace ? BP_ERR_DISK_FULL : BP_ERR_POOL_IO);
    // The counters raised above are not in the file, so generation advances and a later
    // bp_statistics_write_changed will try again.
    Changed(s);
    return e;
  }
  // Taken before the image, so a change that slips in between is at worst saved twice, never
  // skipped.
  s->written = generation;
  // A change made while the file was written keeps the mark.
  if (s->generation.load() == generation) s->changed.store(0);
  bp_statistics_snapshot(s);
  return nullptr;
}

}  // namespace

error_stack* bp_statistics_write(bp_statistics_t* s, bv_log* log, const char* path) {
  bp_statistics_check(s);
  // The lock is not recursive: callers such as bp_statistics_write_on_drift must not hold it
  // already.
  std::lock_guard<std::mutex> hold(s->write_mutex);
  return WriteLocked(s, log, path, true);
}

error_stack* bp_statistics_write_changed(bp_statistics_t* s, bv_log* log, const char* path) {
  bp_statistics_check(s);
  // Read before waiting for the lock, so it covers this caller's own changes. If two callers read
  // 7 and 8 and the first writes an image at 8, the second finds written at 8 and returns.
  const uint64_t mine = s->generation.load();
  // Writers queue here; the first one's image carries the changes of all
  // that queued behind it, which then have nothing left to write.
  std::lock_guard<std::mutex> hold(s->write_mutex);
  if (s->written >= mine) return nullptr;
  // Every transaction's end comes here: two syncs each were a third of a
  // small file's read. The counters are reports; a crash may cost the
  // latest ones (or, where a rename can land before its data, the file,
  // which the next open resets with a warning). Saves at close and flush
  // requests stay durable.
  return WriteLocked(s, log, path, false);
}

error_stack* bp_statistics_write_on_drift(bp_statistics_t* s, bv_log* log, const char* path) {
  bp_statistics_check(s);
  for (int i = 0; i < 4; ++i) {
    int64_t diff = s->counters[kDrift[i]].load() - s->snapshot[i].load();
    if (diff < 0) diff = -diff;
    if (static_cast<uint64_t>(diff) > kDriftLimit - 1) {
      // Taken before the write, which only takes its own on success. After a failure the next
      // attempt therefore waits for another GiB of drift instead of coming with each call.
      bp_statistics_snapshot(s);
      return bp_statistics_write(s, log, path);
    }
  }
  return nullptr;
}

// Needs at least 16 bytes, which bp_statistics_load ensures, because the digest is found by
// counting back from the end. Stored values are added to what s already holds, so the open, read
// and byte counts made here are kept on top.
void bp_statistics_load_image(bp_statistics_t* s, bv_log* log, const uint8_t* bytes, uint64_t length) {
  AddOne(s, log, BP_STAT_OPEN_COUNT, 1, false);
  AddOne(s, log, BP_STAT_READ_COUNT, 1, false);
  AddOne(s, log, BP_STAT_READ_BYTES, static_cast<int64_t>(length), false);
  uint8_t digest[16];
  sf_md5_buffer(bytes, length - 16, digest);
  uint64_t n = GetLe(bytes, 4);
  // A matching digest over an image too short for the count it declares is
  // still not trustworthy: treat it like a corrupt file.
  if (std::memcmp(digest, bytes + length - 16, 16) != 0 || 4 + 8 * n + 16 > length) {
    Warn(log, __FILE__, __func__, __LINE__, "Statistics file checksum mismatch. Resetting statistics...");
    // Also clears the three counts made above. Generation moves past written, so the next
    // bp_statistics_write_changed replaces the file.
    bp_statistics_reset(s);
    return;
  }
  // A file with more counters than known here keeps them: they are loaded, and written back with
  // the next image, though CheckId refuses their ids. A file with fewer leaves the rest as they
  // are.
  if (n > s->count) s->Grow(static_cast<uint32_t>(n));
  // Negative stored values are logged but not counted as new ones, since the count of negatives is
  // itself restored from the file.
  for (uint64_t i = 0; i < n; ++i) AddOne(s, log, static_cast<uint32_t>(i), static_cast<int64_t>(GetLe(bytes + 4 + 8 * i, 8)), false);
  // The next image will be longer than the file read, so the growth is added to the disk figure in
  // advance: ten missing counters add 80 bytes.
  if (length < 8ULL * s->count + 20)
    AddOne(s, log, BP_STAT_DISK, static_cast<int64_t>(8ULL * s->count + 20 - length), false);
  s->changed.store(0);
  {
    std::lock_guard<std::mutex> hold(s->write_mutex);
    // The loaded state counts as saved, so bp_statistics_write_changed does nothing until a change
    // follows.
    s->written = s->generation.load();
  }
  bp_statistics_snapshot(s);
}

error_stack* bp_statistics_load(bp_statistics_t* s, bv_log* log, const char* path) {
  bp_statistics_check(s);
  std::vector<uint8_t> bytes;
  bool missing = false;
  error_stack* e = bp_file_read_prefix(path, kMaxFileBytes, &bytes, &missing);
  if (missing) {
    // A missing file is no failure for the caller: the error is released here and s keeps its
    // present counters.
    errstack_destroy(e);
    Warn(log, __FILE__, __func__, __LINE__, "The statistics file is missing. Resetting statistics...");
    return nullptr;
  }
  // A read error is handed to the caller, who then owns it. A short file without an error only
  // warns and returns null.
  if (e != nullptr || bytes.size() < 16) {
    if (bytes.size() < 16)
      Warn(log, __FILE__, __func__, __LINE__, "The statistics file is too small. Resetting statistics...");
    return e;
  }
  bp_statistics_load_image(s, log, bytes.data(), bytes.size());
  return nullptr;
}

// Has to run before the other operation functions, which check the marks it sets. Valid stays 0
// until figures are set or added.
void bp_statistics_operation_init(bp_statistics_operation_t* op) {
  *op = {kOpMagic1, 0, 0, 0, 0, kOpMagic2};
}

void bp_statistics_operation_check(const bp_statistics_operation_t* op) {
  if (op == nullptr) BV_FAIL("Pointer is NULL.");
  if (op->magic1 != kOpMagic1) BV_FAIL("Mag1.");
  if (op->magic2 != kOpMagic2) BV_FAIL("Mag2.");
}

// Replaces earlier figures, while bp_statistics_operation_add sums onto them. These are plain
// fields, so sharing one operation between threads needs outside locking.
void bp_statistics_operation_set(bp_statistics_operation_t* op, uint64_t input, uint64_t before, uint64_t after) {
  bp_statistics_operation_check(op);
  op->input_bytes = input;
  op->unique_before = before;
  op->unique_after = after;
  op->valid = 1;
}

void bp_statistics_operation_add(bp_statistics_operation_t* op, uint64_t input, uint64_t before, uint64_t after) {
  bp_statistics_operation_check(op);
  op->input_bytes += input;
  op->unique_before += before;
  op->unique_after += after;
  op->valid = 1;
}

void bp_statistics_operation_copy(bp_statistics_operation_t* target, const bp_statistics_operation_t* source) {
  bp_statistics_operation_check(target);
  bp_statistics_operation_check(source);
  // Valid is copied too, so a source without figures makes the target invalid again.
  target->valid = source->valid;
  target->input_bytes = source->input_bytes;
  target->unique_before = source->unique_before;
  target->unique_after = source->unique_after;
}

void bp_statistics_operation_accumulate(bp_statistics_operation_t* target, const bp_statistics_operation_t* source) {
  bp_statistics_operation_check(target);
  bp_statistics_operation_check(source);
  // A source without figures is passed over, so it cannot turn an empty target valid.
  if (source->valid == 0) return;
  bp_statistics_operation_add(target, source->input_bytes, source->unique_before, source->unique_after);
}
