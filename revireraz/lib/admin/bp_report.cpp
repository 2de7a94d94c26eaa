/*
 * Builds a snapshot report of a pool and prints two text reports. bp_report_generate stamps the
 * times, then fill picks the parts for the requested kind; each part copies figures from the pool
 * into numbered slots of the report, which callers read back through checked accessors. Some parts
 * use slots that earlier parts wrote, so their order matters. The deeper kinds also walk blobs,
 * index cycles or clusters, and can be stopped between items. The BLOBs listing and the
 * connections XML bypass the report object and write straight to an output stream.
 */
#include "revireraz/lib/admin/bp_report.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_settings_array.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_settings_table.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_header.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_blocklet_extractor.h"

namespace {

constexpr uint32_t kMagic1 = 0xd8c72f2d;
constexpr uint32_t kMagic2 = 0xb39013b2;
// The dead marks are the bitwise complements of the live ones, so a struct that carries them
// cannot pass bp_report_check.
constexpr uint32_t kDeadMagic1 = 0x2738d0d2;
constexpr uint32_t kDeadMagic2 = 0x4c6fec4d;

// The next three are setting numbers handed to bp_settings_get_int, not sizes in themselves.
constexpr uint32_t kSettingClusterBodySize = 23;
constexpr uint32_t kSettingClusterHeaderCacheSize = 25;
constexpr uint32_t kSettingClusterBodyCacheSize = 26;
constexpr uint32_t kBucketBytes = 512;
constexpr uint32_t kBlockletFlagCompacted = 0x10;

}  // namespace

// The two marks bracket the data, so a stray write that runs over either end can show up in
// bp_report_check. Keep magic1 first and magic2 last when adding members.
struct bp_report_t {
  uint32_t magic1 = kMagic1;
  // One flat array shared by all the parts, which mostly address it by literal index. It starts at
  // zero, so a field that the chosen kind does not fill reads as 0 in a fresh report.
  uint64_t fields[BP_REPORT_FIELD_COUNT] = {};
  // Owned by the report: made in bp_report_create and destroyed in bp_report_destroy.
  bp_settings_array_t* settings = nullptr;
  uint64_t statistics[BP_STAT_COUNT] = {};
  uint64_t states[BP_STATES_COUNT] = {};
  std::string root;
  bp_report_times times;
  // Optional; stop_point calls it with stop_arg, and a non-null result ends the walk with that
  // error.
  bp_report_stop_fn stop = nullptr;
  void* stop_arg = nullptr;
  uint32_t magic2 = kMagic2;
};

bp_report_t* bp_report_create() {
  auto* r = new bp_report_t;
  r->settings = bp_settings_array_create();
  return r;
}

void bp_report_check(const bp_report_t* r) {
  BV_ASSERT(r != nullptr, "Report is NULL.");
  BV_ASSERT(r->magic1 == kMagic1, "Report Mag1.");
  BV_ASSERT(r->magic2 == kMagic2, "Report Mag2.");
}

// Accepts null. A non-null report must still carry live marks, so the check runs before the
// settings array is released and the marks are turned dead.
void bp_report_destroy(bp_report_t* r) {
  if (!r) return;
  bp_report_check(r);
  bp_settings_array_destroy(r->settings);
  r->magic1 = kDeadMagic1;
  r->magic2 = kDeadMagic2;
  delete r;
}

uint64_t bp_report_get_field(const bp_report_t* r, uint32_t index) {
  bp_report_check(r);
  BV_ASSERT(index < BP_REPORT_FIELD_COUNT, "Unknown report field.");
  return r->fields[index];
}

uint64_t bp_report_get_statistic(const bp_report_t* r, uint32_t id) {
  bp_report_check(r);
  BV_ASSERT(id < BP_STAT_COUNT, "Unknown statistic.");
  return r->statistics[id];
}

uint64_t bp_report_get_state(const bp_report_t* r, uint32_t index) {
  bp_report_check(r);
  BV_ASSERT(index < BP_STATES_COUNT, "Unknown statistic.");
  return r->states[index];
}

