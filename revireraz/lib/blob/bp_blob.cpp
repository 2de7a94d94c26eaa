/*
 * Keeps one BLOB's header and a part of its blocklet list in memory and stores them as a record of
 * a sub-tree, found by tag and serial. Appended entries collect in a window that is written out
 * when it fills or on a flush; header changes only mark the object until write_record stores them.
 * Objects for the same tag share a record with a generation number: a writer bumps it, and the
 * others reload when they next get the tag lock. The usual order is lock, change, flush, unlock,
 * because unlocking is refused while changes are unsaved. The helpers rely on the mutex that the
 * calling public function took through Hold.
 */
#include "revireraz/lib/blob/bp_blob.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"
#include "revireraz/lib/blob/bp_blob_i.h"
#include "revireraz/lib/blob/bp_blob_space.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_quarantine_port.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_blob_map.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"

using namespace bp_blob_internal;

namespace {

// Setting numbers handed to bp_settings_get_int; changing one makes the code read a different
// setting.
constexpr uint64_t kSettingBlockletBufferSize = 54;
constexpr uint64_t kSettingTenureThreshold = 59;
constexpr uint64_t kSettingStoresFullHash = 107;

// Two digits for each byte plus the terminator, so a 16-byte tag needs 33 characters. The result
// is a C string held in a vector.
std::vector<char> hex_tag(const uint8_t* tag, uint64_t width) {
  std::vector<char> text(2 * width + 1);
  bp_tag_bytes_to_hex(tag, width, text.data());
  return text;
}

// Read from the settings on each call and not kept in the object, so the reference count functions
// fetch it once and use that one value for a whole change.
uint32_t tenure_threshold(const bp_blob* b) {
  return static_cast<uint32_t>(bp_settings_get_int(b->settings, kSettingTenureThreshold));
}

// ---- The sub-tree ----

error_stack* flush_sub_tree(bp_blob* b, bv_log* log) { return bp_blob_bplus_tree_flush(b->sub_tree, log, 0); }

// Tells other objects of the same tag that the stored BLOB changed. The new number is also kept as
// seen, so this object's own write does not make it reload at its next lock. Nothing happens for a
// BLOB that is not written, as no other object can have loaded it.
void bump_generation(bp_blob* b) {
  if (b->written && b->record != nullptr) b->seen_generation = bp_blob_record_bump_generation(b->record);
}

// The window covers the entries from window_start up to window_start plus its count. After a write
// it becomes empty and starts behind what was written: a start of 200 with 50 entries becomes 250
// with none, which is where the next append belongs.
void mark_window_written(bp_blob* b) {
  b->window_start += bp_blob_blocklet_list_get_count(b->window);
  bp_blob_blocklet_list_set_count(b->window, 0);
  b->blocklets_modified = false;
}

// Accepts a null record. The tag has to be the one the reference was taken under, which after a
// tag change is tag_copy and not the header's tag.
void drop_reference(bp_blob* b, bp_blob_record* record, const uint8_t* tag) {
  if (record != nullptr) bp_blob_space_drop_reference(b->space, record, tag);
}

// Moves the record under the header's (new) tag: a new record under the
// new tag, every stored list record copied after it, then the old record
// deleted. (The sub-tree's header replacement keeps the record's index
// key, so it cannot move a record to another tag.) Until the copy is
// complete the old record stays the only whole one.
error_stack* rekey_store(bp_blob* b, bv_log* log) {
  // The caller has already taken a reference on the new tag and drops it if this fails. On success
  // b->store is the new record's store.
  error_stack* e = nullptr;
  bp_blob_store* fresh = nullptr;
  e = bp_blob_bplus_tree_insert_blob(b->sub_tree, b->header, nullptr, log, &fresh);
  if (e != nullptr) return e;
  // The header already counts appended entries that are still only in the window, so they are left
  // out of the copy. With 1000 counted and 40 waiting in the window, entries 0 to 959 are copied.
  const uint64_t stored =
      blocklet_count(b) - (b->blocklets_modified ? bp_blob_blocklet_list_get_count(b->window) : 0);
  // A separate list is used for the copy, so the window and any entries waiting in it stay
  // untouched.
  bp_blob_blocklet_list* list = bp_blob_blocklet_list_create(hash_width(b), bp_blob_blocklet_list_has_lengths(b->window));
  uint64_t next = 0;
  while (e == nullptr && next < stored) {
    uint64_t first = 0;
    e = bp_blob_store_read_blocklets(b->store, next, &first, log, list);
    // An empty read would leave the position where it is and the loop would never end, so it is
    // reported as corruption.
    if (e == nullptr && bp_blob_blocklet_list_get_count(list) == 0) {
      e = errstack_create(BP_ERR_CORRUPT, "Internal reference #3D6A51E8.");
      errstack_add(e, "Attempt to read past the end of available BLOB blocklets.");
    }
    // Entries keep their numbers: each list record is written at the same first entry it was read
    // from.
    if (e == nullptr) e = bp_blob_store_write_blocklets(fresh, first, list, log);
    // Continues behind the record just read. A record that starts at 128 and holds 64 entries
    // makes 192 the next one to read.
    next = first + bp_blob_blocklet_list_get_count(list);
  }
  bp_blob_blocklet_list_destroy(list);
  // The new record is flushed before the old one is deleted, so an interruption between the two
  // leaves at least one complete copy.
  if (e == nullptr) e = bp_blob_bplus_tree_flush(b->sub_tree, log, 0);
  // Gives up the half-made copy and keeps b->store on the old record. The result of this delete is
  // discarded so that the caller gets the first error.
  if (e != nullptr) {
    bool deleted = false;
    errstack_discard(bp_blob_store_delete(fresh, log, &deleted));
    return e;
  }
  bool deleted = false;
  // From here on the move counts as done: the object switches to the new store even if the old
  // record cannot be deleted, and that error is only logged.
  e = bp_blob_store_delete(b->store, log, &deleted);
  b->store = fresh;
  if (e != nullptr) {
    // The BLOB is whole under its tag; only a stale copy under the old key
    // may be left for a repair or a later delete to find.
    BP_LOG_ERRSTACK(log, BV_LOG_WARNING, e, "BLOB record under its old key could not be removed.");
    errstack_destroy(e);
  }
  return nullptr;
}

// Makes the header and, for an unwritten BLOB, the window's entries part of
// the sub-tree; re-keys the record when the header's tag changed.
error_stack* write_record(bp_blob* b, bool deferred, bool force, bv_log* log) {
  // A written BLOB with an unchanged header needs no work unless the caller forces it. An
  // unwritten one always goes on, as its record has yet to be created.
  if (b->written && !b->header_modified && !force) return nullptr;
  const uint32_t serial = bp_blob_header_get_serial(b->header);
  const uint8_t* tag = bp_blob_header_get_tag(b->header);
  bp_blob_record* taken = nullptr;
  if (b->written) {
    // tag_copy is the tag the record is stored under, while the header may have been given another
    // one by bp_blob_set_tag. Equal tags allow an update in place; different ones need a move.
    if (std::memcmp(tag, b->tag_copy.data(), b->tag_width) == 0) {
      error_stack* e = bp_blob_store_update_header(b->store, b->header, deferred, log);
      // A deferred update has reached the sub-tree but is not flushed, so the object still counts
      // as unsaved and bp_blob_unlock refuses it until bp_blob_flush has run.
      b->unsaved = deferred;
      if (e != nullptr) return e;
    } else {
      b->unsaved = false;
      // The reference on the new tag is taken before the move and the old one is dropped after it,
      // so a failure leaves the object with its old record and reference.
      error_stack* e = bp_blob_space_take_reference(b->space, tag, &taken);
      if (e != nullptr) return e;
      e = rekey_store(b, log);
      if (e != nullptr) {
        drop_reference(b, taken, tag);
        return e;
      }
      // Must use tag_copy, which still holds the old tag here; it is overwritten only further
      // down.
      drop_reference(b, b->record, b->tag_copy.data());
      b->record = nullptr;
    }
  } else {
    // An unwritten BLOB may have neither a store nor a tag record. Going on with one of them would
    // create a second record or lose a reference.
    if (b->store != nullptr) {
      BV_FAIL("Attempt to recreate BLOB store.");
      return errstack_create(BP_ERR_INTERNAL, "Attempt to recreate BLOB store.");
    }
    if (b->record != nullptr) {
      BV_FAIL("BLOB tag has a record, but not written to disk yet.");
      return errstack_create(BP_ERR_INTERNAL, "BLOB tag has a record, but not written to disk yet.");
    }
    b->unsaved = false;
    error_stack* e = bp_blob_space_take_reference(b->space, tag, &taken);
    if (e != nullptr) return e;
    bp_blob_store* store = nullptr;
    // The window goes in together with the header, so the first entries need no write of their own
    // and the window is marked as written right after.
    e = bp_blob_bplus_tree_insert_blob(b->sub_tree, b->header, b->window, log, &store);
    if (e != nullptr) {
      drop_reference(b, taken, tag);
      return e;
    }
    b->store = store;
    mark_window_written(b);
    // The BLOB is counted here, when its record is created, and not when it is moved to another
    // tag. bp_blob_delete takes out the same figures, chosen by the same flag.
    if (bp_blob_header_test_flag(b->header, BP_BLOB_FLAG_FULL_HASH)) {
      bp_statistics_add_pair(b->statistics, log, BP_STAT_DATA_BLOBS, 1, BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, 1);
    } else {
      bp_statistics_add(b->statistics, log, BP_STAT_DATA_BLOBS, 1);
    }
  }
  // taken is set only when a record was created or moved. The tag copy and the reference change
  // together, since locking, unlocking and dropping pass both.
  if (taken != nullptr) {
    std::memcpy(b->tag_copy.data(), tag, b->tag_width);
    b->record = taken;
  }
  b->written = true;
  b->header_modified = false;
  // A record made or moved here has the serial its index key was given;
  // a reload finds the record by tag and that serial.
  bp_blob_header_set_serial(b->header, taken != nullptr ? bp_blob_store_get_serial(b->store) : serial);
  return nullptr;
}

// Writes the window's appended entries; an unwritten BLOB is created with
// them (under the all-zero tag while "Partial").
error_stack* flush_window(bp_blob* b, bv_log* log) {
  // Entries that were only read into the window need no write; blocklets_modified tells them from
  // appended ones.
  if (!b->blocklets_modified) return nullptr;
  if (!b->written) {
    if (bp_blob_header_test_flag(b->header, BP_BLOB_FLAG_PARTIAL)) {
      // The real tag is put aside while the record is created under zeros, and goes back into the
      // header whether or not the write succeeded.
      std::vector<uint8_t> saved(bp_blob_header_get_tag(b->header), bp_blob_header_get_tag(b->header) + b->tag_width);
      std::vector<uint8_t> zero(b->tag_width, 0);
      bp_blob_header_set_tag(b->header, zero.data());
      error_stack* e = write_record(b, false, false, log);
      bp_blob_header_set_tag(b->header, saved.data());
      // The record now lies under the zero tag while the header holds the real one. Marking the
      // header makes the next write_record see the difference from tag_copy and move the record.
      b->header_modified = true;
      if (e != nullptr) return e;
    } else {
      error_stack* e = write_record(b, false, false, log);
      if (e != nullptr) return e;
    }
    // Creating the record already stored the window, so there is nothing left to append.
    if (!b->blocklets_modified) return nullptr;
  }
  // window_start is the number of the first entry in the window, so the entries land directly
  // behind those already stored.
  error_stack* e = bp_blob_store_write_blocklets(b->store, b->window_start, b->window, log);
  if (e != nullptr) return e;
  mark_window_written(b);
  return nullptr;
}

// The header (and store) of the record with the header's tag and serial.
error_stack* reload_locked(bp_blob* b, bv_log* log) {
  if (b->header == nullptr) {
    BV_FAIL("NULL BLOB header object.");
    return errstack_create(BP_ERR_INTERNAL, "NULL BLOB header object.");
  }
  if (!b->written) {
    BV_FAIL("Attempt to reload a BLOB that doesn't exist on disk.");
    return errstack_create(BP_ERR_INTERNAL, "Attempt to reload a BLOB that doesn't exist on disk.");
  }
  const uint8_t* tag = bp_blob_header_get_tag(b->header);
  const uint32_t serial = bp_blob_header_get_serial(b->header);
  bp_blob_bplus_tree_iterator* it = nullptr;
  // Several records can share a tag and differ by serial. The search starts at the tag's first key
  // and goes upwards until the serial matches or the tag ends.
  error_stack* e = bp_blob_bplus_tree_iterator_create(b->sub_tree, BP_BLOB_BPLUS_TREE_ITERATE_FROM_KEY,
                                                      BP_BLOB_BPLUS_TREE_ASCENDING, tag, log, &it);
  bp_blob_store* found = nullptr;
  while (e == nullptr && !bp_blob_bplus_tree_iterator_at_end(it)) {
    const block_t* key = bp_blob_bplus_tree_iterator_get_key(it);
    // Keys are visited in ascending order, so the first one with another tag ends the search.
    if (key == nullptr || key->length != b->tag_width || std::memcmp(key->address, tag, b->tag_width) != 0) break;
    if (bp_blob_bplus_tree_iterator_get_serial(it) == serial) {
      e = bp_blob_bplus_tree_iterator_open_blob(it, log, &found);
      break;
    }
    e = bp_blob_bplus_tree_iterator_next(it, log);
  }
  if (it != nullptr) bp_blob_bplus_tree_iterator_destroy(it);
  if (e != nullptr) return e;
  // Reached when another object deleted the record. The old header and store are still in place,
  // because they are replaced only once a new record has been opened.
  if (found == nullptr) {
    return errstack_create(BP_ERR_NOT_FOUND, "BLOB has been deleted.");
  }
  // The counts are compared before the old header is destroyed, as it is the only source of the
  // former count.
  bp_blob_header* header = bp_blob_store_get_header(found);
  const bool count_changed =
      bp_blob_header_get_blocklet_count(header) != bp_blob_header_get_blocklet_count(b->header);
  if (b->store != nullptr) bp_blob_store_close(b->store);
  bp_blob_header_destroy(b->header);
  b->store = found;
  b->header = header;
  b->header_modified = false;
  if (b->record != nullptr) b->seen_generation = bp_blob_record_get_generation(b->record);
  // Entries read before another writer changed the list would be stale;
  // appended ones are kept for the next flush.
  if (count_changed && !b->blocklets_modified) {
    // The window, the offset map and the cursor all describe the old list and are emptied
    // together; keeping one of them would mix old positions with new entries.
    b->window_start = 0;
    bp_blob_blocklet_list_set_count(b->window, 0);
    bp_blob_map_clear(b->map);
    b->cursor = bp_blob_offset_cursor{};
  }
  return nullptr;
}

// Step 3 of the lock operations: reload when another object wrote or
// deleted the tag's BLOB since this one last looked.
error_stack* reload_if_moved(bp_blob* b, bv_log* log) {
  // Equal numbers mean that nobody has announced a change since this object last looked, so the
  // tree search can be skipped.
  if (b->seen_generation == bp_blob_record_get_generation(b->record)) return nullptr;
  return reload_locked(b, log);
}

// Preconditions shared by bp_blob_lock and bp_blob_try_lock. One object holds at most one tag lock
// at a time, and the BLOB must have been written, because the lock is taken on its tag record.
bool check_lock_args(bp_blob* b, bp_blob_lock_type type) {
  if (b->held != BP_BLOB_UNLOCKED) {
    BV_FAIL("BLOB is already locked for %s.", bp_blob_lock_type_name(b->held));
    return false;
  }
  if (type == BP_BLOB_UNLOCKED) {
    BV_FAIL("lock_type indicate to unlock the BLOB, use unlock function.");
    return false;
  }
  bp_blob_lock_type_check(type);
  if (refuse_deleted(b)) return false;
  if (b->record == nullptr || !b->written) {
    BV_FAIL("Locking a BLOB that is not written to disk yet.");
    return false;
  }
  return true;
}

// Equal counts leave the object clean, so a call that changes nothing causes no header write and
// does not block a later unlock.
void store_counts(bp_blob* b, uint32_t blob_count, uint32_t blocklet_count) {
  if (blob_count == bp_blob_header_get_blob_references(b->header) &&
      blocklet_count == bp_blob_header_get_blocklet_references(b->header)) {
    return;
  }
  bp_blob_header_set_reference_counts(b->header, blob_count, blocklet_count);
  b->header_modified = true;
  b->unsaved = true;
}

// Common part of both ways to create a BLOB. The hash width and the list layout are taken from the
// header, so flags that affect them must be set before this is called. The object keeps the header
// and destroys it in bp_blob_destroy.
bp_blob* make(const bp_settings_t* settings, bp_statistics_t* statistics, bp_blob_space* space,
              bp_blob_bplus_tree* sub_tree, bp_blob_header* header) {
  auto* b = new bp_blob;
  b->settings = settings;
  b->statistics = statistics;
  b->space = space;
  b->sub_tree = sub_tree;
  b->header = header;
  const uint64_t width = bp_blob_header_get_hash_width(header, settings);
  const int64_t buffer = bp_settings_get_int(settings, kSettingBlockletBufferSize);
  // The capacity is the number of entries that fit in the configured buffer size; a zero or
  // negative setting is passed on as 0 bytes. prepare_append flushes once this count is reached.
  b->window_capacity = bp_blob_blocklet_list_fit_count(width, 0, buffer > 0 ? static_cast<uint64_t>(buffer) : 0);
  b->window =
      bp_blob_blocklet_list_create(width, bp_blob_header_test_flag(header, BP_BLOB_FLAG_SUPPORT_NON_LINEAR));
  bp_blob_blocklet_list_set_allocation_step(b->window, b->window_capacity);
  b->tag_width = bp_settings_get_blob_tag_length(settings);
  // For a loaded BLOB this is the tag its record is stored under. It stays as it is when the
  // header's tag changes, until write_record has moved the record.
  b->tag_copy.assign(bp_blob_header_get_tag(header), bp_blob_header_get_tag(header) + b->tag_width);
  b->map = bp_blob_map_create();
  bv_mutex_initialise(&b->mutex, "BLOB struct mutex", kBvMutexRankNone);
  return b;
}

}  // namespace

