// Compaction, truncation and repair of clusters.
//
// Compaction rebuilds a complete cluster without its blocklets that are not
// in use, keeping a compacted entry (hash and lengths) for each; truncation
// does the same for an incomplete cluster whose unused blocklets form its
// tail, so that only the header changes and the stored body can be cut.
// Repair writes good data for a corrupt blocklet or a placeholder once the
// data has been found again.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster_i.h"

namespace {

// Written behind the kept data after a compaction. No blocklet record covers these bytes.
constexpr uint8_t kCompactFill = 0xFD;

// Process-wide switch that turns off the in-place path of bp_cluster_compact. It is read once per
// compaction, so a change made while one runs counts only from the next.
std::atomic<bool> g_always_copy{false};

// The table belongs to the header and must not be freed by the caller. bp_cluster_repair_blocklet
// holds this pointer across bp_cluster_header_move_placeholder_last, so that call has to keep the
// same table object.
bp_cluster_blocklets* Blocklets(const bp_cluster* c) { return bp_cluster_header_get_blocklets(c->header); }

struct BlockletsDeleter {
  void operator()(bp_cluster_blocklets* b) const { bp_cluster_blocklets_destroy(b); }
};
using BlockletsHolder = std::unique_ptr<bp_cluster_blocklets, BlockletsDeleter>;

// An in-place compaction holds a null body here; unique_ptr then never calls the deleter.
struct BodyDeleter {
  void operator()(bp_cluster_body* b) const { bp_cluster_body_destroy(b); }
};

// Frees the rebuilt cluster on every return of RepairByRebuild, also after success, when its
// contents have gone into the repaired cluster.
struct ClusterDeleter {
  void operator()(bp_cluster* c) const { bp_cluster_destroy(c); }
};

// What a compaction or truncation dropped.
struct Dropped {
  uint64_t blocklets = 0;
  uint64_t bytes = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed_bytes = 0;
  uint64_t compressed_bytes = 0;