// Gives 0 for a setting that is not an integer, so a caller who must tell that from a stored 0 has
// to test the type first.
int64_t bp_report_get_setting_int(const bp_report_t* r, uint32_t n) {
  bp_report_check(r);
  BV_ASSERT(n < 196, "Unknown setting.");
  return bp_settings_is_integer(n) ? bp_settings_array_get_int(r->settings, n) : 0;
}

// Gives null for a setting that is not a string. The text is not copied for the caller here, so do
// not free it.
const char* bp_report_get_setting_text(const bp_report_t* r, uint32_t n) {
  bp_report_check(r);
  BV_ASSERT(n < 196, "Unknown setting.");
  return bp_settings_is_string(n) ? bp_settings_array_get_string(r->settings, n) : nullptr;
}

// The pointer belongs to the report's own string and goes stale when the root is set again, when a
// settings part runs, or when the report is destroyed.
const char* bp_report_get_root(const bp_report_t* r) {
  bp_report_check(r);
  return r->root.c_str();
}

bp_report_times bp_report_get_times(const bp_report_t* r) {
  bp_report_check(r);
  return r->times;
}

const char* bp_report_kind_name(uint32_t kind) {
  switch (kind) {
    case BP_REPORT_FULL: return "Full";
    case BP_REPORT_SUMMARY: return "Summary";
    case BP_REPORT_QUICK: return "Quick";
    case BP_REPORT_BLOBS: return "BLOBs";
    case BP_REPORT_INDEX: return "Index";
    case BP_REPORT_SETTINGS: return "Settings";
    case BP_REPORT_STATS: return "Stats";
    // An unknown kind gives null, which lower turns into empty text for the log and error
    // messages.
    default: return nullptr;
  }
}

void bp_report_set_field(bp_report_t* r, uint32_t index, uint64_t value) {
  bp_report_check(r);
  BV_ASSERT(index < BP_REPORT_FIELD_COUNT, "Unknown report field.");
  r->fields[index] = value;
}

void bp_report_set_statistic(bp_report_t* r, uint32_t id, uint64_t value) {
  bp_report_check(r);
  BV_ASSERT(id < BP_STAT_COUNT, "Unknown statistic.");
  r->statistics[id] = value;
}

void bp_report_set_state(bp_report_t* r, uint32_t index, uint64_t value) {
  bp_report_check(r);
  BV_ASSERT(index < BP_STATES_COUNT, "Unknown statistic.");
  r->states[index] = value;
}

void bp_report_set_root(bp_report_t* r, const std::string& root) {
  bp_report_check(r);
  r->root = root;
}

void bp_report_set_times(bp_report_t* r, const bp_report_times& times) {
  bp_report_check(r);
  r->times = times;
}

// Hands out the report's own array for direct filling; the caller must not destroy it, because
// bp_report_destroy will.
bp_settings_array_t* bp_report_settings(bp_report_t* r) {
  bp_report_check(r);
  return r->settings;
}

void bp_report_set_stop_test(bp_report_t* r, bp_report_stop_fn fn, void* arg) {
  bp_report_check(r);
  r->stop = fn;
  r->stop_arg = arg;
}

// Adds one value to a histogram of powers of ten that starts at base. The slot at base counts
// zeros, for blocklets only, and the ten slots after it hold the decades. It adds to what the
// slots already hold and does not clear them.
void bp_report_count_distribution(bp_report_t* r, uint32_t base, uint64_t v) {
  bp_report_check(r);
  BV_ASSERT(base == BP_REPORT_F_BLOCKLET_REFS || base == BP_REPORT_F_BLOB_REFS, "Unknown distribution.");
  // This value is left out of the histogram altogether instead of landing in the top decade.
  if (v == 0xffffffffu) return;
  if (v == 0) {
    // A zero blob reference count is dropped, since only the blocklet histogram has its zeros
    // counted.
    if (base == BP_REPORT_F_BLOCKLET_REFS) ++r->fields[BP_REPORT_F_BLOCKLET_REFS];
    return;
  }
  // Decade k holds 10^k + 1 .. 10^(k+1); decade 0 holds 1 .. 10.
  uint32_t k = 0;
  // The upper bound is inclusive: 10 stays in decade 0, 11 and 100 go to decade 1, and 101 goes to
  // decade 2. Stopping at k = 9 puts all larger values in the last slot and keeps the index within
  // base + 10.
  for (uint64_t top = 10; v > top && k < 9; top *= 10) ++k;
  ++r->fields[base + 1 + k];
}