// ---- Internal steps shared with the addressing module ----

namespace bp_blob_internal {

// Returns true when the caller has to stop. Deletion only marks the object, which stays allocated
// until bp_blob_destroy.
bool refuse_deleted(const bp_blob* b) {
  if (!b->deleted) return false;
  BV_FAIL("BLOB is deleted.");
  return true;
}

// Taken from the window's list, whose width is fixed when the object is made.
uint64_t hash_width(const bp_blob* b) { return bp_blob_blocklet_list_get_hash_width(b->window); }

bool test_header_flag(const bp_blob* b, uint32_t flag) { return bp_blob_header_test_flag(b->header, flag); }

// Includes appended entries that are still waiting in the window, as the header counts them at
// once.
uint64_t blocklet_count(const bp_blob* b) { return bp_blob_header_get_blocklet_count(b->header); }

// The generation is bumped after an error too, because a failed write may already have changed the
// stored record and other objects should then look again.
error_stack* flush_window_and_bump(bp_blob* b, bv_log* log) {
  error_stack* e = flush_window(b, log);
  bump_generation(b);
  return e;
}

// Makes the window hold entry n. On success n lies between window_start and window_start plus the
// window's count; on failure no entry may be taken from the window.
error_stack* load_window(bp_blob* b, uint64_t n, bv_log* log) {
  const uint64_t count = bp_blob_blocklet_list_get_count(b->window);
  // Nothing is read when the entry is already there, which also covers appended entries that are
  // not written yet.
  if (n >= b->window_start && n < b->window_start + count) return nullptr;
  // Reading reuses the window, so appended entries have to be written first or they would be lost.
  if (b->blocklets_modified) {
    error_stack* e = flush_window_and_bump(b, log);
    if (e != nullptr) return e;
    if (b->blocklets_modified) {
      BV_FAIL("Modified blocklets should be flushed first.");
      return errstack_create(BP_ERR_INTERNAL, "Modified blocklets should be flushed first.");
    }
  }
  if (b->store == nullptr) {
    error_stack* e = errstack_create(BP_ERR_INTERNAL, "Internal reference #5B0E3C71.");
    errstack_add(e, "Attempt to read blocklets from non-open BLOB.");
    return e;
  }
  bp_blob_blocklet_list_set_count(b->window, 0);
  uint64_t first = 0;
  // The read returns a run of entries that may begin before n. Asked for entry 130, it may give
  // 100 to 163, and window_start then becomes 100.
  error_stack* e = bp_blob_store_read_blocklets(b->store, n, &first, log, b->window);
  if (e != nullptr) {
    bp_blob_blocklet_list_set_count(b->window, 0);
    return e;
  }
  b->window_start = first;
  const uint64_t got = bp_blob_blocklet_list_get_count(b->window);
  if (got == 0) {
    error_stack* r = errstack_create(BP_ERR_CORRUPT, "Internal reference #1C7A40D2.");
    errstack_add(r, "Attempt to read past the end of available BLOB blocklets.");
    return r;
  }
  if (n < first || n >= first + got) {
    // A record that does not hold the entry it was read for.
    bp_blob_blocklet_list_set_count(b->window, 0);
    error_stack* r = errstack_create(BP_ERR_CORRUPT, "Internal reference #A4E19F05.");
    errstack_add(r, "BLOB blocklet list record does not hold blocklet %lu.", static_cast<unsigned long>(n));
    errstack_add(r, "BLOB or blocklet data is missing or corrupt.");
    return r;
  }
  return nullptr;
}

// First step of an append: the caller then adds the entry to the window and reports it with
// count_appended. Afterwards the window starts at the right number and has room.
error_stack* prepare_append(bp_blob* b, bv_log* log) {
  // The window may still hold entries from a read. They are dropped and the window is placed at
  // the end of the list: with 500 entries in the BLOB, the next one gets number 500.
  if (!b->blocklets_modified) {
    b->window_start = blocklet_count(b);
    bp_blob_blocklet_list_set_count(b->window, 0);
  }
  // A full window is written out, which empties it and moves window_start forward, so the append
  // can go on without another check.
  if (bp_blob_blocklet_list_get_count(b->window) >= b->window_capacity) return flush_window_and_bump(b, log);
  return nullptr;
}

// Last step of an append: brings the map, the header and the change marks in line with the entry
// just added. Without it the entry would be missing from the BLOB's count and would not be
// flushed.
void count_appended(bp_blob* b, uint64_t n, uint64_t offset, uint8_t flags, uint32_t size, uint32_t length) {
  // An entry below others moves their positions in a non-linear BLOB.
  b->cursor.marks.clear();
  bp_blob_map_add(b->map, n, offset, length);
  bp_blob_header_add_blocklet(b->header, offset, flags, size, length);
  b->header_modified = true;
  b->unsaved = true;
  b->blocklets_modified = true;
}

}  // namespace bp_blob_internal

