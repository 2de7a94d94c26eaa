/*
 * Each write either queues its range or stitches it at once, and the references, the open sources
 * and the error state follow from that choice. When the registry refuses a range, or the length is
 * 0, the source is opened and stitched directly, together with whatever is queued for it; a
 * refusal then empties the whole queue. Between calls that succeed, a tag is in protected_blobs
 * exactly while it has deferred stitches. Open and Done are paired around each use of a source,
 * because the cache capacity decides who closes it. A flush, or a cancel after an error, must come
 * before destroy.
 */
#include "revireraz/lib/pipeline/bp_stitch_master.h"

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_tag_calculator.h"

namespace {

constexpr uint32_t kMagic1 = 0x096ca406, kMagic2 = 0x01c0eda4;
// The bitwise complements of the live marks, so bp_stitch_master_check cannot accept a struct that
// carries them.
constexpr uint32_t kDead1 = 0xf6935bf9, kDead2 = 0xfe3f125b;
constexpr uint64_t kSettingTag = 7;             // BLOBTag
constexpr uint64_t kSettingDeferredSources = 168;  // DeferredBLOBStitchSources
constexpr uint64_t kSettingCachedSources = 174;    // CachedBLOBStitchSources

// The raw tag bytes as a map key. The length is passed explicitly, so a zero byte inside a tag
// does not cut the key short.
std::string Key(const bp_blob_tag* tag) {
  return std::string(reinterpret_cast<const char*>(bp_blob_tag_get_bytes(tag)), bp_blob_tag_get_length(tag));
}

}  // namespace

struct bp_stitch_master {
  // First member, with magic2 as the last, so that a stray write over either end of the struct is
  // likely to show in the check.
  uint32_t magic1 = kMagic1;
  bp::StitchPool* pool = nullptr;
  bp_statistics_t* stats = nullptr;
  uint64_t stitches = 0;
  // Includes the time of stitches that failed; the count above does not include them.
  uint64_t stitch_time = 0;  // microseconds
  bp::DeferredStitches* deferred = nullptr;
  // Moves at the moment a stitch is deferred, before its data is in the target.
  uint64_t highest_offset = 0;
  std::map<std::string, void*> protected_blobs;  // source tag -> its tag reference
  uint64_t protected_capacity = 0;
  uint32_t algorithm = 0;
  bool cancelled = false;
  bool error = false;
  // Open sources, most recently used first (capacity 0: no cache).
  std::list<std::pair<std::string, bp::StitchSource*>> cache;
  uint64_t cache_capacity = 0;
  // Sums over sources already closed; a source still in the cache is not in them yet.
  uint64_t source_counts[2] = {0, 0};
  uint32_t magic2 = kMagic2;
};