// ---- Generation ---------------------------------------------------------------------

namespace {

std::string lower(const char* name) {
  std::string s = name ? name : "";
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keeps a rounded-down quotient from becoming 0 when a cache is smaller than one item.
uint64_t at_least_one(uint64_t v) { return v == 0 ? 1 : v; }

// Asked between items of a walk. The general cancel check comes first, so the caller's own test
// runs only when that reports nothing. Null means carry on.
error_stack* stop_point(bp_report_t* r) {
  if (error_stack* es = bp_check_cancelled()) return es;
  return r->stop ? r->stop(r->stop_arg) : nullptr;
}

void settings_part(bp_report_t* r, bp_revireraz* pool) {
  const bp_settings_t* s = bp_revireraz_get_settings(pool);
  // The null test matters because a std::string cannot be built from a null pointer.
  r->root = bp_revireraz_root_dir(pool) ? bp_revireraz_root_dir(pool) : "";
  bp_settings_array_fill(r->settings, s);
  bp_states* states = bp_revireraz_get_states(pool);
  const bp_program_stamp running = bp_running_program_stamp();
  uint64_t* f = r->fields;
  f[0] = bp_settings_get_version(s);
  f[1] = bp_settings_get_subversion(s);
  f[2] = bp_settings_get_creator_version(s);
  f[3] = bp_settings_get_creator_date(s);
  f[4] = bp_settings_get_creator_revision(s);
  f[5] = running.version;
  f[6] = running.date;
  f[7] = bp_revision_number();
  f[8] = bp_cycle_settings_bucket_count(s);
  f[9] = BP_BUCKET_SLOTS;
  // Without states the record size is unknown, so fields 11, 12 and 14 keep their earlier values.
  if (states) {
    f[11] = bp_cluster_header_record_size(s, states);
    f[12] = bp_cluster_capacity(s, states);
    // Number of header records that fit in the header cache, counting 128 bytes on top of each
    // record. With a record of 4000 and a cache of 1000000 this is 1000000 / 4128 = 242. It reads
    // field 11, so that must be set first.
    f[14] = at_least_one(static_cast<uint64_t>(bp_settings_get_int(s, kSettingClusterHeaderCacheSize)) /
                         (f[11] + 128));
  }
  const uint64_t body = static_cast<uint64_t>(bp_settings_get_int(s, kSettingClusterBodySize));
  // Whole bodies that fit in the body cache. A body size of 0 skips the division and ends up as 1,
  // the same as a cache smaller than one body.
  f[15] = at_least_one(body ? static_cast<uint64_t>(bp_settings_get_int(s, kSettingClusterBodyCacheSize)) / body : 0);
  f[16] = kBucketBytes;
  f[17] = bp_revireraz_get_tag_width(pool);
  f[82] = bp_settings_get_repository_id(s);
  f[88] = bp_settings_get_upgrader_version(s);
  f[89] = bp_settings_get_upgrader_date(s);
  f[90] = bp_settings_get_upgrader_revision(s);
  f[91] = bp_settings_get_upgrade_time(s);
}

void statistics_part(bp_report_t* r, bp_revireraz* pool) {
  bp_statistics_t* stats = bp_revireraz_get_statistics(pool);
  if (!stats) return;
  // Negative values are raised to 0 before the cast, because -1 as an unsigned 64-bit number would
  // read as an enormous count.
  for (uint32_t id = 0; id < BP_STAT_COUNT; ++id)
    r->statistics[id] = static_cast<uint64_t>(std::max<int64_t>(bp_statistics_get(stats, id), 0));
}

void blob_tree_part(bp_report_t* r, bp_revireraz* pool) {
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(pool);
  if (!tree) return;
  bp_blob_tree_info info;
  bp_blob_tree_get_info(tree, &info);
  r->fields[115] = info.slots;
  r->fields[116] = info.present;
  // Set to 1 only when the present count equals the slot count, so a tree with 0 of 0 slots also
  // counts as complete.
  r->fields[119] = info.present == info.slots ? 1 : 0;
}

// Mixes two sources: the default memory bank for the first six fields, and the pool's own estimate
// for the breakdown after them. It ends by refreshing the blob tree fields.
void memory_part(bp_report_t* r, bp_revireraz* pool) {
  uint64_t* f = r->fields;
  const mem_thin_bank* bank = mem_default_bank();
  f[49] = mem_bank_bytes_in_use(bank);
  f[50] = mem_bank_peak_bytes(bank);
  f[51] = mem_bank_mapped_blocks(bank);
  f[104] = mem_bank_mapped_bytes(bank);
  f[105] = mem_bank_mapped_peak(bank);
  f[106] = mem_bank_last_status(bank);
  bp_memory_estimate_t m{};
  bp_revireraz_estimate_memory(pool, &m);
  f[52] = m.counts[1] + m.counts[3];
  f[55] = m.counts[4];
  f[57] = m.counts[5];
  f[58] = m.counts[6];
  // Must be cleared first, because the loop below adds to it and a report may be filled more than
  // once.
  f[54] = 0;
  for (int i = 7; i < 14; ++i) f[54] += m.counts[i];
  // Target fields for counts 7 to 13, the same seven that were summed into field 54. The order is
  // the mapping: count 7 goes to field 63 and count 9 to field 74.
  const uint32_t cache_fields[7] = {63, 64, 74, 98, 99, 65, 81};
  for (int i = 0; i < 7; ++i) f[cache_fields[i]] = m.counts[7 + i];
  if (bp_index* index = bp_revireraz_get_index(pool)) f[59] = bp_index_get_cache_mode(index);
  // Position is the mode number, so mode 0 goes to field 62, mode 1 to 61 and mode 3 to 71.
  const uint32_t mode_fields[5] = {62, 61, 60, 71, 72};
  for (uint32_t mode = 0; mode < 5; ++mode) f[mode_fields[mode]] = bp_revireraz_index_mode_cycles(pool, mode);
  blob_tree_part(r, pool);
}

// Needs field 14 from settings_part, so run that part first on the same report.
void cluster_part(bp_report_t* r, bp_revireraz* pool) {
  uint64_t* f = r->fields;
  const bp_settings_t* s = bp_revireraz_get_settings(pool);
  bp_states* states = bp_revireraz_get_states(pool);
  if (states) {
    f[86] = bp_cluster_header_record_size(s, states);
    f[85] = f[86] + 128;
  }
  f[87] = static_cast<uint64_t>(bp_settings_get_int(s, kSettingClusterBodySize));
  f[100] = 64;
  bp_memory_estimate_t m{};
  bp_revireraz_estimate_memory(pool, &m);
  // settings_part never stores 0 in field 14, but leaves it alone when there are no states; the
  // test then avoids a division by zero.
  f[95] = f[14] ? m.counts[9] / f[14] : 0;
  if (bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool)) {
    f[21] = bp_cluster_cache_get_cluster_count(cache);
    f[97] = bp_cluster_cache_get_highest_cluster(cache);
  }
}

void cache_part(bp_report_t* r, bp_revireraz* pool) {
  bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool);
  if (!cache) return;
  uint64_t pool_total = 0;
  bool index_full = false;
  r->fields[92] = bp_cluster_cache_get_counts(cache, &pool_total, &index_full);
  r->fields[93] = pool_total;
  r->fields[101] = index_full ? 1 : 0;
  r->fields[96] = bp_cluster_cache_index_count(cache);
}