// ---- Life ----

bp_blob* bp_blob_create_new(const bp_settings_t* settings, bp_statistics_t* statistics, bv_log* log,
                            bp_blob_space* space, bp_blob_bplus_tree* sub_tree, uint64_t hash_width,
                            bool support_non_linear) {
  // The flags for hash width and list layout go into the header first, because make() builds the
  // window from them.
  bp_blob_header* header = bp_blob_header_create(settings);
  // A width above 8 asks for full hashes and 0 leaves the choice to the setting. So 20 sets the
  // flag, 8 does not, and 0 sets it only if the setting is 1.
  if (hash_width > 8 || (hash_width == 0 && bp_settings_get_int(settings, kSettingStoresFullHash) == 1)) {
    bp_blob_header_set_flag(header, log, BP_BLOB_FLAG_FULL_HASH, true);
  }
  if (support_non_linear) bp_blob_header_set_flag(header, log, BP_BLOB_FLAG_SUPPORT_NON_LINEAR, true);
  bp_blob* b = make(settings, statistics, space, sub_tree, header);
  // A new BLOB is partial: it may have holes when flushed, and if its window is written before the
  // record exists, that record is created under the zero tag.
  bp_blob_header_set_flag(b->header, log, BP_BLOB_FLAG_PARTIAL, true);
  return b;
}

