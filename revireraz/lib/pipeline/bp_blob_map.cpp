/*
 * Keeps a list of runs that tie byte ranges to blocklet numbers and answers lookups by position or
 * by offset with linear scans. Runs come in one blocklet at a time, joined to their neighbours on
 * the way, or whole and unsorted. Completing sorts them and fills in the start numbers that
 * position lookups need; a later addition withdraws that state. The run found last is remembered,
 * so the next position lookup begins there. Broken preconditions end in BV_FAIL.
 */
#include "revireraz/lib/pipeline/bp_blob_map.h"

#include <algorithm>
#include <vector>

#include "lib_brisvane_c/bv_merge_sort.h"
#include "lib_brisvane_c/low/low_log.h"

namespace {

constexpr uint32_t kMagic1 = 0x16652b60, kMagic2 = 0x8040a436;
// Bitwise complements of the two live values (0x16652b60 inverted is 0xe99ad49f), so a dead mark
// cannot equal a live one.
constexpr uint32_t kDead1 = 0xe99ad49f, kDead2 = 0x7fbf5bc9;

// last is inclusive while end() is exclusive. start stays 0 until bp_blob_map_complete fills it
// in.
struct Run {
  uint64_t first, last, start, offset, length;
  uint64_t end() const { return offset + length; }
};

// Compares instead of subtracting, because a 64-bit difference would not fit the int result.
int by_offset(const void* a, const void* b) {
  const uint64_t x = static_cast<const Run*>(a)->offset, y = static_cast<const Run*>(b)->offset;
  return x < y ? -1 : x > y ? 1 : 0;
}

bool run_overlaps(const Run& r, uint64_t offset, uint64_t length) {
  if (r.length == 0) return false;
  if (r.offset <= offset && offset < r.end()) return true;
  // The run starts inside the query. Ranges that merely touch do not overlap: 50 + 50 against a
  // run at 100 tests 100 < 100, which is false.
  return r.offset > offset && r.offset < offset + length;
}

}  // namespace

struct bp_blob_map {
  uint32_t magic1 = kMagic1;
  uint64_t cursor = 0;  // run found last
  bool complete = false;
  std::vector<Run> runs;
  uint32_t magic2 = kMagic2;
};

namespace {

// Joins run i with run i + 1 when the second continues the first in both
// bytes and numbers.
void merge_with_next(bp_blob_map* m, size_t i) {
  if (i + 1 >= m->runs.size()) return;
  Run& a = m->runs[i];
  const Run& b = m->runs[i + 1];
  if (b.offset != a.end() || b.first != a.last + 1) return;
  // b refers into the vector, so its values are taken before erase moves the elements.
  a.length += b.length;
  a.last = b.last;
  m->runs.erase(m->runs.begin() + static_cast<std::ptrdiff_t>(i) + 1);
}

void insert_at(bp_blob_map* m, size_t i, uint64_t number, uint64_t offset, uint64_t length) {
  m->runs.insert(m->runs.begin() + static_cast<std::ptrdiff_t>(i), Run{number, number, 0, offset, length});
}

}  // namespace

void bp_blob_map_check(const bp_blob_map* map) {
  if (map == nullptr) BV_FAIL("BLOB map is NULL.");
  if (map->magic1 != kMagic1) BV_FAIL("BLOB map MAG1.");
  if (map->magic2 != kMagic2) BV_FAIL("BLOB map MAG2.");
}

bp_blob_map* bp_blob_map_create() { return new bp_blob_map(); }

void bp_blob_map_clear(bp_blob_map* map) {
  bp_blob_map_check(map);
  map->runs.clear();
  map->cursor = 0;
  map->complete = false;
}

void bp_blob_map_destroy(bp_blob_map* map) {
  bp_blob_map_check(map);
  map->magic1 = kDead1;
  map->magic2 = kDead2;
  delete map;
}

uint64_t bp_blob_map_count(const bp_blob_map* map) {
  bp_blob_map_check(map);
  return map->runs.size();
}

bool bp_blob_map_is_complete(const bp_blob_map* map) {
  bp_blob_map_check(map);
  return map->complete;
}

// Acts on the first run that the blocklet continues, precedes or hits, so the runs must already be
// in offset order. With 7 stored at [0, 100), adding 8 at 100 + 50 meets end 100 and last + 1 = 8,
// giving 7..8 over [0, 150).
void bp_blob_map_add(bp_blob_map* map, uint64_t number, uint64_t offset, uint64_t length) {
  bp_blob_map_check(map);
  map->complete = false;
  const uint64_t end = offset + length;
  for (size_t i = 0; i < map->runs.size(); ++i) {
    Run& r = map->runs[i];
    if (r.end() == offset && r.last + 1 == number) {
      r.length += length;
      r.last = number;
      // The grown run may now reach the next one: 1 at byte 0 and 3 at byte 20, bridged by 2 at
      // byte 10, become 1..3.
      merge_with_next(map, i);
      return;
    }
    if (r.offset == end) {
      if (r.first == number + 1) {
        r.offset = offset;
        r.length += length;
        r.first = number;
        if (i > 0) merge_with_next(map, i - 1);
      } else {
        // The bytes touch but the numbers do not follow on, so the blocklet stays a run of its own
        // in front of r.
        insert_at(map, i, number, offset, length);
      }
      return;
    }
    // With sorted runs nothing after r can start earlier, so no further overlap is possible.
    if (r.offset >= end) {
      insert_at(map, i, number, offset, length);
      return;
    }
    if (run_overlaps(r, offset, length)) BV_FAIL("Overlaps are not supported.");
  }
  map->runs.push_back(Run{number, number, 0, offset, length});
}