// settings_part has to come before cluster_part, which divides by field 14. Parts whose source
// object is absent leave their fields as they were.
void summary_part(bp_report_t* r, bp_revireraz* pool) {
  settings_part(r, pool);
  cache_part(r, pool);
  cluster_part(r, pool);
  statistics_part(r, pool);
  if (bp_states* states = bp_revireraz_get_states(pool))
    for (uint32_t i = 0; i < BP_STATES_COUNT; ++i) r->states[i] = bp_states_get(states, i);
  memory_part(r, pool);
  if (bp_index* index = bp_revireraz_get_index(pool)) r->fields[BP_REPORT_F_INDEX_DISK] = bp_index_get_disk_size(index);
  if (bp_blocklet_extractor* x = bp_revireraz_get_blocklet_extractor(pool))
    r->fields[121] = bp_blocklet_extractor_thread_count(x);
}

// Fields 23 to 26, set whatever the walk met.
error_stack* index_scan(bp_report_t* r, bp_revireraz* pool, bv_log* log) {
  bp_index* index = bp_revireraz_get_index(pool);
  if (!index) return nullptr;
  const uint32_t cycles = bp_index_get_cycle_count(index);
  uint64_t used = 0, full = 0;
  error_stack* es = nullptr;
  // One cycle is locked at a time, and the loop ends at the first error or stop request.
  for (uint32_t c = 0; c < cycles && !es; ++c) {
    bp_cycle_lock lock{};
    bp_index_lock_cycle_number(index, c, &lock);
    bp_cycle* image = nullptr;
    es = bp_index_check_out_cycle(index, log, &lock, &image);
    if (!es) {
      const uint32_t buckets = bp_cycle_get_bucket_count(image);
      for (uint32_t b = 0; b < buckets; ++b) {
        const bp_bucket* bucket = bp_cycle_get_bucket(image, b);
        uint32_t n = 0;
        for (uint32_t slot = 0; slot < BP_BUCKET_SLOTS; ++slot)
          if (bucket->slots[slot].key != 0) ++n;
        used += n;
        if (n == BP_BUCKET_SLOTS) ++full;
      }
      // Runs only after a successful check-out, as there is no image to give back otherwise.
      es = bp_index_check_in_cycle(index, log, &lock, image);
    }
    // Releases the lock on both the success and the failure path. The stop test comes after it, so
    // stopping never leaves a cycle locked.
    bp_index_unlock_cycle(index, log, &lock);
    if (!es) es = stop_point(r);
  }
  // Cycles and buckets are totals for the whole index, while full buckets and used entries cover
  // only the cycles counted before an early end.
  r->fields[BP_REPORT_F_INDEX_CYCLES] = cycles;
  r->fields[BP_REPORT_F_INDEX_BUCKETS] =
      static_cast<uint64_t>(cycles) * bp_cycle_settings_bucket_count(bp_revireraz_get_settings(pool));
  r->fields[BP_REPORT_F_INDEX_FULL_BUCKETS] = full;
  r->fields[BP_REPORT_F_INDEX_USED_ENTRIES] = used;
  return es;
}