namespace {

// Guards the calls that need a healthy master. Cancel, destroy and the two count getters use the
// plain check instead, as they must work after an error.
void CheckUsable(const bp_stitch_master* m) {
  bp_stitch_master_check(m);
  if (m->cancelled) BV_FAIL("Cannot continue after cancel.");
  if (m->error) BV_FAIL("Cannot continue after error.");
}

// The counters have to be read before the delete, which is the last use of the source.
void Close(bp_stitch_master* m, bp::StitchSource* source) {
  uint64_t a = 0, b = 0;
  source->counters(&a, &b);
  m->source_counts[0] += a;
  m->source_counts[1] += b;
  delete source;
}

void CloseCached(bp_stitch_master* m) {
  for (auto& entry : m->cache) Close(m, entry.second);
  m->cache.clear();
}

// The source, from the cache when it holds it.
error_stack* Open(bp_stitch_master* m, bv_log* log, const bp_blob_tag* tag, bp::StitchSource** out) {
  if (*out != nullptr) BV_FAIL("Must be NULL source BLOB.");
  // Without a cache the source belongs to the caller, and Done closes it.
  if (m->cache_capacity == 0) {
    bp_statistics_add(m->stats, log, BP_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT, 1);
    return m->pool->open_source(log, tag, out);
  }
  std::string key = Key(tag);
  for (auto it = m->cache.begin(); it != m->cache.end(); ++it) {
    if (it->first == key) {
      // splice relinks the node without copying it, so the iterator still points at the entry when
      // it is read below.
      m->cache.splice(m->cache.begin(), m->cache, it);
      bp_statistics_add(m->stats, log, BP_STAT_BLOB_STITCH_SOURCE_CACHE_HIT_COUNT, 1);
      *out = it->second;
      return nullptr;
    }
  }
  // Counted before the attempt, so an opening that fails is counted as well.
  bp_statistics_add(m->stats, log, BP_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT, 1);
  error_stack* e = m->pool->open_source(log, tag, out);
  if (e != nullptr) return e;
  // Room is made only after the new source is open: a failed opening leaves the cache as it was,
  // and for a moment capacity + 1 sources are open. With capacity 2 and [1, 2] cached, opening 3
  // closes 2 and leaves [3, 1].
  if (m->cache.size() >= m->cache_capacity) {
    if (m->cache.empty()) BV_FAIL("No old source to remove.");
    Close(m, m->cache.back().second);
    m->cache.pop_back();
  }
  m->cache.emplace_front(key, *out);
  return nullptr;
}

// Closes the source unless the cache holds it.
void Done(bp_stitch_master* m, bp::StitchSource* source) {
  if (m->cache_capacity != 0) {
    for (const auto& entry : m->cache)
      if (entry.second == source) return;
    // With a cache, a source that came from Open is in the list until a later Open evicts it, so
    // each source must be done with before the next is opened.
    BV_FAIL("Source BLOB is not in the cache.");
  }
  Close(m, source);
}

error_stack* Stitch(bp_stitch_master* m, bv_log* log, bp::StitchSource* source, bp::StitchTarget* target,
                    bp_tag_calculator* calculator, uint64_t offset, uint64_t length, bool allow_corrupt,
                    uint64_t* stitched, bool* corrupt) {
  uint64_t start = bv_clock_microseconds();
  error_stack* e = source->stitch(log, target, calculator, offset, length, allow_corrupt, stitched, corrupt);
  m->stitch_time += bv_clock_microseconds() - start;
  if (e == nullptr) ++m->stitches;
  return e;
}

// Performs the deferred stitches of one open source, then lifts its
// protection.
error_stack* PerformSource(bp_stitch_master* m, bv_log* log, const bp_blob_tag* tag, bp::StitchSource* source,
                           bp::StitchTarget* target, bp_tag_calculator* calculator, bool* corrupt) {
  uint64_t source_offset = 0, target_offset = 0, length = 0;
  uint8_t flag = 0;
  // remove takes the stitch off the registry before it is performed. On an error that stitch is
  // gone and the rest stay queued with the source still protected, until cancel drops them.
  while (m->deferred->remove(tag, &source_offset, &target_offset, &length, &flag)) {
    // Each stitch goes to the offset recorded when it was deferred, not to where the previous one
    // ended. The callers put the target's offset back afterwards.
    target->set_offset(target_offset);
    uint64_t stitched = 0;
    bool was_corrupt = false;
    error_stack* e =
        Stitch(m, log, source, target, calculator, source_offset, length, flag != 0, &stitched, &was_corrupt);
    if (e != nullptr) return e;
    // Only ever set here, so one corrupt source among many is still reported for the whole call.
    if (was_corrupt) *corrupt = true;
    bp_statistics_add(m->stats, log, BP_STAT_BLOB_STITCH_DEFERRED_COUNT, 1);
  }
  auto it = m->protected_blobs.find(Key(tag));
  if (it == m->protected_blobs.end()) BV_FAIL("Source BLOB not protected.");
  // Released only once the last stitch is done; until then the source must not be deleted.
  m->pool->release(log, it->second);
  m->protected_blobs.erase(it);
  return nullptr;
}

error_stack* WithSourceLine(error_stack* e, const bp_blob_tag* tag) {
  // Two hex digits a byte and the closing zero: a 16-byte tag takes 33 characters.
  char text[2 * BP_BLOB_TAG_MAX_WIDTH + 1];
  bp_blob_tag_to_hex(tag, text);
  errstack_add(e, "Error writing BLOB %s data to new BLOB.", text);
  return e;
}

error_stack* PerformAll(bp_stitch_master* m, bv_log* log, bp::StitchTarget* target, bp_tag_calculator* calculator,
                        bool* corrupt) {
  bp_blob_tag tag;
  // Ends because PerformSource takes every stitch of the tag before it succeeds, so first_tag
  // moves on to another source.
  while (m->deferred->first_tag(&tag)) {
    error_stack* e = target->flush(log);
    bp::StitchSource* source = nullptr;
    if (e == nullptr) e = Open(m, log, &tag, &source);
    if (e == nullptr) {
      e = PerformSource(m, log, &tag, source, target, calculator, corrupt);
      // Also after a failure, or a source opened without a cache would stay open.
      Done(m, source);
    }
    if (e != nullptr) return WithSourceLine(e, &tag);
  }
  return nullptr;
}

}  // namespace