// Wraps a record that is already stored. The object takes over the tag reference, the lock named
// by held, the header and the store, and bp_blob_destroy releases them all.
bp_blob* bp_blob_create_from_store(const bp_settings_t* settings, bp_statistics_t* statistics, bp_blob_space* space,
                                   bp_blob_record* record, bp_blob_lock_type held, bp_blob_bplus_tree* sub_tree,
                                   bp_blob_header* header, bp_blob_store* store) {
  if (sub_tree == nullptr) BV_FAIL("NULL BLOB B+ tree object.");
  if (space == nullptr) BV_FAIL("NULL BLOB space object.");
  if (record == nullptr) BV_FAIL("NULL BLOB record.");
  if (header == nullptr) BV_FAIL("NULL BLOB BLOB header.");
  if (store == nullptr) BV_FAIL("NULL BLOB store object.");
  bp_blob* b = make(settings, statistics, space, sub_tree, header);
  b->record = record;
  b->held = held;
  b->store = store;
  b->written = true;
  // The header was just read, so the current generation counts as seen and the next lock reloads
  // only after a later change.
  b->seen_generation = bp_blob_record_get_generation(record);
  return b;
}

// Both marks are replaced with other values during bp_blob_destroy, which lets this check notice
// an object that is being or has been destroyed.
void bp_blob_check(const bp_blob* blob) {
  if (blob == nullptr) BV_FAIL("BLOB is NULL.");
  if (blob->magic1 != BP_BLOB_MAGIC1) BV_FAIL("BLOB mag1.");
  if (blob->magic2 != BP_BLOB_MAGIC2) BV_FAIL("BLOB mag2.");
}