  // A compressed blocklet of 1000 bytes stored in 300 adds 300 to bytes, 1004 to
  // uncompressed_bytes and 300 to compressed_bytes. The extra 4 is the length prefix a plain
  // record carries, so both sides compare sizes as stored.
  void Count(const bp_cluster_blocklet_info& info) {
    ++blocklets;
    bytes += info.serialised_length;
    if (info.flags & BLOCKLET_COMPRESSED) {
      ++compressed;
      uncompressed_bytes += static_cast<uint64_t>(info.length) + 4;
      compressed_bytes += info.serialised_length;
    }
  }
  // Runs once the cluster has been rebuilt, so a compaction that returns an error early has
  // neither lowered these totals nor set *freed. Without stats, *freed is still set.
  void Report(bp_statistics_t* stats, bv_log* log, uint64_t* freed) const {
    if (stats != nullptr) {
      bp_statistics_subtract(stats, log, BP_STAT_DELETED_BLOCKLETS, static_cast<int64_t>(blocklets));
      bp_statistics_subtract(stats, log, BP_STAT_DELETED_BYTES, static_cast<int64_t>(bytes));
      bp_statistics_subtract(stats, log, BP_STAT_COMPRESS_TOTAL_BLOCKLETS, static_cast<int64_t>(compressed));
      bp_statistics_subtract(stats, log, BP_STAT_COMPRESS_TOTAL_INPUT_BYTES, static_cast<int64_t>(uncompressed_bytes));
      bp_statistics_subtract(stats, log, BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, static_cast<int64_t>(compressed_bytes));
    }
    if (freed != nullptr) *freed = bytes;
  }
};

// Only the two lengths, the flags and the hash survive. Offset, stored length and reference count
// are lost, so a compacted entry can't be turned back into a blocklet.
void AddCompacted(bp_cluster* c, const bp_cluster_blocklet_info& info) {
  bp_cluster_blocklets_add_compacted(Blocklets(c), info.length, info.input_length, info.flags, info.hash);
}

// The compacted history of copy, entry 0 first, behind this compaction's own
// entries.
void ReaddHistory(bp_cluster* c, const bp_cluster_blocklets* copy) {
  uint32_t history = bp_cluster_blocklets_get_compacted_count(copy);
  for (uint32_t i = 0; i < history; ++i) AddCompacted(c, bp_cluster_blocklets_get_compacted_info(copy, i));
}

// Only the exact value 1 turns this on. The result goes into each in-use test and so decides
// whether such a blocklet is kept or dropped.
bool CompactSuspects(const bp_cluster* c) { return bp_settings_get_int(c->settings, 171) == 1; }

std::string ErrorText(error_stack* e) { return errstack_to_text(e, kErrstackSingleLine); }

// Shared end of both repair paths, called only once the good data is in the body. The corrupt flag
// is cleared first because the count below must no longer include this blocklet; otherwise the
// message for the last repair would never appear. Bytes in the middle of the body may have
// changed, so the body counts as modified and unverified, with no leading part already written.
void FinishRepair(bp_cluster* c, bv_log* log, uint32_t n) {
  bp_cluster_header_change_flags(c->header, n, BLOCKLET_CORRUPT, false);
  bp_cluster_header_set_modified(c->header, BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED);
  c->verified = false;
  c->written_prefix = 0;
  uint32_t number = bp_cluster_get_number(c);
  BP_LOG(log, LOG_WARNING, "Repaired blocklet in cluster %u.", number);
  if (bp_cluster_get_corrupt_count(c) == 0) BP_LOG(log, LOG_WARNING, "Repaired all referenced blocklets in cluster %u.", number);
}

// Builds the cluster again with blocklet n stored anew from data, so that a
// compressed blocklet is compressed again (or stored plain).
error_stack* RepairByRebuild(bp_cluster* c, uint32_t n, const uint8_t* data, uint32_t length) {
  // Taken before the rebuild so that the old state of the marker can be restored at the end.
  bool was_new = bp_cluster_blocklets_take_new_corruption(Blocklets(c));
  std::unique_ptr<bp_cluster, ClusterDeleter> rebuilt(
      bp_cluster_create(bp_cluster_get_number(c), true, c->settings, c->states));
  // bp_cluster_take_contents copies these two fields back into c, so without seeding them here c
  // would forget how large its stored body is.
  rebuilt->stored_body_size = c->stored_body_size;
  rebuilt->queued_body_length = c->queued_body_length;
  const uint8_t* body = bp_cluster_body_get_data(c->body);
  uint32_t count = bp_cluster_get_blocklet_count(c);
  // Each pass must add exactly one record, in the old order: the offset is looked up under the
  // same index i, and the caller goes on using n after the rebuild.
  for (uint32_t i = 0; i < count; ++i) {
    bp_cluster_blocklet_info info = bp_cluster_blocklets_get_stored_info(Blocklets(c), i);
    if (i == n) {
      // The compressed flag is removed because storing decides it afresh. A corrupt flag is
      // carried over and is cleared later by FinishRepair.
      if (!bp_cluster_store_blocklet(rebuilt.get(), nullptr, c->compression_function, data, length, info.input_length,
                                     info.hash, info.flags & ~BLOCKLET_COMPRESSED, info.reference_count, nullptr))
        return errstack_create(1, "Internal reference #44869596.");
      continue;
    }
    // This adds only the record. The stored bytes are copied below as they are, without
    // decompressing, once the body has grown to hold them.
    if (!bp_cluster_append_record(rebuilt.get(), info.length, info.input_length, info.serialised_length, info.hash,
                                  info.flags, info.reference_count))
      return errstack_create(1, "Internal reference #9435737A.");
    bp_cluster_header_set_modified(rebuilt->header, BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED);
    rebuilt->verified = false;
    bp_cluster_grow_body(rebuilt.get());
    uint32_t offset = bp_cluster_blocklets_get_offset(Blocklets(rebuilt.get()), i);
    std::memcpy(bp_cluster_body_get_data(rebuilt->body) + offset, body + info.offset, info.serialised_length);
  }
  if (error_stack* e = bp_cluster_take_contents(nullptr, c, rebuilt.get())) return e;
  // Dropping the result clears a marker the copied records may have raised, so that corruption
  // already reported isn't reported again.
  if (!was_new) bp_cluster_blocklets_take_new_corruption(Blocklets(c));
  return nullptr;
}

}  // namespace