// Walks the blob headers and sorts their reference counts into the blob histogram. A null header
// without an error marks the end of the walk.
error_stack* blob_distribution(bp_report_t* r, bp_revireraz* pool, bv_log* log) {
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(pool);
  if (!tree) return nullptr;
  bp_blob_iterator* it = bp_blob_tree_iterator_create(tree, nullptr, BP_BLOB_UNLOCKED);
  error_stack* es = nullptr;
  for (;;) {
    bp_blob_header* header = nullptr;
    int64_t location = -1;
    if ((es = bp_blob_iterator_next_header(it, log, &header, &location)) || !header) break;
    bp_report_count_distribution(r, BP_REPORT_F_BLOB_REFS, bp_blob_header_get_blob_references(header));
    // Each header is released before the stop test, so leaving the loop there leaks nothing.
    bp_blob_header_destroy(header);
    if ((es = stop_point(r))) break;
  }
  bp_blob_tree_iterator_destroy(it);
  return es;
}

// Visits the clusters the iterator yields and counts the references of their blocklets. A cluster
// number of 0 marks the end.
error_stack* blocklet_distribution(bp_report_t* r, bp_cluster_view* view, bv_log* log) {
  bp_cluster_iterator* it = nullptr;
  if (error_stack* es = bp_cluster_iterator_create_existing(view, &it)) return es;
  error_stack* es = nullptr;
  for (;;) {
    uint32_t number = 0;
    if ((es = bp_cluster_iterator_next(it, &number)) || number == 0) break;
    // Tested before the check-out, so a stop never leaves a cluster checked out.
    if ((es = stop_point(r))) break;
    bp_cluster* cluster = nullptr;
    if ((es = bp_cluster_view_check_out(view, log, number, 0, &cluster))) break;
    // A check-out may succeed without giving a cluster; such a number is skipped and needs no
    // check-in.
    if (!cluster) continue;
    const uint32_t n = bp_cluster_get_blocklet_count(cluster);
    for (uint32_t i = 0; i < n; ++i) {
      const bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(cluster, i);
      // Blocklets with this flag are left out, so the histogram can add up to less than the
      // blocklet count.
      if ((info.flags & kBlockletFlagCompacted) == 0)
        bp_report_count_distribution(r, BP_REPORT_F_BLOCKLET_REFS, info.reference_count);
    }
    if ((es = bp_cluster_view_check_in(view, cluster, false))) break;
  }
  bp_cluster_iterator_destroy(it);
  return es;
}