void bp_blob_map_append_run(bp_blob_map* map, uint64_t first, uint64_t last, uint64_t offset, uint64_t length) {
  bp_blob_map_check(map);
  map->complete = false;
  // Neither sorted nor checked for overlap here; the order is restored by bp_blob_map_complete.
  map->runs.push_back(Run{first, last, 0, offset, length});
}

void bp_blob_map_complete(bp_blob_map* map) {
  bp_blob_map_check(map);
  if (map->complete) BV_FAIL("Complete start numbers already called.");
  bv_merge_sort(map->runs.data(), map->runs.size(), sizeof(Run), by_offset);
  uint64_t before = 0;
  for (Run& r : map->runs) {
    r.start = before;
    // last is inclusive, hence the + 1: runs 7..8 and 3..5 in offset order get the starts 0 and 2.
    before += r.last - r.first + 1;
  }
  map->complete = true;
}

uint64_t bp_blob_map_number_at(bp_blob_map* map, uint64_t index) {
  bp_blob_map_check(map);
  if (!map->complete) BV_FAIL("Complete start numbers has not been called.");
  const size_t n = map->runs.size();
  // Tries each run once, from the one found last and wrapping round. An empty map skips the loop,
  // so % n does not divide by zero.
  for (size_t k = 0; k < n; ++k) {
    const size_t j = (map->cursor + k) % n;
    const Run& r = map->runs[j];
    if (r.start <= index && index <= r.start + (r.last - r.first)) {
      map->cursor = j;
      // For the run 3..5 with start 2, index 3 gives 3 + 3 - 2 = 4.
      return index + r.first - r.start;
    }
  }
  BV_FAIL("The blocklet number is not found.");
  return 0;
}

// Both scans ask for a run that holds the offset: an answer must not depend
// on where the cursor happened to stand.
bool bp_blob_map_find(bp_blob_map* map, uint64_t offset, uint64_t* cursor, uint64_t* run_offset, uint64_t* run_end,
                      uint64_t* first, uint64_t* last) {
  bp_blob_map_check(map);
  const size_t n = map->runs.size();
  // An empty map fails here as well, whatever the cursor.
  if (*cursor >= n) BV_FAIL("Map index out of range.");
  size_t found = n;
  // Gives up at the first run that starts past the offset, which is right only when the runs are
  // sorted by offset.
  for (size_t j = *cursor; j < n && map->runs[j].offset <= offset; ++j)
    if (map->runs[j].end() > offset) {
      found = j;
      break;
    }
  for (size_t j = 0; found == n && j < *cursor; ++j)
    if (map->runs[j].offset <= offset && map->runs[j].end() > offset) found = j;
  if (found == n) {
    *cursor = 0;
    map->cursor = 0;
    return false;
  }
  const Run& r = map->runs[found];
  *cursor = found;
  map->cursor = found;
  *run_offset = r.offset;
  *run_end = r.end();
  *first = r.first;
  *last = r.last;
  return true;
}

void bp_blob_map_get_run(const bp_blob_map* map, uint64_t index, uint64_t* first, uint64_t* last, uint64_t* offset,
                         uint64_t* length) {
  bp_blob_map_check(map);
  if (index >= map->runs.size()) BV_FAIL("Range out of bounds.");
  if (first == nullptr || last == nullptr || offset == nullptr || length == nullptr) BV_FAIL("NULL input parameters.");
  const Run& r = map->runs[index];
  *first = r.first;
  *last = r.last;
  *offset = r.offset;
  *length = r.length;
}

bool bp_blob_map_overlaps(const bp_blob_map* map, uint64_t offset, uint64_t length) {
  bp_blob_map_check(map);
  return std::any_of(map->runs.begin(), map->runs.end(), [&](const Run& r) { return run_overlaps(r, offset, length); });
}

bool bp_blob_map_contains(const bp_blob_map* map, uint64_t offset) {
  bp_blob_map_check(map);
  return std::any_of(map->runs.begin(), map->runs.end(),
                     [&](const Run& r) { return r.offset <= offset && offset < r.end(); });
}

bool bp_blob_map_next_gap(const bp_blob_map* map, uint64_t offset, uint64_t* gap_start, uint64_t* gap_length) {
  bp_blob_map_check(map);
  uint64_t covered = 0;  // end of the runs walked so far
  for (size_t i = 0; i < map->runs.size(); ++i) {
    const Run& r = map->runs[i];
    if (i > 0 && r.offset < map->runs[i - 1].offset) BV_FAIL("Ranges are not sorted.");
    // The first test says there is a hole before r, the second that it reaches past the offset
    // asked for. With 150 bytes covered, a run at 200 and offset 160, the gap is 160 + 40.
    if (r.offset > covered && r.offset > offset) {
      *gap_start = std::max(offset, covered);
      *gap_length = r.offset - *gap_start;
      return true;
    }
    // The maximum matters when a run lies inside an earlier one: [50, 70) after [0, 100) must
    // leave covered at 100.
    covered = std::max(covered, r.end());
  }
  return false;
}
