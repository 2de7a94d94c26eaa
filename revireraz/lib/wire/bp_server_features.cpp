/*
 * Works out which protocol features a peer server has, and states which ones this server offers. A
 * peer's set comes from the names it sent or, without such a list, from its version: exact
 * versions first, then a fallback per release family, then an empty set. This server's own
 * features leave as a comma-separated list or as bitmap bytes, both drawn from the same table. A
 * feature's index in that table is its bit number everywhere, in version masks, bitmaps and the
 * withheld mask. Calls that take a set first check its two magic words.
 */
#include "revireraz/lib/wire/bp_server_features.h"

#include <atomic>

#include <algorithm>
#include <iterator>
#include <vector>

#include "lib_brisvane_c/bv_bitmap.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"

// Owns both the bitmap and the list. A null names means that the set was derived from a version,
// which is what bp_server_features_has_names reports.
struct bp_server_features {
  uint32_t magic1;
  bv_bitmap* features;
  rope* names;  // the received list, or null
  uint32_t magic2;
};

namespace {

constexpr uint32_t kMagic1 = 0xc732301a;
constexpr uint32_t kMagic2 = 0xd99a358b;
// Each dead value is the bitwise complement of its live one, so a set marked by destroy cannot
// pass bp_server_features_check.
constexpr uint32_t kDeadMagic1 = 0x38cdcfe5;
constexpr uint32_t kDeadMagic2 = 0x2665ca74;

// The offered flag governs only what this server announces. A peer's set may hold features that
// are not offered here.
struct Feature {
  const char* name;
  bool offered;
};
// The order is fixed by the version masks: moving or inserting an entry changes what they mean.
// For example 0x47 has bits 0, 1, 2 and 6, which are REPLICATE_SESSION, REPORT_SET, BNP3_V2 and
// VERIFY2.
constexpr Feature kFeatures[BP_SERVER_FEATURES_COUNT] = {
    {"BP_SERVER_FEATURES_REPLICATE_SESSION", true},
    {"BP_SERVER_FEATURES_REPORT_SET", true},
    {"BP_SERVER_FEATURES_BNP3_V2", false},
    {"BP_SERVER_FEATURES_REPLICATE_BLOB_V2", true},
    {"BP_SERVER_FEATURES_SML", false},
    {"BP_SERVER_FEATURES_BNP4", true},
    {"BP_SERVER_FEATURES_VERIFY2", true},
    {"BP_SERVER_FEATURES_PATTERN_BLOCKLETS", true},
    {"BP_SERVER_FEATURES_STORE_READ_WRITE", false},
    {"BP_SERVER_FEATURES_TAG_AND_FINISH", true},
    {"BP_SERVER_FEATURES_STORE_FROM_TAG", true},
    {"BP_SERVER_FEATURES_COMPACT_STATISTICS", true},
    {"BP_SERVER_FEATURES_MUNGE", false},
    {"BP_SERVER_FEATURES_QUERY_BLOB_LENGTH", true},
    {"BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS", true},
    {"BP_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS", true},
    {"BP_SERVER_FEATURES_DELETE_OPERATION_STATISTICS", true},
    {"BP_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE", true},
    {"BP_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH", true},
    {"BP_SERVER_FEATURES_TERMINATE", true},
    {"BP_SERVER_FEATURES_SNAPSHOT", false},
    {"BP_SERVER_FEATURES_REPLICATE_PULL", true},
    {"BP_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL", true},
    {"BP_SERVER_FEATURES_DUMP_BLOBS_REPORT", true},
};

constexpr unsigned kAny = VERSION_ANY;

struct VersionRow {
  bv_version_t pattern;
  uint32_t mask;
};

// Leaving out kind makes the row match every kind of that version.
bv_version_t pattern(unsigned major, unsigned minor, unsigned third, unsigned kind = kAny) {
  return version_make(kind, major, minor, third);
}

// Servers of these exact versions; searched in order, the first match wins.
std::vector<VersionRow> version_table() {
  std::vector<VersionRow> rows;
  rows.push_back({pattern(2, 10, 5), 0x1});
  for (unsigned third : {11u, 12u, 14u}) rows.push_back({pattern(2, 11, third), 0x1});
  rows.push_back({pattern(2, 12, 1), 0x1});
  for (unsigned third = 3; third <= 11; ++third) rows.push_back({pattern(2, 12, third), 0x1});
  rows.push_back({pattern(3, 0, 0), 0x7});
  // These 3.1 releases add bit 6 (VERIFY2) to the family's 0x7, giving 0x47.
  constexpr unsigned kVerify2[] = {22, 25, 28, 30, 35, 36, 37, 39, 40, 43};
  for (unsigned third = 0; third <= 43; ++third) {
    // Must precede the general 3.1.42 row, which carries 0x7 and would otherwise match kind 13
    // first.
    if (third == 42) rows.push_back({pattern(3, 1, 42, 13), 0x47});
    bool verify2 = std::find(std::begin(kVerify2), std::end(kVerify2), third) != std::end(kVerify2);
    rows.push_back({pattern(3, 1, third), verify2 ? 0x47u : 0x7u});
  }
  for (unsigned third = 0; third <= 3; ++third) rows.push_back({pattern(3, 2, third), 0x1f});
  for (unsigned third = 0; third <= 14; ++third) rows.push_back({pattern(3, 3, third), 0x3f});
  for (unsigned third = 0; third <= 11; ++third) rows.push_back({pattern(3, 4, third), 0xff});
  for (unsigned third = 0; third <= 6; ++third) rows.push_back({pattern(3, 5, third), 0x2ff});
  // Guards against a slip in the loops: 14 rows for 2.x, 1 for 3.0, 45 for 3.1 (44 releases and
  // the extra 3.1.42), then 4, 15, 12 and 7 make 98. Any change to the rows needs this number
  // changed too.
  BV_ASSERT(rows.size() == 98, "Server feature version table has %zu rows.", rows.size());
  return rows;
}

// Built once, on the first lookup by version, so the row count is asserted then and not at program
// start.
const std::vector<VersionRow>& versions() {
  static const std::vector<VersionRow> rows = version_table();
  return rows;
}

// Consulted only when no exact row matches. 3.1.44, for instance, is past the exact rows and gets
// the family's 0x7, without VERIFY2. Families with no row here, such as 3.6, end with an empty
// set.
const VersionRow kFallback[] = {
    {pattern(1, kAny, kAny), 0x0},   {pattern(2, kAny, kAny), 0x1},   {pattern(3, 0, kAny), 0x7},
    {pattern(3, 1, kAny), 0x7},      {pattern(3, 2, kAny), 0x1f},     {pattern(3, 3, kAny), 0x3f},
    {pattern(3, 4, kAny), 0xff},     {pattern(3, 5, kAny), 0x2ff},    {pattern(3, 7, kAny), 0xaff},
};

bp_server_features* new_set() {
  auto* set = new bp_server_features{};
  set->magic1 = kMagic1;
  set->features = bv_bitmap_create(BP_SERVER_FEATURES_COUNT);
  set->magic2 = kMagic2;
  return set;
}

// The text form of a peer's version; a kind that does not fit the packed
// form is left out rather than asserted on.
const char* version_text(bv_version_t version, char* buffer) {
  return version_to_text_with(version & 0x00FFFFFFu, '.', buffer);
}

}  // namespace