// Writes nothing: appended entries and header changes that were not flushed are lost. The first
// mark changes at the start and the second just before the memory is released.
void bp_blob_destroy(bp_blob* b) {
  bp_blob_check(b);
  b->magic1 = BP_BLOB_DEAD1;
  bp_blob_map_destroy(b->map);
  if (b->record != nullptr) {
    // The lock goes before the reference, since unlocking still needs the record. Both use the tag
    // copy, as the header's tag may have changed since.
    if (b->held != BP_BLOB_UNLOCKED) bp_blob_space_unlock_tag(b->space, b->record, b->tag_copy.data(), b->held);
    bp_blob_space_drop_reference(b->space, b->record, b->tag_copy.data());
  }
  bp_blob_header_destroy(b->header);
  if (b->store != nullptr) bp_blob_store_close(b->store);
  bp_blob_blocklet_list_destroy(b->window);
  bv_mutex_finalise(&b->mutex);
  b->magic2 = BP_BLOB_DEAD2;
  delete b;
}

// ---- Building ----

error_stack* bp_blob_add_blocklet(bp_blob* b, uint64_t offset, uint32_t cluster, uint32_t pattern,
                                  const uint8_t* hash, uint64_t width, uint32_t size, uint32_t length,
                                  uint8_t flags, bv_log* log) {
  Hold hold(b);
  if (refuse_deleted(b)) return errstack_create(BP_ERR_INTERNAL, "BLOB is deleted.");
  // Only as many hash bytes as the BLOB stores are passed on, so a wider hash is accepted; a
  // narrower one would be read past its end.
  if (width < hash_width(b)) {
    BV_FAIL("Blocklet hash width is incompatible.");
    return errstack_create(BP_ERR_INTERNAL, "Blocklet hash width is incompatible.");
  }
  error_stack* e = prepare_append(b, log);
  if (e != nullptr) return e;
  bp_blob_blocklet_list_append(b->window, offset, hash, hash_width(b), cluster, pattern, size, length, flags);
  // The entry is already in the window, hence the minus one: a start of 500 and a count of 3 give
  // number 502.
  count_appended(b, b->window_start + bp_blob_blocklet_list_get_count(b->window) - 1, offset, flags, size, length);
  return nullptr;
}

// ---- Persistence ----

error_stack* bp_blob_flush(bp_blob* b, bv_log* log) {
  Hold hold(b);
  if (refuse_deleted(b)) return errstack_create(BP_ERR_INTERNAL, "BLOB is deleted.");
  // Remembers whether an earlier deferred header write is still waiting, because the mark is
  // cleared before the early return that needs it.
  const bool pending = b->unsaved;
  b->unsaved = false;
  if (b->written && !b->header_modified && !b->blocklets_modified) {
    // A deferred header write waits in the sub-tree until it is flushed.
    return pending ? flush_sub_tree(b, log) : nullptr;
  }
  // Only a BLOB that claims to be complete must cover its whole range. A partial or cancelled one
  // is stored with its gaps.
  if (!test_header_flag(b, BP_BLOB_FLAG_PARTIAL) && !test_header_flag(b, BP_BLOB_FLAG_CANCELLED)) {
    uint64_t start = 0, length = 0;
    if (bp_blob_map_next_gap(b->map, 0, &start, &length)) {
      BV_FAIL("BLOB has holes.");
      return errstack_create(BP_ERR_INTERNAL, "BLOB has holes.");
    }
  }
  // Entries go first, then the header, then the sub-tree is flushed. For a new partial BLOB the
  // first step creates the record under the zero tag and the second moves it to the header's tag.
  error_stack* e = flush_window(b, log);
  if (e == nullptr) e = write_record(b, false, false, log);
  if (e == nullptr) e = flush_sub_tree(b, log);
  bump_generation(b);
  return e;
}

// Stores the header alone. With deferred set the sub-tree is not flushed here; a later
// bp_blob_flush finds nothing modified but the unsaved mark still set, and flushes it then.
error_stack* bp_blob_update_header(bp_blob* b, bool deferred, bool force, bv_log* log) {
  Hold hold(b);
  if (refuse_deleted(b)) return errstack_create(BP_ERR_INTERNAL, "BLOB is deleted.");
  if (!b->written) {
    BV_FAIL("Attempt to update header for BLOB which was never written.");
    return errstack_create(BP_ERR_INTERNAL, "Attempt to update header for BLOB which was never written.");
  }
  // The header already counts the appended entries, so storing it before them would describe
  // entries the record does not have. Such a BLOB needs bp_blob_flush.
  if (b->blocklets_modified) {
    BV_FAIL("Attempt to update header for BLOB with modified blocklet list.");
    return errstack_create(BP_ERR_INTERNAL, "Attempt to update header for BLOB with modified blocklet list.");
  }
  error_stack* e = write_record(b, deferred, force, log);
  if (e == nullptr && !deferred) e = flush_sub_tree(b, log);
  bump_generation(b);
  return e;
}

// Reads the stored record again whatever the generation says. Header changes that were not written
// are replaced by the stored header.
error_stack* bp_blob_reload(bp_blob* b, bv_log* log) {
  Hold hold(b);
  return reload_locked(b, log);
}

error_stack* bp_blob_delete(bp_blob* b, bv_log* log) {
  Hold hold(b);
  if (refuse_deleted(b)) return errstack_create(BP_ERR_INTERNAL, "BLOB is deleted.");
  const bool new_stats = test_header_flag(b, BP_BLOB_FLAG_NEW_STATS);
  // The size statistics were filled from the header's length and cluster count, so they are taken
  // out with the same fields while the header still has them.
  if (new_stats) {
    bp_statistics_remove_blob_size(b->statistics, log, bp_blob_header_get_length(b->header),
                                   bp_blob_header_get_unique_cluster_count(b->header));
  }
  error_stack* e = nullptr;
  bool removed = false;
  // A BLOB that was never written has no store; it is only marked as deleted and nothing is
  // subtracted for it.
  if (b->store != nullptr) {
    bool deleted = false;
    e = bp_blob_store_delete(b->store, log, &deleted);
    b->store = nullptr;
    if (e != nullptr) {
      if (!b->written) {
        b->deleted = true;
        return e;
      }
      // Even after a failed delete the others are told to look again, since the record may no
      // longer be whole.
      bump_generation(b);
    } else {
      removed = true;
      e = flush_sub_tree(b, log);
      // Another object of this tag sees the new generation at its next lock, searches for the
      // record, and gets the error that the BLOB has been deleted.
      bump_generation(b);
    }
  }
  // Only a BLOB whose record was created was ever counted.
  if (removed) {
    if (test_header_flag(b, BP_BLOB_FLAG_FULL_HASH)) {
      bp_statistics_add_pair(b->statistics, log, BP_STAT_DATA_BLOBS, -1, BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, -1);
    } else {
      bp_statistics_subtract(b->statistics, log, BP_STAT_DATA_BLOBS, 1);
    }
  }
  b->deleted = true;
  b->unsaved = false;
  return e;
}