// Runs the parts for one kind. On an error the parts already done stay in the report.
// BP_REPORT_BLOBS has a name but no case here, so it ends in the unknown type error.
error_stack* fill(bp_report_t* r, bv_log* log, bp_revireraz* pool, bp_cluster_view* view, uint32_t kind) {
  switch (kind) {
    case BP_REPORT_FULL: {
      // Refused before any part runs, so a missing view leaves the fields untouched and costs no
      // walk.
      if (!view) return bp_error_create_not_supported("4C1B7E20", "A full report needs the pool's cluster view.");
      summary_part(r, pool);
      if (error_stack* es = blob_distribution(r, pool, log)) return es;
      // Already read once through summary_part; reading it again makes fields 115, 116 and 119
      // describe the tree after the walk.
      blob_tree_part(r, pool);
      if (error_stack* es = index_scan(r, pool, log)) return es;
      if (error_stack* es = blocklet_distribution(r, view, log)) return es;
      cluster_part(r, pool);
      return nullptr;
    }
    case BP_REPORT_SUMMARY:
    case BP_REPORT_QUICK:
      summary_part(r, pool);
      return nullptr;
    case BP_REPORT_INDEX: {
      statistics_part(r, pool);
      // The error is held back so that the settings and memory parts still run after a failed or
      // stopped scan, and is returned at the end.
      error_stack* es = index_scan(r, pool, log);
      settings_part(r, pool);
      memory_part(r, pool);
      return es;
    }
    case BP_REPORT_SETTINGS:
      settings_part(r, pool);
      return nullptr;
    case BP_REPORT_STATS:
      statistics_part(r, pool);
      return nullptr;
    default:
      return errstack_create(BP_ERR_NOT_SUPPORTED, "Unknown report type.");
  }
}

}  // namespace

// Fills the report in place and returns null on success. times.server_start is not touched, so it
// keeps whatever bp_report_set_times stored.
error_stack* bp_report_generate(bp_report_t* r, bv_log* log, bp_revireraz* pool, bp_cluster_view* view, uint32_t kind) {
  bp_report_check(r);
  const bp_settings_t* s = bp_revireraz_get_settings(pool);
  r->times.report = bv_datetime_now();
  r->times.created = static_cast<uint32_t>(bp_settings_get_creation_time(s));
  r->times.upgraded = bp_settings_get_upgrade_time(s);
  r->times.opened = bp_revireraz_get_open_time(pool);
  // Counted before fill reads the statistics, and counted even if fill then fails.
  if (bp_statistics_t* stats = bp_revireraz_get_statistics(pool))
    bp_statistics_add(stats, log, BP_STAT_OP_REPORT_COUNT, 1);
  if (bp_revireraz_get_blob_logging(pool))
    BP_LOG(log, LOG_DEBUG, "Generating %s report.", lower(bp_report_kind_name(kind)).c_str());
  error_stack* es = fill(r, log, pool, view, kind);
  // Adds context to the existing error; the caller still receives the same stack.
  if (es) errstack_add(es, "Error generating %s report.", lower(bp_report_kind_name(kind)).c_str());
  return es;
}

// Wraps the generation in a shared read operation. If the operation cannot begin, nothing is
// generated and none is ended; after that point it is ended whether or not the report succeeded.
error_stack* bp_report_generate_local(bp_report_t* r, bv_log* log, bp_transaction* t, uint32_t kind) {
  if (error_stack* es = bp_transaction_begin_operation(t, log, BP_ACCESS_SHARED_READ, 0, false)) return es;
  error_stack* es =
      bp_report_generate(r, log, bp_transaction_get_revireraz(t), bp_transaction_get_cluster_view(t), kind);
  bp_transaction_end_operation(t);
  return es;
}