const char* bp_server_features_name(uint32_t feature) {
  return feature < BP_SERVER_FEATURES_COUNT ? kFeatures[feature].name : nullptr;
}

// A names list, when given, decides alone and the version is not looked at. The log may be null,
// which only silences the messages. The caller destroys the returned set.
bp_server_features* bp_server_features_for_version(bv_log* log, bv_version_t version, const char* names) {
  bp_server_features* set = new_set();
  if (names != nullptr) {
    rope* list = rope_create_from_text(names);
    // Names that are not in the table set no bit and raise no error, so a peer may announce
    // features unknown here.
    for (uint32_t n = 0; n < BP_SERVER_FEATURES_COUNT; ++n)
      if (bv_string_list_contains(list, kFeatures[n].name, BV_STRING_IGNORE_CASE)) bv_bitmap_set(set->features, n);
    // The list is kept as received, so bp_server_features_to_names gives back even the names that
    // set no bit.
    set->names = list;
    return set;
  }
  uint32_t mask = 0;
  bool found = false;
  for (const VersionRow& row : versions()) {
    if (version_matches(version, row.pattern)) {
      mask = row.mask;
      found = true;
      break;
    }
  }
  if (!found) {
    char text[VERSION_TEXT_SIZE];
    if (log != nullptr)
      BV_LOG(log, LOG_WARNING, "The server features for server version \"%s\" are unknown, looking up fallback.",
             version_text(version, text));
    for (const VersionRow& row : kFallback) {
      if (version_matches(version, row.pattern)) {
        mask = row.mask;
        found = true;
        break;
      }
    }
    // A peer can claim any version: an empty set, logged, rather than a
    // stop of the process (the BNP4 check then refuses such a server).
    if (!found && log != nullptr)
      BV_LOG(log, LOG_ERROR, "Server features could not be determined for version %s.", version_text(version, text));
  }
  // The mask has 32 bits, so feature numbers must stay below 32 for this shift.
  for (uint32_t n = 0; n < BP_SERVER_FEATURES_COUNT; ++n)
    if (mask & (1u << n)) bv_bitmap_set(set->features, n);
  return set;
}