void bp_stitch_master_check(const bp_stitch_master* m) {
  if (m == nullptr) BV_FAIL("Stitch master is NULL");
  if (m->magic1 != kMagic1) BV_FAIL("Stitch master Mag1.");
  if (m->magic2 != kMagic2) BV_FAIL("Stitch master Mag2.");
  if (m->deferred == nullptr) BV_FAIL("Defer stitches object is NULL.");
  if (m->cache.size() > m->cache_capacity) BV_FAIL("Invalid cached source count.");
}

error_stack* bp_stitch_master_create(const bp_settings_t* settings, bp_statistics_t* stats, bp::StitchPool* pool,
                                     bp::DeferredStitches* deferred, bp_stitch_master** out) {
  uint32_t algorithm = static_cast<uint32_t>(bp_settings_get_int(settings, kSettingTag));
  // Refused before anything is allocated, and *out is left untouched.
  if (algorithm == BP_TAG_ALGORITHM_HASH) {
    error_stack* e = errstack_create(BP_ERR_NOT_SUPPORTED, "Internal reference #3E7F91A4.");
    errstack_add(e, "Writing another BLOB's data is not supported with the current BLOB tag type.");
    return e;
  }
  auto* m = new bp_stitch_master();
  m->pool = pool;
  m->stats = stats;
  m->deferred = deferred;
  m->algorithm = algorithm;
  m->protected_capacity = static_cast<uint64_t>(bp_settings_get_int(settings, kSettingDeferredSources));
  m->cache_capacity = static_cast<uint64_t>(bp_settings_get_int(settings, kSettingCachedSources));
  *out = m;
  return nullptr;
}

error_stack* bp_stitch_master_write(bp_stitch_master* m, bp::StitchTarget* target, bp_tag_calculator* calculator,
                                    bv_log* log, const bp_blob_tag* tag, bool allow_corrupt, uint64_t source_offset,
                                    uint64_t length, uint64_t* stitched, bool* corrupt) {
  CheckUsable(m);
  *stitched = 0;
  *corrupt = false;
  // Kept because the stitches below move the target's offset; the place where the caller goes on
  // is worked out from d.
  const uint64_t d = target->offset();
  bool perform_all = false;
  error_stack* e = nullptr;

  // Length 0 skips the queue: its real length is known only after the stitch, yet a deferred
  // stitch must report its length now.
  if (length != 0) {
    std::string key = Key(tag);
    bool already = m->protected_blobs.count(key) != 0;
    void* reference = nullptr;
    // Taken before the stitch is queued, so there is no moment when a queued source could be
    // deleted. A source that is already protected needs no second reference, however many stitches
    // it has.
    if (!already) e = m->pool->reference(log, tag, &reference);
    if (e == nullptr) {
      if (m->deferred->add(tag, source_offset, d, length, allow_corrupt ? 1 : 0)) {
        if (!already) {
          if (m->protected_blobs.size() >= m->protected_capacity) BV_FAIL("Too many BLOBs are protected.");
          m->protected_blobs.emplace(key, reference);
        }
        *stitched = length;
        // The range counts as written: with d = 10 and length 5, the next write starts at 15
        // though no data has moved.
        m->highest_offset = std::max(m->highest_offset, d + length);
        target->set_offset(d + length);
        return nullptr;
      }
      // Only the reference taken in this call is given back; an older one still guards the
      // stitches queued earlier.
      if (!already) m->pool->release(log, reference);
      perform_all = true;
    }
  }

  if (e == nullptr) {
    bp::StitchSource* source = nullptr;
    e = target->flush(log);
    if (e == nullptr) e = Open(m, log, tag, &source);
    if (e == nullptr) {
      e = Stitch(m, log, source, target, calculator, source_offset, length, allow_corrupt, stitched, corrupt);
      if (e == nullptr) {
        m->highest_offset = std::max(m->highest_offset, d + *stitched);
        // Its deferred stitches are due now that it is open.
        if (m->deferred->contains(tag)) e = PerformSource(m, log, tag, source, target, calculator, corrupt);
        if (e == nullptr) e = target->flush(log);
      }
      Done(m, source);
    }
    if (e != nullptr) e = WithSourceLine(e, tag);
  }
  // Emptying the registry makes room for later writes. It comes after the error line above because
  // PerformAll adds the tag of the source it was working on.
  if (e == nullptr && perform_all) e = PerformAll(m, log, target, calculator, corrupt);
  // Deferred stitches move the target about; the caller goes on after this
  // stitch.
  target->set_offset(d + *stitched);
  if (e != nullptr) m->error = true;
  return e;
}