// Works from a duplicate of the blocklet table: the header is cleared, then each old record is
// added again as a kept blocklet, a placeholder or a compacted entry, and kept data is moved to
// the offset its new record gets. Blocklet numbers can change, so a caller has to find its
// blocklet again by hash. freed may be null.
error_stack* bp_cluster_compact(bp_cluster* c, bp_statistics_t* stats, uint64_t* freed, bv_log* log) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  if (!c->complete) BV_FAIL("Cannot compact an incomplete cluster.");
  BlockletsHolder copy(bp_cluster_blocklets_duplicate(Blocklets(c)));
  bool new_corruption = bp_cluster_blocklets_take_new_corruption(copy.get());
  bool compact_suspects = CompactSuspects(c);
  uint32_t count = bp_cluster_blocklets_get_count(copy.get());
  // Blocklets kept only ever move down. When their data lies in the order
  // of the header (as appends leave it) each one moves within the body
  // without reaching one still to move: no copy of the whole body.
  bool in_place = !g_always_copy.load() && bp_cluster_body_get_size(c->body) <= c->max_body_size;
  // Blocklets at 0 (100 bytes) and 300 (50 bytes) give ends of 100 and 350, so the second can move
  // down to 100 in place. With the table listing 300 first and 0 second, 0 is below 350 and the
  // copy is made; otherwise the first move to 0 would overwrite data still needed.
  for (uint64_t i = 0, end = 0; i < count && in_place; ++i) {
    // Dropped blocklets and placeholders have no bytes to preserve, so their offsets don't matter
    // here.
    if (!bp_cluster_blocklets_is_in_use(copy.get(), static_cast<uint32_t>(i), compact_suspects) ||
        bp_cluster_blocklets_has_no_data(copy.get(), static_cast<uint32_t>(i)))
      continue;
    bp_cluster_blocklet_info info = bp_cluster_blocklets_get_stored_info(copy.get(), static_cast<uint32_t>(i));
    in_place = info.offset >= end;
    end = static_cast<uint64_t>(info.offset) + info.serialised_length;
  }
  bp_cluster_body* old_body = nullptr;
  // The last step that can return an error. It comes before the header is cleared, so a failure
  // leaves the cluster as it was.
  if (!in_place)
    if (error_stack* e = bp_cluster_body_duplicate(stats, log, BP_BODY_REF_SIZED, c->body, &old_body)) return e;
  std::unique_ptr<bp_cluster_body, BodyDeleter> old_holder(old_body);

  // The file holds the old body until the next write, so this size is put back at the end, and it
  // also decides whether the body counts as shrunk.
  uint64_t stored = c->stored_body_size;
  // From here on the old records exist only in copy. The body length goes to zero with them
  // because new records are placed from the current end of the data.
  bp_cluster_header_clear(c->header);
  c->body_length = 0;
  bp_cluster_grow_body(c);

  Dropped dropped;
  // Fetched after the body was grown and held through the loop. Nothing in the loop may replace
  // the buffer when compacting in place.
  const uint8_t* source = bp_cluster_body_get_data(in_place ? c->body : old_body);
  for (uint32_t i = 0; i < count; ++i) {
    bp_cluster_blocklet_info info = bp_cluster_blocklets_get_stored_info(copy.get(), i);
    if (!bp_cluster_blocklets_is_in_use(copy.get(), i, compact_suspects)) {
      AddCompacted(c, info);
      dropped.Count(info);
    } else if (bp_cluster_blocklets_has_no_data(copy.get(), i)) {
      if (!bp_cluster_add_placeholder_record(c, log, info)) BV_FAIL("Failed to add placeholder blocklet.");
    } else {
      if (!bp_cluster_append_record(c, info.length, info.input_length, info.serialised_length, info.hash, info.flags,
                                    info.reference_count))
        BV_FAIL("Can't re-add blocklet.");
      bp_cluster_header_set_modified(c->header, BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED);
      c->verified = false;
      uint32_t offset = bp_cluster_blocklets_get_offset(Blocklets(c), bp_cluster_get_blocklet_count(c) - 1);
      // Source and target can overlap in place: 250 bytes moving from 300 to 100 end at 349,
      // inside their old range, which memcpy doesn't allow.
      std::memmove(bp_cluster_body_get_data(c->body) + offset, source + info.offset, info.serialised_length);
    }
  }
  // The kept data lies packed from the start; the fill runs to the end of
  // the last transfer unit, as far as the body is ever written.
  uint64_t fill_end = bp_cluster_body_get_size(c->body);
  // With 10000 bytes of data and a transfer size of 4096 the fill ends at 12288, or at the end of
  // the body if that comes first. A transfer size of zero skips the division and fills the whole
  // rest.
  if (c->transfer_size != 0)
    fill_end = std::min(fill_end, (c->body_length + c->transfer_size - 1) / c->transfer_size * c->transfer_size);
  if (fill_end > c->body_length)
    std::memset(bp_cluster_body_get_data(c->body) + c->body_length, kCompactFill, fill_end - c->body_length);
  ReaddHistory(c, copy.get());
  // Set after the records are added again, so that the state from before the compaction wins over
  // whatever adding them did to the marker.
  bp_cluster_blocklets_set_new_corruption(Blocklets(c), new_corruption);

  c->stored_body_size = stored;
  c->written_prefix = 0;
  // Only a cluster with a stored body has something on file to cut, so one never stored is not
  // marked as shrunk.
  bp_cluster_header_set_modified(c->header, stored != 0 ? BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED |
                                                              BP_CLUSTER_BODY_SHRUNK
                                                        : BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED);
  c->verified = false;
  dropped.Report(stats, log, freed);
  bp_cluster_check(c, BP_CLUSTER_CHECK_FULL);
  return nullptr;
}