// ---- The BLOBs report -------------------------------------------------------------------

uint64_t bp_blob_report_row_size(uint32_t tag_width) { return static_cast<uint64_t>(tag_width) + 60; }

// Returning a std::string copies the text out of the local buffer, which is gone once the function
// returns.
std::string bp_report_time_text(uint32_t time) {
  char text[40];
  return bv_datetime_format(time, text);
}

// Reads one header into a row. The end of the blobs shows as a null return with more still false;
// in that case, and on an error, the row is not changed.
error_stack* bp_blob_report_row_next(bp_blob_report_row_t* row, bool* more, bp_transaction*,
                                     bp_blob_iterator* iterator, bv_log* log) {
  *more = false;
  bp_blob_header* header = nullptr;
  int64_t location = -1;
  if (error_stack* es = bp_blob_iterator_next_header(iterator, log, &header, &location)) return es;
  if (!header) return nullptr;
  *row = bp_blob_report_row_t{};
  row->position = bp_blob_iterator_get_returned_count(iterator);
  row->sequence = bp_blob_header_get_sequence(header);
  row->blob_references = bp_blob_header_get_blob_references(header);
  row->blocklet_references = bp_blob_header_get_blocklet_references(header);
  row->length = bp_blob_header_get_length(header);
  row->blocklet_count = bp_blob_header_get_blocklet_count(header);
  row->flags = bp_blob_header_get_flags(header);
  // The width is passed explicitly because a tag is raw bytes and may contain zeros, which would
  // cut a plain C string short.
  row->tag.assign(reinterpret_cast<const char*>(bp_blob_header_get_tag(header)),
                  bp_blob_header_get_tag_width(header));
  // The three cluster counts come from a cluster-usage walk this system
  // does not have: they stay 0.
  bp_blob_header_destroy(header);
  *more = true;
  return nullptr;
}

namespace {

void separator(o_stream* out, uint32_t tag_width) {
  // Two hex digits for each tag byte plus 95, so a tag of 20 bytes gives a line of 135 signs.
  os_write_text(out, (std::string(2 * static_cast<size_t>(tag_width) + 95, '=') + "\n").c_str());
}

void time_line(o_stream* out, const char* label, uint32_t time, const char* none) {
  // A time of 0 means not known or not happened and prints the given replacement text. The
  // temporary string lives until the call ends, so its pointer is valid for the print.
  os_printf(out, "%-*s= %s\n", 33, label, time ? bp_report_time_text(time).c_str() : none);
}

}  // namespace

void bp_report_print_separator(o_stream* out, uint32_t tag_width) { separator(out, tag_width); }

void bp_report_print_blobs_header(o_stream* out, const char* description, uint32_t tag_width,
                                  const bp_report_times& times) {
  separator(out, tag_width);
  os_write_text(out, "REVIRERAZ BLOBS REPORT\n");
  separator(out, tag_width);
  // Takes the current time, not times.report, so callers need not fill that member.
  time_line(out, "Report", bv_datetime_now(), "Unknown.");
  time_line(out, "Revireraz creation", times.created, "Unknown.");
  time_line(out, "Revireraz last structure upgrade", times.upgraded, "None.");
  time_line(out, "Revireraz opened", times.opened, "Unknown.");
  time_line(out, "Revireraz server start", times.server_start, "Not running.");
  os_write_text(out, "\n");
  os_printf(out, "BLOB Statistics for %s\n", description ? description : "");
  const int w = 2 * static_cast<int>(tag_width);
  os_printf(out, "%*s %9s%8s\n", w + 73, "Unique", "Start", "End");
  os_printf(out, "%*s %9s %9s %9s %16s %16s %9s %9s %9s %10s\n", w, "BLOB Tag", "Position", "Sequence", "BLOB Refs",
            "Length", "Blocklets", "Clusters", "Cluster", "Cluster", "Flags");
  separator(out, tag_width);
}