error_stack* bp_stitch_master_flush(bp_stitch_master* m, bp::StitchTarget* target, bp_tag_calculator* calculator,
                                    bv_log* log, bool* corrupt) {
  CheckUsable(m);
  *corrupt = false;
  uint64_t at = target->offset();
  // On an error the offset is still restored and the cache still closed, but protections remain
  // and a cancel has to follow.
  error_stack* e = PerformAll(m, log, target, calculator, corrupt);
  target->set_offset(at);
  if (e != nullptr) m->error = true;
  CloseCached(m);
  return e;
}

void bp_stitch_master_cancel(bp_stitch_master* m, bv_log* log) {
  bp_stitch_master_check(m);
  for (auto& entry : m->protected_blobs) m->pool->release(log, entry.second);
  m->protected_blobs.clear();
  // Goes together with the references above: a stitch left queued would name a source that nothing
  // protects any more.
  m->deferred->clear();
  m->cancelled = true;
  CloseCached(m);
}

uint64_t bp_stitch_master_get_highest_offset(bp_stitch_master* m) {
  // Stops after an error or a cancel, unlike the two getters below.
  CheckUsable(m);
  return m->highest_offset;
}

void bp_stitch_master_get_source_counts(bp_stitch_master* m, uint64_t* first, uint64_t* second) {
  // Complete only after a flush or a cancel, since those close the cached sources and add their
  // counters.
  bp_stitch_master_check(m);
  *first = m->source_counts[0];
  *second = m->source_counts[1];
}

uint64_t bp_stitch_master_get_stitch_count(bp_stitch_master* m) {
  bp_stitch_master_check(m);
  return m->stitches;
}

void bp_stitch_master_destroy(bp_stitch_master* m, bv_log* log) {
  if (m == nullptr) return;
  bp_stitch_master_check(m);
  // The checks run in this order, so a master with both protected and cached sources left reports
  // the protected ones.
  if (m->error && !m->cancelled) BV_FAIL("Stitches must be cancelled on error.");
  if (!m->protected_blobs.empty()) BV_FAIL("All stitches must be cancelled or flushed.");
  if (!m->cache.empty()) BV_FAIL("All cached source BLOBs must be removed.");
  if (!m->cancelled && m->stitches != 0) {
    // The bucket functions turn the total into the number of a statistic, and that one goes up by
    // 1: a whole store adds one entry to each histogram.
    bp_statistics_add(m->stats, log, bp_statistics_count_bucket(m->stitches), 1);
    bp_statistics_add(m->stats, log, bp_statistics_stitch_time_bucket(m->stitch_time), 1);
  }
  m->magic1 = kDead1;
  m->magic2 = kDead2;
  delete m;
}