error_stack* bp_blob_quarantine_attach(bp::QuarantinePort* quarantine, bv_quarantine_event* event, bp_blob* b,
                                       bv_log* log) {
  Hold hold(b);
  // Both the header in memory and the stored record are attached, even if the first step fails.
  // The first error is returned and a second one is destroyed, so that it does not leak.
  error_stack* e = bp_blob_header_quarantine(quarantine, event, log, b->header, "working copy");
  error_stack* f = nullptr;
  if (b->store != nullptr) {
    f = bp_blob_store_attach(quarantine, event, b->store, log);
  } else {
    std::vector<char> hex = hex_tag(bp_blob_header_get_tag(b->header), b->tag_width);
    // The fixed part of the message is shorter than 128 characters, so the text fits whatever the
    // tag width.
    std::vector<char> text(hex.size() + 128);
    snprintf(text.data(), text.size(),
             "No BLOB store for %s -> BLOB has never been written to disk -> No disk blocks to attach.", hex.data());
    f = quarantine->attach(event, log, text.data(), nullptr, 0);
  }
  if (e == nullptr) return f;
  if (f != nullptr) errstack_destroy(f);
  return e;
}

// ---- Tag locks ----

error_stack* bp_blob_lock(bp_blob* b, bv_log* log, bp_blob_lock_type type) {
  Hold hold(b);
  if (!check_lock_args(b, type)) return errstack_create(BP_ERR_INTERNAL, "BLOB lock refused.");
  // The mutex is released during the wait so that other threads can use the object meanwhile. The
  // wait therefore works on copies of the tag and the record pointer.
  std::vector<uint8_t> tag = b->tag_copy;
  bp_blob_record* record = b->record;
  bv_mutex_unlock(&b->mutex);
  bp_blob_space_lock_tag(b->space, record, tag.data(), type);
  bv_mutex_lock(&b->mutex);
  b->held = type;
  // The BLOB may have changed before the lock was granted. If the reload fails, the lock is given
  // back, so an error means that nothing is held.
  error_stack* e = reload_if_moved(b, log);
  if (e != nullptr) {
    bp_blob_space_unlock_tag(b->space, record, tag.data(), type);
    b->held = BP_BLOB_UNLOCKED;
    return e;
  }
  b->seen_generation = bp_blob_record_get_generation(b->record);
  return nullptr;
}

error_stack* bp_blob_try_lock(bp_blob* b, bv_log* log, bp_blob_lock_type type, bool* locked) {
  Hold hold(b);
  if (locked == nullptr) {
    BV_FAIL("NULL p_is_locked.");
    return errstack_create(BP_ERR_INTERNAL, "NULL p_is_locked.");
  }
  *locked = false;
  if (!check_lock_args(b, type)) return errstack_create(BP_ERR_INTERNAL, "BLOB lock refused.");
  // A lock held elsewhere is not an error: the result is null with the locked flag false, so
  // callers must look at both. The mutex is kept, as this call does not wait.
  if (!bp_blob_space_try_lock_tag(b->space, b->record, b->tag_copy.data(), type)) return nullptr;
  b->held = type;
  *locked = true;
  error_stack* e = reload_if_moved(b, log);
  if (e != nullptr) {
    // A failed reload gives the lock back and clears the flag again, so the caller has nothing to
    // release.
    bp_blob_space_unlock_tag(b->space, b->record, b->tag_copy.data(), type);
    b->held = BP_BLOB_UNLOCKED;
    *locked = false;
    return e;
  }
  b->seen_generation = bp_blob_record_get_generation(b->record);
  return nullptr;
}

error_stack* bp_blob_change_lock(bp_blob* b, bv_log* log, bp_blob_lock_type old_type, bp_blob_lock_type new_type) {
  Hold hold(b);
  // The caller names the lock it believes it holds, which catches a mismatch before anything is
  // released.
  if (b->held != old_type) {
    BV_FAIL("Lock type mismatch, expected \"%s\", got \"%s\".", bp_blob_lock_type_name(old_type),
            bp_blob_lock_type_name(b->held));
    return errstack_create(BP_ERR_INTERNAL, "Lock type mismatch.");
  }
  if (old_type == BP_BLOB_UNLOCKED) {
    BV_FAIL("old_lock_type indicates BLOB is not locked.");
    return errstack_create(BP_ERR_INTERNAL, "old_lock_type indicates BLOB is not locked.");
  }
  if (new_type == BP_BLOB_UNLOCKED) {
    BV_FAIL("new_lock_type indicates to unlock the BLOB.");
    return errstack_create(BP_ERR_INTERNAL, "new_lock_type indicates to unlock the BLOB.");
  }
  bp_blob_lock_type_check(new_type);
  if (refuse_deleted(b)) return errstack_create(BP_ERR_INTERNAL, "BLOB is deleted.");
  std::vector<uint8_t> tag = b->tag_copy;
  bp_blob_record* record = b->record;
  bv_mutex_unlock(&b->mutex);
  // The change is not atomic: the old lock is released before the new one is requested, so another
  // holder may get in between and change or delete the BLOB. That is why the generation is
  // compared again below.
  bp_blob_space_unlock_tag(b->space, record, tag.data(), old_type);
  bp_blob_space_lock_tag(b->space, record, tag.data(), new_type);
  bv_mutex_lock(&b->mutex);
  b->held = new_type;
  error_stack* e = reload_if_moved(b, log);
  // Unlike in bp_blob_lock, the new lock is still held when this error is returned.
  if (e != nullptr) return e;
  b->seen_generation = bp_blob_record_get_generation(b->record);
  return nullptr;
}