void bp_report_print_blob_row(o_stream* out, const bp_blob_report_row_t& row, uint64_t* counter, uint32_t tag_width) {
  // One extra byte leaves room for the terminator that follows the hex digits; pop_back then drops
  // it.
  std::string hex(2 * static_cast<size_t>(tag_width) + 1, '\0');
  std::string tag = row.tag;
  // Pads a short tag with zeros or cuts a long one, so the conversion below can read exactly
  // tag_width bytes.
  tag.resize(tag_width, '\0');
  bp_tag_bytes_to_hex(reinterpret_cast<const uint8_t*>(tag.data()), tag_width, hex.data());
  hex.pop_back();
  // Raised before printing, so a counter that starts at 0 numbers the first row 1. The Position
  // column shows this counter, not row.position.
  ++*counter;
  os_printf(out, "%s %9lu %9lu %9u %16lu %16lu %9u %9u %9u ", hex.c_str(), static_cast<unsigned long>(*counter),
            static_cast<unsigned long>(row.sequence), row.blob_references, static_cast<unsigned long>(row.length),
            static_cast<unsigned long>(row.blocklet_count), row.unique_clusters, row.start_cluster, row.end_cluster);
  rope* flags = rope_create_from_text("");
  bp_blob_header_flags_to_text(row.flags, flags);
  const char* text = rope_data_const(flags);
  // Short flag texts are right-aligned to ten columns; longer ones are printed whole. The text
  // belongs to the rope, so the rope is destroyed only after this.
  os_printf(out, std::strlen(text) < 10 ? "%10s\n" : "%s\n", text);
  rope_destroy(flags);
}

// Streams the listing row by row without keeping rows in memory. The iterator stays with the
// caller and is not destroyed here.
error_stack* bp_report_blobs_local(bp_transaction* t, bp_blob_iterator* iterator, o_stream* out, bv_log* log) {
  bp_revireraz* pool = bp_transaction_get_revireraz(t);
  const bp_settings_t* s = bp_revireraz_get_settings(pool);
  const uint32_t width = bp_revireraz_get_tag_width(pool);
  bp_report_times times;
  times.created = static_cast<uint32_t>(bp_settings_get_creation_time(s));
  times.upgraded = bp_settings_get_upgrade_time(s);
  times.opened = bp_revireraz_get_open_time(pool);
  bp_report_print_blobs_header(out, bp_revireraz_root_dir(pool), width, times);
  uint64_t counter = 0;
  error_stack* es = nullptr;
  for (;;) {
    bp_blob_report_row_t row;
    bool more = false;
    if ((es = bp_blob_report_row_next(&row, &more, t, iterator, log)) || !more) break;
    bp_report_print_blob_row(out, row, &counter, width);
    if ((es = bp_check_cancelled())) break;
  }
  // Reached on each way out of the loop, so the closing line is printed even after an error or a
  // cancel, below the rows already written.
  separator(out, width);
  return es;
}

// ---- The connections report ------------------------------------------------------------

std::string bp_report_xml_escape(const std::string& text) {
  // The result is built in a single pass over the input, so the ampersands it inserts are not
  // escaped again: a<b&c becomes a&lt;b&amp;c.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Opens the root element that bp_report_connections_end closes. Call it once, then one entry call
// for each connection, then the end call, or the XML is not well formed.
void bp_report_connections_begin(o_stream* out, uint32_t time) {
  os_printf(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BFSTConnectionsReport version=\"2\" time=\"%s\">\n",
            bp_report_xml_escape(bp_report_time_text(time)).c_str());
}

// A missing id or name gives an empty element instead of leaving the element out.
void bp_report_connections_entry(o_stream* out, const bp_vserver_count_t* e) {
  os_printf(out, "<Connection>\n\t<Id>%s</Id>\n\t<Name>%s</Name>\n\t<Count>%u</Count>\n</Connection>\n",
            bp_report_xml_escape(e->id ? rope_data_const(e->id) : "").c_str(),
            bp_report_xml_escape(e->name ? rope_data_const(e->name) : "").c_str(), e->count);
}

void bp_report_connections_end(o_stream* out) { os_write_text(out, "</BFSTConnectionsReport>"); }