void bp_cluster_compact_always_copy(bool on) { g_always_copy.store(on); }

// In-use patterns such as 1,1,0,0 qualify. 1,0,1 doesn't, since a kept blocklet would have to
// move, and neither does a cluster with nothing unused or with no blocklets.
bool bp_cluster_can_truncate(bp_cluster* c) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  // Truncation marks only the header as modified, so changes to the body must not be waiting to be
  // written.
  if (bp_cluster_get_modified(c) & BP_CLUSTER_BODY_MODIFIED) return false;
  bool unused_seen = false;
  uint32_t count = bp_cluster_get_blocklet_count(c);
  for (uint32_t i = 0; i < count; ++i) {
    bool in_use = bp_cluster_header_is_in_use(c->header, i);
    if (!in_use) unused_seen = true;
    if (in_use && unused_seen) return false;
  }
  return unused_seen;
}

// A complete cluster is handed to bp_cluster_compact. For an incomplete one only records are
// rebuilt and no body byte is read or moved, so the kept blocklets must lie packed from the start
// for their new offsets to match the stored data.
error_stack* bp_cluster_truncate(bp_cluster* c, bp_statistics_t* stats, uint64_t* freed, bv_log* log) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  if (!bp_cluster_can_truncate(c)) BV_FAIL("Cannot truncate.");
  if (c->complete) return bp_cluster_compact(c, stats, freed, log);
  if (!bp_cluster_can_truncate(c)) BV_FAIL("Not truncation.");
  if (c->complete) BV_FAIL("Cluster is complete.");
  BlockletsHolder copy(bp_cluster_blocklets_duplicate(Blocklets(c)));
  bool new_corruption = bp_cluster_blocklets_take_new_corruption(copy.get());
  uint64_t stored = c->stored_body_size;
  bp_cluster_header_clear(c->header);
  c->body_length = 0;

  Dropped dropped;
  bool compact_suspects = CompactSuspects(c);
  bool unused_seen = false;
  uint32_t count = bp_cluster_blocklets_get_count(copy.get());
  for (uint32_t i = 0; i < count; ++i) {
    bp_cluster_blocklet_info info = bp_cluster_blocklets_get_stored_info(copy.get(), i);
    bool in_use = bp_cluster_blocklets_is_in_use(copy.get(), i, compact_suspects);
    if (!in_use) {
      unused_seen = true;
      AddCompacted(c, info);
      dropped.Count(info);
      continue;
    }
    // A kept blocklet behind a dropped one would get a lower offset while its bytes stayed where
    // they were.
    if (unused_seen) BV_FAIL("Cluster cannot be truncated!");
    if (bp_cluster_blocklets_has_no_data(copy.get(), i)) {
      // A placeholder takes no room in the body; its offset is simply the current end of the data.
      bp_cluster_header_add_placeholder(c->header, info.length, info.input_length,
                                        static_cast<uint32_t>(bp_cluster_get_body_end(c)), info.hash, info.flags,
                                        info.reference_count);
    } else if (!bp_cluster_append_record(c, info.length, info.input_length, info.serialised_length, info.hash,
                                         info.flags, info.reference_count)) {
      BV_FAIL("Can't re-add blocklet!");
    }
  }
  ReaddHistory(c, copy.get());
  // A corruption not yet reported stays to be reported.
  bp_cluster_blocklets_set_new_corruption(Blocklets(c), new_corruption);
  // Stays at the old, larger size while body_length has shrunk; the difference is the tail that
  // can be cut.
  c->stored_body_size = stored;
  c->written_prefix = 0;
  bp_cluster_header_set_modified(c->header, BP_CLUSTER_HEADER_MODIFIED);
  c->verified = false;
  dropped.Report(stats, log, freed);
  bp_cluster_check(c, BP_CLUSTER_CHECK_FULL);
  return nullptr;
}