void bp_blob_unlock(bp_blob* b) {
  Hold hold(b);
  // Changes must be flushed before the lock goes, or the next holder would load a record without
  // them. This includes a deferred header write.
  if (b->unsaved) {
    BV_FAIL("Unlocking a BLOB with modification not being saved.");
    return;
  }
  if (b->held == BP_BLOB_UNLOCKED || b->record == nullptr) {
    BV_FAIL("Unlocking a BLOB that is not locked.");
    return;
  }
  // Read before the lock is released. Read afterwards, it could take in another writer's bump, and
  // the next lock would skip a reload it needs.
  b->seen_generation = bp_blob_record_get_generation(b->record);
  bp_blob_space_unlock_tag(b->space, b->record, b->tag_copy.data(), b->held);
  b->held = BP_BLOB_UNLOCKED;
}

bp_blob_lock_type bp_blob_get_lock_type(bp_blob* b) {
  Hold hold(b);
  return b->held;
}

// ---- Counts and flags ----

uint32_t bp_blob_get_blob_reference_count(bp_blob* b) {
  // A deleted BLOB gives 0, the same as one without references; bp_blob_is_deleted tells them
  // apart.
  Hold hold(b);
  if (refuse_deleted(b)) return 0;
  return bp_blob_header_get_blob_references(b->header);
}

uint32_t bp_blob_get_blocklet_reference_count(bp_blob* b) {
  Hold hold(b);
  if (refuse_deleted(b)) return 0;
  return bp_blob_header_get_blocklet_references(b->header);
}

// Replaces both counts and keeps the tenure statistic in step when the BLOB count crosses the
// threshold. With a threshold of 1000, going from 998 to 1000 adds one, from 1000 to 5 subtracts
// one, and from 1000 to 1200 changes nothing.
void bp_blob_set_reference_counts(bp_blob* b, bv_log* log, uint32_t blob_count, uint32_t blocklet_count) {
  Hold hold(b);
  if (refuse_deleted(b)) return;
  const uint32_t t = tenure_threshold(b);
  const uint32_t old = bp_blob_header_get_blob_references(b->header);
  if (old < t && blob_count >= t) bp_statistics_add(b->statistics, log, BP_STAT_TENURE_BLOBS, 1);
  if (old >= t && blob_count < t) bp_statistics_subtract(b->statistics, log, BP_STAT_TENURE_BLOBS, 1);
  store_counts(b, blob_count, blocklet_count);
}

void bp_blob_add_reference_counts(bp_blob* b, bv_log* log, uint32_t blob_delta, uint32_t blocklet_delta) {
  Hold hold(b);
  if (refuse_deleted(b)) return;
  const uint32_t t = tenure_threshold(b);
  const uint32_t old = bp_blob_header_get_blob_references(b->header);
  // The threshold is passed as the limit for both counts. Adding can only move a BLOB into tenure,
  // so there is no subtraction from the statistic here.
  const uint32_t blobs = bp_misc_add_capped(old, blob_delta, t);
  const uint32_t blocklets = bp_misc_add_capped(bp_blob_header_get_blocklet_references(b->header), blocklet_delta, t);
  if (old < t && blobs >= t) bp_statistics_add(b->statistics, log, BP_STAT_TENURE_BLOBS, 1);
  store_counts(b, blobs, blocklets);
}

void bp_blob_subtract_reference_counts(bp_blob* b, uint32_t blob_delta, uint32_t blocklet_delta) {
  Hold hold(b);
  if (refuse_deleted(b)) return;
  const uint32_t t = tenure_threshold(b);
  uint32_t blobs = bp_blob_header_get_blob_references(b->header);
  uint32_t blocklets = bp_blob_header_get_blocklet_references(b->header);
  // Both amounts are checked before either count changes, so a refused call leaves the two as they
  // were.
  if (blob_delta > blobs) {
    BV_FAIL("Attempting to set BLOB reference count to less than zero [1].");
    return;
  }
  if (blocklet_delta > blocklets) {
    BV_FAIL("Attempting to set BLOB reference count to less than zero [2].");
    return;
  }
  // A count that has reached the threshold is no longer lowered. With a threshold of 500 and
  // amounts of 3, a count of 500 stays and a count of 40 becomes 37. The tenure statistic
  // therefore needs no update.
  if (blobs < t) blobs -= blob_delta;
  if (blocklets < t) blocklets -= blocklet_delta;
  store_counts(b, blobs, blocklets);
}

bool bp_blob_test_flag(bp_blob* b, uint32_t flag) {
  Hold hold(b);
  if (refuse_deleted(b)) return false;
  return test_header_flag(b, flag);
}

uint32_t bp_blob_get_flags(bp_blob* b) {
  Hold hold(b);
  return bp_blob_header_get_flags(b->header);
}

void bp_blob_set_flag(bp_blob* b, bv_log* log, uint32_t flag, bool on) {
  Hold hold(b);
  if (refuse_deleted(b)) return;
  // Setting a flag to the value it already has leaves the BLOB clean, so no header write follows.
  if (test_header_flag(b, flag) == on) return;
  bp_blob_header_set_flag(b->header, log, flag, on);
  b->header_modified = true;
  b->unsaved = true;
}

void bp_blob_set_cluster_counts(bp_blob* b, bv_log* log, uint32_t unique, uint32_t lowest, uint32_t highest) {
  Hold hold(b);
  if (refuse_deleted(b)) return;
  // A BLOB counted before is taken out with the figures it was counted with.
  if (test_header_flag(b, BP_BLOB_FLAG_NEW_STATS)) {
    bp_statistics_remove_blob_size(b->statistics, log, bp_blob_header_get_length(b->header),
                                   bp_blob_header_get_unique_cluster_count(b->header));
  }
  // This comes after the removal above, which needs the old figures still in the header. Unchanged
  // figures do not mark the header as modified.
  if (unique != bp_blob_header_get_unique_cluster_count(b->header) ||
      lowest != bp_blob_header_get_lowest_cluster(b->header) ||
      highest != bp_blob_header_get_highest_cluster(b->header)) {
    bp_blob_header_set_cluster_counts(b->header, unique, lowest, highest);
    b->header_modified = true;
    b->unsaved = true;
  }
  bp_statistics_add_blob_size(b->statistics, log, bp_blob_header_get_length(b->header), unique);
  bp_blob_header_set_flag(b->header, log, BP_BLOB_FLAG_NEW_STATS, true);
}