void bp_server_features_check(const bp_server_features* set) {
  BV_ASSERT(set != nullptr, "Server feature is NULL.");
  BV_ASSERT(set->magic1 == kMagic1, "Server feature MAG1.");
  BV_ASSERT(set->magic2 == kMagic2, "Server feature MAG2.");
}

// A number beyond the table answers false without reaching the bitmap.
bool bp_server_features_test(const bp_server_features* set, uint32_t feature) {
  bp_server_features_check(set);
  return feature < BP_SERVER_FEATURES_COUNT && bv_bitmap_test(set->features, feature);
}

// The caller owns the rope in both cases. A set made from a version has its names written in table
// order; mask 0x7 gives three names joined by commas.
rope* bp_server_features_to_names(const bp_server_features* set) {
  bp_server_features_check(set);
  if (set->names != nullptr) return rope_duplicate(set->names);
  rope* r = rope_create_from_text("");
  for (uint32_t n = 0; n < BP_SERVER_FEATURES_COUNT; ++n) {
    if (!bv_bitmap_test(set->features, n)) continue;
    if (!rope_is_empty(r)) rope_append_char(r, ',');
    rope_append_text(r, kFeatures[n].name);
  }
  return r;
}

bool bp_server_features_has_names(const bp_server_features* set) {
  bp_server_features_check(set);
  return set->names != nullptr;
}

// Copies by way of the name list, so the version passed as 0 plays no part. A set made from mask
// 0x7 yields a copy with the same three bits that also holds a list, and has_names is then true
// for the copy.
bp_server_features* bp_server_features_duplicate(const bp_server_features* set, bv_log* log) {
  rope* names = bp_server_features_to_names(set);
  bp_server_features* copy = bp_server_features_for_version(log, 0, rope_data_const(names));
  rope_destroy(names);
  return copy;
}

namespace {
// A set bit hides that feature from both own lists; 0x40 hides VERIFY2. It is atomic because a
// test may change it while other threads build their lists.
std::atomic<uint32_t> g_withheld{0};
bool offered(uint32_t n) { return kFeatures[n].offered && (g_withheld.load() & (1u << n)) == 0; }
}  // namespace

// Replaces the whole mask instead of adding to it, so 0 restores everything.
void bp_server_features_withhold_for_tests(uint32_t mask) { g_withheld.store(mask); }

rope* bp_server_features_own_names() {
  rope* r = rope_create_from_text("");
  for (uint32_t n = 0; n < BP_SERVER_FEATURES_COUNT; ++n) {
    const Feature& f = kFeatures[n];
    if (!offered(n)) continue;
    if (!rope_is_empty(r)) rope_append_char(r, ',');
    rope_append_text(r, f.name);
  }
  return r;
}

// Same selection as bp_server_features_own_names, as raw bytes. The rope is sized from the bitmap
// so that the bytes fill it, and the caller owns it.
rope* bp_server_features_own_bitmap() {
  bv_bitmap* bits = bv_bitmap_create(BP_SERVER_FEATURES_COUNT);
  for (uint32_t n = 0; n < BP_SERVER_FEATURES_COUNT; ++n)
    if (offered(n)) bv_bitmap_set(bits, n);
  rope* r = rope_create(bv_bitmap_byte_size(bits));
  bv_bitmap_to_bytes(bits, rope_data(r), rope_length(r));
  bv_bitmap_destroy(bits);
  return r;
}

// The set must not be null, since the check asserts on it. The magic words are overwritten before
// the memory is freed, so a second destroy is not met by live values left behind.
void bp_server_features_destroy(bp_server_features* set) {
  bp_server_features_check(set);
  set->magic1 = kDeadMagic1;
  bv_bitmap_destroy(set->features);
  if (set->names != nullptr) rope_destroy(set->names);
  set->magic2 = kDeadMagic2;
  delete set;
}