// data is the plain content without the length prefix, and its length must equal that of the
// record. The hash isn't compared here, so the caller must already have matched the data. *n is
// both input and output, because repairing a placeholder can move it to the end. Errors are logged
// and freed here, and the caller sees only false.
bool bp_cluster_repair_blocklet(bp_cluster* c, bv_log* log, uint32_t* n, const uint8_t* data, uint32_t length) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  bp_cluster_blocklets* b = Blocklets(c);
  if (bp_cluster_blocklets_get_length(b, *n) != length) BV_FAIL("Length is different!");
  if (!c->complete) BV_FAIL("Cluster is not complete.");
  uint32_t number = bp_cluster_get_number(c);
  bool placeholder = bp_cluster_blocklets_has_no_data(b, *n);
  bool compressed = bp_cluster_blocklets_has_flags(b, *n, BLOCKLET_COMPRESSED);
  error_stack* e = nullptr;
  if (compressed) {
    // Can change *n, so the rebuild must read it afterwards.
    if (placeholder) bp_cluster_header_move_placeholder_last(c->header, n);
    e = RepairByRebuild(c, *n, data, length);
  } else {
    if (placeholder) {
      uint64_t end = bp_cluster_get_body_end(c);
      // With a limit of 1000 and data ending at 900, a length of 96 just fits with its 4-byte
      // prefix and 97 doesn't. The subtraction is unsigned and relies on the end never passing the
      // limit.
      if (c->max_body_size - end < static_cast<uint64_t>(length) + 4) {
        e = errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES,
                            "Cluster body %u does not have space to repair placeholder blocklet.", number);
      } else {
        // Moved only once the room is certain, so a refused repair leaves the order alone. As its
        // data goes to the end of the body, being last also keeps offsets rising in header order,
        // which in-place compaction needs.
        bp_cluster_header_move_placeholder_last(c->header, n);
        bp_cluster_blocklet_info info = bp_cluster_blocklets_get_stored_info(b, *n);
        info.serialised_length = length + 4;
        bp_cluster_blocklets_set_info(b, *n, info);
        c->body_length = end + length + 4;
        bp_cluster_grow_body(c);
      }
    }
    if (e == nullptr) {
      bp_cluster_blocklet_info info = bp_cluster_blocklets_get_stored_info(b, *n);
      // The data is written over the old bytes, so any other size would leave a gap or run into
      // the next blocklet.
      if (info.serialised_length != static_cast<uint64_t>(length) + 4) BV_FAIL("Unexpected serialised length.");
      uint8_t* element = bp_cluster_body_get_data(c->body) + info.offset;
      en_put_le(element, 4, length);
      std::memcpy(element + 4, data, length);
    }
  }
  if (e != nullptr) {
    BP_LOG(log, LOG_WARNING, "Failed to repair blocklet in cluster %u. %s", number, ErrorText(e).c_str());
    errstack_destroy(e);
    return false;
  }
  FinishRepair(c, log, *n);
  return true;
}

// Decompresses the block found again and passes on the content behind its 4-byte length prefix. A
// block that fails to decompress or has another size gives false, with *n unchanged.
bool bp_cluster_repair_compressed_blocklet(bp_cluster* c, bv_log* log, uint32_t* n, const uint8_t* block,
                                           uint32_t block_size, uint32_t length) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  bp_cluster_context* context = bp_cluster_context_create(c->settings);
  uint64_t size = 0;
  error_stack* e = bp_cluster_header_decompress(c->header, log, context, block, block_size, &size);
  bool repaired = false;
  if (e != nullptr) {
    errstack_destroy(e);
  } else if (size == static_cast<uint64_t>(length) + 4) {
    // The data lies in the context's buffer, so the context may be destroyed only after the repair
    // has copied it.
    repaired = bp_cluster_repair_blocklet(c, log, n, bp_cluster_context_get_buffer(context) + 4, length);
  }
  bp_cluster_context_destroy(context);
  return repaired;
}