void bp_blob_assign_sequence_number(bp_blob* b, bp_states* states) {
  Hold hold(b);
  if (refuse_deleted(b)) return;
  const uint64_t n = bp_states_next_blob_sequence_number(states);
  // Numbers start at 1, so a 0 is refused and the header keeps its former number.
  if (n < 1) {
    BV_FAIL("Invalid BLOB sequence number detected.");
    return;
  }
  bp_blob_header_set_sequence(b->header, n);
  b->header_modified = true;
  b->unsaved = true;
}

void bp_blob_assign_sequence_tag(bp_blob* b, uint8_t tag[16]) {
  Hold hold(b);
  // Only fills the caller's 16 bytes; the BLOB gets the tag when it is passed to bp_blob_set_tag.
  bp_blob_bplus_tree_next_sequence_tag(b->sub_tree, tag);
}

void bp_blob_set_tag(bp_blob* b, const uint8_t* tag) {
  Hold hold(b);
  if (refuse_deleted(b)) return;
  // Only the header gets the tag. The record stays under the old one, which locks also go on
  // using, until the next flush or header update moves it.
  bp_blob_header_set_tag(b->header, tag);
  b->header_modified = true;
  b->unsaved = true;
}

// ---- Reads ----

uint32_t bp_blob_get_serial(bp_blob* b) {
  Hold hold(b);
  return bp_blob_header_get_serial(b->header);
}

uint64_t bp_blob_get_blocklet_count(bp_blob* b) {
  Hold hold(b);
  if (refuse_deleted(b)) return 0;
  // Counts entries appended in memory as well as stored ones.
  return blocklet_count(b);
}

uint64_t bp_blob_get_meta_data_blocklet_count(bp_blob* b) {
  Hold hold(b);
  if (refuse_deleted(b)) return 0;
  return bp_blob_header_get_meta_data_count(b->header);
}

uint64_t bp_blob_get_hash_width(bp_blob* b) {
  Hold hold(b);
  return hash_width(b);
}

uint64_t bp_blob_get_length(bp_blob* b) {
  Hold hold(b);
  if (refuse_deleted(b)) return 0;
  return bp_blob_header_get_length(b->header);
}

uint64_t bp_blob_get_metadata_length(bp_blob* b) {
  Hold hold(b);
  if (refuse_deleted(b)) return 0;
  return bp_blob_header_get_metadata_length(b->header);
}

uint64_t bp_blob_get_discontinuity_count(bp_blob* b) {
  Hold hold(b);
  // Answers for a deleted BLOB too, as the header stays in memory until the object is destroyed.
  return bp_blob_header_get_hole_count(b->header);
}

uint64_t bp_blob_get_sequence_number(bp_blob* b) {
  Hold hold(b);
  return bp_blob_header_get_sequence(b->header);
}

uint32_t bp_blob_get_unique_cluster_count(bp_blob* b) {
  Hold hold(b);
  return bp_blob_header_get_unique_cluster_count(b->header);
}

uint32_t bp_blob_get_lowest_cluster(bp_blob* b) {
  Hold hold(b);
  return bp_blob_header_get_lowest_cluster(b->header);
}

uint32_t bp_blob_get_highest_cluster(bp_blob* b) {
  Hold hold(b);
  return bp_blob_header_get_highest_cluster(b->header);
}

uint64_t bp_blob_get_tag_length(bp_blob* b) {
  Hold hold(b);
  return b->tag_width;
}

void bp_blob_get_tag(bp_blob* b, uint8_t* tag) {
  Hold hold(b);
  // The caller's buffer needs as many bytes as bp_blob_get_tag_length returns. The tag may be one
  // that is set but not stored yet.
  std::memcpy(tag, bp_blob_header_get_tag(b->header), b->tag_width);
}

uint64_t bp_blob_get_tag_number(bp_blob* b) {
  Hold hold(b);
  const uint8_t* tag = bp_blob_header_get_tag(b->header);
  uint64_t n = 0;
  // The first eight tag bytes form the number, highest first, and a shorter tag is filled with
  // zeros at the low end: the two bytes 01 02 give 0x0102000000000000.
  for (uint64_t i = 0; i < 8; ++i) n = (n << 8) | (i < b->tag_width ? tag[i] : 0);
  return n;
}

int64_t bp_blob_get_location(bp_blob* b) {
  Hold hold(b);
  // There is no location before the record is created or after the BLOB is deleted, and -1 stands
  // for both.
  return b->store == nullptr ? -1 : bp_blob_store_get_location(b->store);
}

uint32_t bp_blob_get_sub_tree_number(bp_blob* b) {
  Hold hold(b);
  return bp_blob_bplus_tree_get_number(b->sub_tree);
}

bool bp_blob_sub_tree_corrupt(bp_blob* b) {
  Hold hold(b);
  return bp_blob_bplus_tree_is_corrupt(b->sub_tree);
}

bool bp_blob_is_written(bp_blob* b) {
  Hold hold(b);
  // Becomes true when the record is created. A full window can cause that during an append, long
  // before the BLOB is complete.
  return b->written;
}

bool bp_blob_is_deleted(bp_blob* b) {
  Hold hold(b);
  return b->deleted;
}

bool bp_blob_has_unsaved_modification(bp_blob* b) {
  Hold hold(b);
  // Also true after a deferred header update that has not been flushed yet.
  return b->unsaved;
}

bp_blob_header* bp_blob_copy_header(bp_blob* b) {
  Hold hold(b);
  return bp_blob_header_copy(b->header);
}

bp_blob_blocklet* bp_blob_create_blocklet(bp_blob* b) {
  Hold hold(b);
  return bp_blob_blocklet_create(hash_width(b));
}

bp_blob_blocklet_list* bp_blob_create_blocklet_list(bp_blob* b) {
  Hold hold(b);
  if (refuse_deleted(b)) return nullptr;
  // The list gets the hash width and the length layout of this BLOB, so it matches the entries
  // stored for it.
  return bp_blob_blocklet_list_create(hash_width(b), test_header_flag(b, BP_BLOB_FLAG_SUPPORT_NON_LINEAR));
}

void bp_blob_print(bp_blob* b, o_stream* stream, uint64_t newly_added, uint32_t lowest, uint32_t highest,
                   uint32_t unique) {
  Hold hold(b);
  bp_blob_header_print(b->header, stream, newly_added, lowest, highest, unique,
                       bp_blob_bplus_tree_get_number(b->sub_tree), true);
}

void bp_blob_flags_to_text(uint32_t flags, rope* text) { bp_blob_header_flags_to_text(flags, text); }