// Looks the blocklet up by hash because a compaction may have renumbered or dropped it since the
// corruption was found. On return *n is its current number, or -1 if it is gone or couldn't be
// repaired.
void bp_cluster_repair_blocklet_by_hash(bp_cluster* c, bv_log* log, int64_t* n, const uint8_t* hash,
                                        const uint8_t* data, uint32_t length, bool* repaired) {
  int64_t found = bp_cluster_find_blocklet(c, hash);
  if (found < 0) {
    BP_LOG(log, LOG_WARNING,
           "Failed to repair blocklet in cluster %u. The corrupt blocklet went missing after compaction. Internal "
           "reference #%s.",
           bp_cluster_get_number(c), "1CACE048");
    *repaired = false;
    *n = -1;
    return;
  }
  uint32_t number = static_cast<uint32_t>(found);
  // No longer marked corrupt, so it counts as repaired and nothing is written.
  if (!bp_cluster_blocklets_has_flags(Blocklets(c), number, BLOCKLET_CORRUPT)) {
    *repaired = true;
    *n = found;
    return;
  }
  *repaired = bp_cluster_repair_blocklet(c, log, &number, data, length);
  *n = *repaired ? static_cast<int64_t>(number) : -1;
}

// Returns 1 if the limit covers the current end plus length, 2 if it does so only when counting
// referenced bytes alone, as after a compaction, and 0 otherwise. With a limit of 1000, an end of
// 950, 600 referenced bytes and a length of 100, the result is 2. A blocklet that has data, or a
// compressed one, gives 1 without measuring.
int bp_cluster_check_repair_space(bp_cluster* c, uint32_t n, uint32_t length) {
  bp_cluster_check(c, BP_CLUSTER_CHECK_LIGHT);
  if (!c->complete) BV_FAIL("Cluster is not complete.");
  bp_cluster_blocklets* b = Blocklets(c);
  if (!bp_cluster_blocklets_has_no_data(b, n) || bp_cluster_blocklets_has_flags(b, n, BLOCKLET_COMPRESSED)) return 1;
  if (c->max_body_size >= bp_cluster_get_body_end(c) + length) return 1;
  if (c->max_body_size >= bp_cluster_get_referenced_bytes(c) + length) return 2;
  return 0;
}

// Both clusters must share their settings, since that pointer isn't copied, and must agree on
// being complete.
error_stack* bp_cluster_take_contents(bv_log* log, bp_cluster* d, const bp_cluster* s) {
  bp_cluster_check(d, BP_CLUSTER_CHECK_LIGHT);
  bp_cluster_check(s, BP_CLUSTER_CHECK_LIGHT);
  if (d == s) BV_FAIL("Source and destination are the same!");
  if (d->settings != s->settings) BV_FAIL("Must have same settings.");
  if (d->complete != s->complete) BV_FAIL("Complete status different.");
  // Copying the body is the only step that can return an error, so it comes first: on failure the
  // header and the other fields of d are still its own.
  if (s->complete) {
    if (error_stack* e = bp_cluster_body_set(nullptr, log, BP_BODY_REF_COPIED, d->body, bp_cluster_body_get_data(s->body),
                                             bp_cluster_body_get_size(s->body)))
      return e;
  }
  d->verified = s->verified;
  d->compact_on_store = s->compact_on_store;
  d->stored_body_size = s->stored_body_size;
  d->queued_body_length = s->queued_body_length;
  // The new contents are not what the file holds.
  d->written_prefix = 0;
  d->added_uncompressed = s->added_uncompressed;
  d->added_stored = s->added_stored;
  d->body_length = s->body_length;
  d->states = s->states;
  d->transfer_size = s->transfer_size;
  d->fat_body_size = s->fat_body_size;
  d->max_blocklet_length = s->max_blocklet_length;
  d->max_body_size = s->max_body_size;
  d->compression_function = s->compression_function;
  d->fat_blocklet_count = s->fat_blocklet_count;
  bp_cluster_header_take_contents(d->header, s->header);
  return nullptr;
}
