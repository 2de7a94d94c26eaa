// Open BLOBs and iterators of one sub-tree.
//
// A store tallies the BLOB's list records as it reads or writes them: the
// per-record blocklet counts tell where record k starts without reading
// the records before it again. Record offsets are data offsets of the
// strand; the tagged header is the strand's first data list, each list
// record one further data list.
#include <cstring>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/bv_strand_order_iterator.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree_file.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree_i.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"

namespace {

// Each object carries one magic at its front and one at its end. The check functions compare both
// on entry, and the close and destroy paths overwrite both before freeing, so a pointer to a
// closed object or to foreign memory tends to fail the check.
constexpr uint32_t kStoreMagic1 = 0xf9f06f7e;
constexpr uint32_t kStoreMagic2 = 0xe819115b;
constexpr uint32_t kIteratorMagic1 = 0xaf50c5b9;
constexpr uint32_t kIteratorMagic2 = 0x593fc86c;
// Error code for a sub-tree whose files are not open. Record reads, iterator creation and opening
// a BLOB from an iterator hand it straight to the caller, whereas other errors there first go
// through note_error under the exclusive lock.
constexpr int32_t kUnavailable = 17;

}  // namespace

// An open BLOB. It owns the strand and the header, which close_store releases, and only borrows
// the tree, which therefore has to outlive it. Between calls next_offset equals the tagged header
// length plus the bytes of the tallied records, and tallied equals the sum of counts.
struct bp_blob_store {
  uint32_t magic1 = kStoreMagic1;
  bv_strand* strand = nullptr;
  uint64_t next_offset = 0;  // data offset of the first record not tallied
  uint64_t tallied = 0;      // blocklets in the tallied records
  bp_blob_header* header = nullptr;
  // Cached with wide from the header when the store is made. Lists passed in for reading or
  // writing must match both, because together they fix the size of a record entry.
  uint64_t hash_width = 0;
  bool wide = false;  // entries carry lengths
  bp_blob_bplus_tree* tree = nullptr;
  // With counts {4, 6}, record 0 holds blocklets 0 to 3, record 1 holds 4 to 9, and tallied is 10.
  // Records enter in strand order, without gaps.
  std::vector<uint64_t> counts;  // per tallied record
  uint32_t magic2 = kStoreMagic2;
};

// A cursor over the sub-tree's index. It owns the strand iterator, which stays null when creation
// fails, and borrows the tree.
struct bp_blob_bplus_tree_iterator {
  uint32_t magic1 = kIteratorMagic1;
  bp_blob_bplus_tree* tree = nullptr;
  bv_strand_iterator* strand_iterator = nullptr;
  // Set when a refresh or advance ends in kUnavailable, and not reset afterwards, so a caller can
  // ask for the reason after it has dropped the error.
  bool unavailable = false;
  // True if this iterator raised the tree's counted_iterators, so that destroy lowers it exactly
  // once.
  bool counted = false;
  uint32_t magic2 = kIteratorMagic2;
};

namespace {

void check(const bp_blob_store* s) {
  BV_ASSERT(s != nullptr, "NULL BLOB store.");
  if (s->magic1 != kStoreMagic1) BV_FAIL("BLOB store magic 1.");
  if (s->magic2 != kStoreMagic2) BV_FAIL("BLOB store magic 2.");
}

void check(const bp_blob_bplus_tree_iterator* it) {
  BV_ASSERT(it != nullptr, "NULL BLOB B+ tree iterator.");
  if (it->magic1 != kIteratorMagic1) BV_FAIL("BLOB B+ tree iterator magic 1.");
  if (it->magic2 != kIteratorMagic2) BV_FAIL("BLOB B+ tree iterator magic 2.");
}


// Drops the results of earlier verification, since the tree is about to change. Callers hold the
// exclusive tree lock and do this before they know whether the change will succeed.
void clear_verified(bp_blob_bplus_tree* t) {
  t->index_verified = false;
  t->fully_verified = false;
}

// Also the data offset of the first list record, as the tagged header is the strand's first data
// list. The value follows s->header, so it changes as soon as a header of another length is
// assigned.
uint64_t tagged_length(const bp_blob_store* s) { return bp_blob_header_get_tagged_size(s->header); }

uint64_t entry_size(const bp_blob_store* s) { return bp_blob_list_record_entry_size(s->hash_width, s->wide); }

// Takes the strand and the header.
bp_blob_store* make_store(bp_blob_bplus_tree* t, bv_strand* strand, bp_blob_header* header) {
  // From here on close_store frees the strand and the header; a caller that fails before this
  // point must release them itself. next_offset is set last because tagged_length reads the
  // header. Nothing is tallied yet, even if the strand already holds records.
  auto* s = new bp_blob_store;
  s->strand = strand;
  s->header = header;
  s->tree = t;
  s->hash_width = bp_blob_header_get_hash_width(header, t->settings);
  s->wide = bp_blob_header_test_flag(header, BP_BLOB_FLAG_SUPPORT_NON_LINEAR);
  s->next_offset = tagged_length(s);
  return s;
}

// Appends one record to the tally; it must be the one starting at next_offset, or later offsets
// would be wrong. With a header of 100 bytes, a first record of 72 bytes and 3 blocklets moves
// next_offset from 100 to 172 and tallied from 0 to 3.
void tally(bp_blob_store* s, uint64_t record_bytes, uint64_t count) {
  s->next_offset += record_bytes;
  s->tallied += count;
  s->counts.push_back(count);
}

// The header of an index entry (user data, key, serial).
error_stack* header_from_entry(const bp_blob_bplus_tree* t, const block_t* user_data, const block_t* key,
                               uint32_t serial, bp_blob_header** header) {
  // On success the header belongs to the caller, who either destroys it or passes it to
  // make_store.
  return bp_blob_header_deserialise(t->settings, static_cast<const uint8_t*>(block_address(user_data)),
                                    block_length(user_data), static_cast<const uint8_t*>(block_address(key)),
                                    block_length(key), serial, header);
}

// Borrows the bytes without copying, so the vector must stay alive and unresized while the block
// is in use. An empty vector gives a null address with length 0.
block_t view(const std::vector<uint8_t>& bytes) {
  block_t b;
  block_init(&b, bytes.empty() ? nullptr : const_cast<uint8_t*>(bytes.data()), bytes.size());
  return b;
}

// Learns whether the strand ends at offset without reading past its end
// (a read there would be taken for damage).
error_stack* ends_at(bv_strand* strand, bv_log* log, uint64_t offset, bool* end, uint64_t* known) {
  uint64_t bytes = 0;
  bool complete = false;
  bv_strand_get_size(strand, &bytes, &complete);
  // The size the strand knows may be partial. Only if it is incomplete or falls short of offset is
  // a read without a data result made at offset, after which the size is asked for again. A
  // complete size of at least offset answers the question without a read.
  if (!complete || bytes < offset) {
    uint64_t at = offset;
    error_stack* error = bv_strand_read(strand, log, &at, nullptr, nullptr);
    if (error != nullptr) return error;
    bv_strand_get_size(strand, &bytes, &complete);
  }
  *end = complete && offset >= bytes;
  *known = bytes;
  return nullptr;
}

// Reads the record at data offset o into the empty list.
error_stack* bp_blob_store_read_record(bp_blob_store* s, uint64_t o, bv_log* log, bp_blob_blocklet_list* list) {
  // The parser fills the list from the start, so a caller reusing a list sets its count to 0
  // first. Reaching the end of the strand is a success that leaves the list empty, which is how
  // callers recognise it.
  BV_ASSERT(bp_blob_blocklet_list_get_count(list) == 0, "Blocklet list not empty.");
  bp_blob_bplus_tree* t = s->tree;
  block_t* unit = nullptr;
  uint64_t at = o;
  bp_blob_tree_lock_shared(t);
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #3B0F61C8.");
  bool end = false;
  // Only the first untallied offset can be the end of the strand. Offsets inside the tally belong
  // to records already read or written, so they skip the check.
  if (error == nullptr && o == s->next_offset) {
    uint64_t known = 0;
    error = ends_at(s->strand, log, o, &end, &known);
    // A strand without a single byte lacks even its header, so this is reported as an error and
    // not as the end of the BLOB.
    if (error == nullptr && end && known == 0) {
      bp_blob_tree_unlock_shared(t);
      return errstack_create(6, "BLOB blocklet list missing.");
    }
  }
  if (error == nullptr && !end) error = bv_strand_read(s->strand, log, &at, &unit, nullptr);
  bp_blob_tree_unlock_shared(t);
  if (error != nullptr) {
    // The shared lock is already released here, because noting an error on the tree needs the
    // exclusive lock. finish_change closes that exclusive section, which is why no unlock follows
    // it.
    if (errstack_code(error) == kUnavailable) return error;
    bp_blob_tree_lock_exclusive(t);
    error = bp_blob_bplus_tree_note_error(t, BP_BLOB_PHASE_READ, error, log);
    return errstack_chain(error, bp_blob_bplus_tree_finish_change(t, log, false, 0, nullptr));
  }
  if (end) return nullptr;
  // The read can move the offset it is given. A different value coming back means that o was not
  // the start of a record, so the bytes must not be parsed as one.
  if (at != o) {
    block_destroy(unit);
    return errstack_create(6, "Blocklet records not aligned.");
  }
  error = bp_blob_list_record_parse(static_cast<const uint8_t*>(block_address(unit)), block_length(unit), list);
  // Taken before the block is destroyed, as the tally needs the length afterwards.
  const uint64_t record_bytes = block_length(unit);
  block_destroy(unit);
  if (error != nullptr) return error;
  // Reading a tallied record again must not count it twice, so the tally grows only when the
  // record was the next one in line.
  if (o == s->next_offset) tally(s, record_bytes, bp_blob_blocklet_list_get_count(list));
  return nullptr;
}

// Reads records past the tallied part until the one holding blocklet a (or
// the end). *start and *offset: the last record read.
error_stack* bp_blob_store_scan_to(bp_blob_store* s, uint64_t a, bv_log* log, bp_blob_blocklet_list* list,
                                   uint64_t* start, uint64_t* offset) {
  // Offsets at or below tallied are found through counts instead. Example with an empty tally, a =
  // 10 and records of 4, 6 and 5 blocklets: the first two passes raise tallied to 4 and then 10,
  // which is not above a, so a third pass reads on. It ends with tallied 15, *start 10 and the
  // third record in the list.
  BV_ASSERT(a > s->tallied, "Attempt to find offset in accessed portion of BLOB.");
  for (;;) {
    *start = s->tallied;
    *offset = s->next_offset;
    // Drops the previous record's entries; the read insists on an empty list, and only the last
    // record may reach the caller.
    bp_blob_blocklet_list_set_count(list, 0);
    error_stack* error = bp_blob_store_read_record(s, *offset, log, list);
    if (error != nullptr) return error;
    // Stop at the record that holds a, not at the one ending just before
    // it: that one would answer a read of a with the wrong record and
    // refuse an append at a.
    if (s->tallied > a || bp_blob_blocklet_list_get_count(list) == 0) return nullptr;
  }
}

// strand_gone is true after a successful strand delete, when the strand must not be closed again.
// The store itself is freed either way.
void close_store(bp_blob_store* s, bool strand_gone) {
  s->magic1 = 0x060f9081;
  if (!strand_gone && s->strand != nullptr) bv_strand_close(s->strand);
  bp_blob_header_destroy(s->header);
  s->magic2 = 0x17e6eea4;
  delete s;
}

// Rewrites the tagged header in the strand and the short form in the index entry, for headers
// whose length may change. It takes the exclusive tree lock itself, so callers must not hold it.
// On failure the store keeps its old header and offsets.
error_stack* replace(bp_blob_store* s, bp_blob_header* header, bv_log* log) {
  BV_ASSERT(bp_blob_header_test_flag(header, BP_BLOB_FLAG_FULL_HASH) ==
                bp_blob_header_test_flag(s->header, BP_BLOB_FLAG_FULL_HASH),
            "New header incompatible.");
  bp_blob_bplus_tree* t = s->tree;
  std::vector<uint8_t> tagged, short_form;
  bp_blob_header_serialise_tagged(header, false, &tagged, &short_form);
  bp_blob_tree_lock_exclusive(t);
  clear_verified(t);
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #6E2D90B4.");
  // Has to be read before the new header is assigned, because tagged_length would then give the
  // new length.
  const uint64_t old_length = tagged_length(s);
  if (error == nullptr) {
    block_t user_data = view(short_form), first = view(tagged);
    error = bv_strand_replace_first(s->strand, bv_strand_get_key(s->strand), &user_data, &first, log, true);
    error = bp_blob_bplus_tree_note_error(t, BP_BLOB_PHASE_WRITE, error, log);
  }
  if (error == nullptr) {
    // Cleared before the assignment, so that the store's own header starts out unmodified too.
    bp_blob_header_clear_modified(header);
    bp_blob_header_assign(s->header, header);
    // The records after the header moved with its new length.
    s->next_offset = s->next_offset - old_length + tagged_length(s);
  }
  return errstack_chain(error, bp_blob_bplus_tree_finish_change(t, log, error == nullptr, 0, nullptr));
}

// Runs change on the BLOB's copy in a running defragmentation.
template <typename Change>
error_stack* mirror(bp_blob_bplus_tree* t, const block_t* key, int64_t location, bv_log* log, Change change) {
  // The mutex is held from the lookup until the copy is closed, so the change runs on the copy
  // that was found. If no copy turns up, change is not called and the result is no error. Callers
  // must have released the tree lock.
  bv_mutex_lock(t->defrag_mutex);
  bv_strand* copy = nullptr;
  error_stack* error = bp_blob_bplus_tree_find_defrag_copy(t, key, location, log, &copy);
  if (error == nullptr && copy != nullptr) {
    error = bp_blob_bplus_tree_translate_error(change(copy));
    bv_strand_close(copy);
  }
  bv_mutex_unlock(t->defrag_mutex);
  return error;
}

}  // namespace

// ---- Open BLOBs ----

error_stack* bp_blob_bplus_tree_insert_blob(bp_blob_bplus_tree* t, bp_blob_header* header,
                                            const bp_blob_blocklet_list* list, bv_log* log, bp_blob_store** store) {
  bp_blob_bplus_tree_check(t);
  BV_ASSERT(store != nullptr, "NULL BLOB store result.");
  *store = nullptr;
  // Tested before any work, so a sub-tree without open files yields kUnavailable and a null store.
  if (!bp_blob_bplus_tree_is_usable(t))
    return errstack_create(kUnavailable, "BLOB sub-tree 0x%08X files not open. %s", t->number,
                           "Internal reference #D02B6891.");
  std::vector<uint8_t> tagged, short_form, record;
  bp_blob_header_serialise_tagged(header, false, &tagged, &short_form);
  if (list != nullptr) bp_blob_list_record_serialise(list, &record);
  block_t key;
  // The key borrows the tag bytes of the caller's header, just as the blocks below borrow the
  // local vectors; they all stay in place until the strand has been created.
  block_init(&key, const_cast<uint8_t*>(bp_blob_header_get_tag(header)), bp_blob_header_get_tag_width(header));
  block_t user_data = view(short_form);
  // The tagged header must come first, since everything else takes it to be the strand's first
  // data list. Without a list the second unit is empty and is left out by passing a count of 1.
  block_t units[2] = {view(tagged), view(record)};
  bp_blob_tree_lock_exclusive(t);
  clear_verified(t);
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #D02B6891.");
  bv_strand* strand = nullptr;
  if (error == nullptr) {
    error = bv_strand_create_and_flush(t->system, &key, &user_data, units, list != nullptr ? 2 : 1, log, &strand);
    error = bp_blob_bplus_tree_note_error(t, BP_BLOB_PHASE_WRITE, error, log);
  }
  if (error != nullptr) {
    error = errstack_chain(error, bp_blob_bplus_tree_finish_change(t, log, false, 0, nullptr));
    errstack_add(error, "Error inserting BLOB into BLOB sub-tree 0x%08X.", t->number);
    return error;
  }
  // The serial is only known once the strand exists. It goes into the caller's header before the
  // store takes its copy below, so both carry it and both are unmodified.
  bp_blob_header_set_serial(header, bv_strand_get_serial(strand));
  bp_blob_header_clear_modified(header);
  error = bp_blob_bplus_tree_finish_change(t, log, true, 0, &strand);
  if (error != nullptr) {
    errstack_add(error, "Error inserting BLOB into BLOB sub-tree 0x%08X.", t->number);
    return error;
  }
  bp_blob_store* s = make_store(t, strand, bp_blob_header_copy(header));
  // The record just written directly follows the header, so tallying it lets a next append start
  // right behind it without reading it back.
  if (list != nullptr) tally(s, record.size(), bp_blob_blocklet_list_get_count(list));
  *store = s;
  return nullptr;
}

// Returns a copy that the caller owns; changing it has no effect on the store until it is passed
// to one of the header update calls.
bp_blob_header* bp_blob_store_get_header(const bp_blob_store* s) {
  check(s);
  return bp_blob_header_copy(s->header);
}

uint64_t bp_blob_store_get_hash_width(const bp_blob_store* s) {
  check(s);
  return s->hash_width;
}

int64_t bp_blob_store_get_location(const bp_blob_store* s) {
  check(s);
  return bv_strand_get_first_location(s->strand);
}

// This is the strand's own block and not a copy, so a caller that needs the key after closing or
// deleting the BLOB has to duplicate it first.
const block_t* bp_blob_store_get_key(const bp_blob_store* s) {
  check(s);
  return bv_strand_get_key(s->strand);
}

uint32_t bp_blob_store_get_serial(const bp_blob_store* s) {
  check(s);
  return bv_strand_get_serial(s->strand);
}

bp_blob_bplus_tree* bp_blob_store_get_sub_tree(const bp_blob_store* s) {
  check(s);
  return s->tree;
}

// Writes the header to the BLOB and then to its defragmentation copy, if one is found. A header of
// an older format version is rewritten through replace, others are updated in place. The copy is
// touched only after the live strand succeeded.
error_stack* bp_blob_store_update_header(bp_blob_store* s, bp_blob_header* header, bool defer, bv_log* log) {
  check(s);
  BV_ASSERT(bp_blob_header_test_flag(header, BP_BLOB_FLAG_FULL_HASH) ==
                bp_blob_header_test_flag(s->header, BP_BLOB_FLAG_FULL_HASH),
            "Incompatible BLOB header.");
  bp_blob_bplus_tree* t = s->tree;
  // Location and key are taken before the write, as the copy is looked up by the values the BLOB
  // had before this change.
  const int64_t location = bv_strand_get_first_location(s->strand);
  block_t* key = block_duplicate(bv_strand_get_key(s->strand));
  error_stack* error = nullptr;
  if (bp_blob_header_get_version(s->header) < bp_blob_header_current_version()) {
    error = replace(s, header, log);
    if (error == nullptr) {
      std::vector<uint8_t> tagged, short_form;
      bp_blob_header_serialise_tagged(header, false, &tagged, &short_form);
      error = mirror(t, key, location, log, [&](bv_strand* copy) {
        block_t user_data = view(short_form), first = view(tagged);
        return bv_strand_replace_first(copy, bv_strand_get_key(copy), &user_data, &first, log, true);
      });
    }
  } else {
    // Reference counts alone live in the index unless the heap keeps them.
    const bool references_only = bp_settings_get_int(t->settings, BP_BLOB_SETTING_COUNTS_IN_HEAP) != 1 &&
                                 bp_blob_header_only_references_modified(header);
    // Must be read before the flags are cleared below. Together with references_only it picks the
    // parts to write: only reference counts changed gives the index entry alone, other changes
    // give both the index entry and the tagged header, and an unmodified header gives the tagged
    // header alone.
    const bool modified = bp_blob_header_is_modified(header);
    std::vector<uint8_t> tagged, short_form;
    bp_blob_header_serialise_tagged(header, false, &tagged, &short_form);
    block_t user_data = view(short_form), first = view(tagged);
    const block_t* new_user_data = references_only || modified ? &user_data : nullptr;
    const block_t* new_first = references_only ? nullptr : &first;
    bp_blob_tree_lock_exclusive(t);
    clear_verified(t);
    error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #1F8B2C6E.");
    if (error == nullptr) {
      // A null pointer leaves that part as it is. next_offset is not moved on this path, so it
      // relies on the tagged header keeping its length; replace is the path for a changed length.
      error = bv_strand_update(s->strand, new_user_data, new_first, defer, log);
      error = bp_blob_bplus_tree_note_error(t, BP_BLOB_PHASE_WRITE, error, log);
    }
    if (error == nullptr) {
      bp_blob_header_clear_modified(header);
      bp_blob_header_assign(s->header, header);
    }
    error = errstack_chain(error, bp_blob_bplus_tree_finish_change(t, log, error == nullptr && !defer, 0, nullptr));
    // Lock order: the tree lock is released before the defrag mutex.
    if (error == nullptr)
      error = mirror(t, key, location, log,
                     [&](bv_strand* copy) { return bv_strand_update(copy, new_user_data, new_first, defer, log); });
  }
  // Freed only now, because both branches hand the key to mirror after the tree lock is gone.
  block_destroy(key);
  if (error != nullptr) errstack_add(error, "Error updating BLOB header in BLOB sub-tree 0x%08X.", t->number);
  return error;
}

// Always goes through replace, whatever the format version of the stored header, and adds the
// sub-tree's number to an error.
error_stack* bp_blob_store_replace_header(bp_blob_store* s, bp_blob_header* header, bv_log* log) {
  check(s);
  error_stack* error = replace(s, header, log);
  if (error != nullptr) errstack_add(error, "Error replacing BLOB header in BLOB sub-tree 0x%08X.", s->tree->number);
  return error;
}

// Writes the list as one record at blocklet index a, either over an existing record or as a new
// one at the end. The place comes from counts if a lies within the tally, otherwise from reading
// forward first.
error_stack* bp_blob_store_write_blocklets(bp_blob_store* s, uint64_t a, const bp_blob_blocklet_list* list,
                                           bv_log* log) {
  check(s);
  BV_ASSERT(bp_blob_blocklet_list_get_hash_width(list) == s->hash_width &&
                bp_blob_blocklet_list_has_lengths(list) == s->wide,
            "Incompatible hash width in blocklet list.");
  bp_blob_bplus_tree* t = s->tree;
  std::vector<uint8_t> record;
  bp_blob_list_record_serialise(list, &record);
  uint64_t start = 0, offset = 0;
  error_stack* error = nullptr;
  if (a > s->tallied) {
    // The scan is run for the offsets and the tally it builds; the entries it reads are thrown
    // away.
    bp_blob_blocklet_list* scratch = bp_blob_blocklet_list_create(s->hash_width, s->wide);
    error = bp_blob_store_scan_to(s, a, log, scratch, &start, &offset);
    bp_blob_blocklet_list_destroy(scratch);
    // The scan ended at the end of the BLOB: a record starts there.
    if (error == nullptr && s->tallied <= a) {
      start = s->tallied;
      offset = s->next_offset;
    }
  } else {
    bp_blob_list_record_locate(s->counts.data(), s->counts.size(), tagged_length(s), entry_size(s), a, &start,
                               &offset);
  }
  // Decides from a and the record start whether the write is allowed, before the tree is locked or
  // marked unverified.
  if (error == nullptr) error = bp_blob_list_record_check_write(a, start);
  if (error == nullptr) {
    bp_blob_tree_lock_exclusive(t);
    clear_verified(t);
    error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #C51A7E03.");
    if (error == nullptr) {
      block_t unit = view(record);
      error = bv_strand_write(s->strand, log, offset, &unit);
      error = bp_blob_bplus_tree_note_error(t, BP_BLOB_PHASE_WRITE, error, log);
    }
    error = errstack_chain(error, bp_blob_bplus_tree_finish_change(t, log, false, 0, nullptr));
    // Equality means that the record was appended at the end of the tally. An overwritten record
    // lies below tallied and adds nothing: after a scan up to 15 blocklets, a write at 10 leaves
    // the tally alone.
    if (error == nullptr && a == s->tallied) tally(s, record.size(), bp_blob_blocklet_list_get_count(list));
  }
  if (error != nullptr) errstack_add(error, "Error writing BLOB data to BLOB sub-tree 0x%08X.", t->number);
  return error;
}

// Returns the whole record that holds blocklet a and not just that entry; *first is the index of
// the list's first entry. If tallied is 4, a is 12 and the next records hold 6 and 5 blocklets,
// the scan returns the second of these with *first = 10, so blocklet 12 is entry 2. If the scan
// meets the end, the list stays empty and the call succeeds.
error_stack* bp_blob_store_read_blocklets(bp_blob_store* s, uint64_t a, uint64_t* first, bv_log* log,
                                          bp_blob_blocklet_list* list) {
  check(s);
  BV_ASSERT(bp_blob_blocklet_list_get_hash_width(list) == s->hash_width &&
                bp_blob_blocklet_list_has_lengths(list) == s->wide,
            "Incompatible hash width in blocklet list.");
  bv::MetricTimer timer("blob tree read blocklets");
  bp_blob_blocklet_list_set_count(list, 0);
  // With nothing tallied, the first record starts right after the header, so the offset is taken
  // afresh from the current header.
  if (s->counts.empty()) s->next_offset = tagged_length(s);
  uint64_t start = 0, offset = 0;
  error_stack* error = nullptr;
  if (a > s->tallied) {
    error = bp_blob_store_scan_to(s, a, log, list, &start, &offset);
  } else {
    bp_blob_list_record_locate(s->counts.data(), s->counts.size(), tagged_length(s), entry_size(s), a, &start,
                               &offset);
    error = bp_blob_store_read_record(s, offset, log, list);
  }
  if (error != nullptr) {
    // A failed parse may have left entries behind; the caller gets an empty list with the error,
    // and *first is not written.
    bp_blob_blocklet_list_set_count(list, 0);
    const block_t* key = bv_strand_get_key(s->strand);
    errstack_add(error, "Error reading blocklets from BLOB %s.%08X.",
                 bp_blob_bplus_tree_hex(block_address(key), block_length(key)).c_str(),
                 bv_strand_get_serial(s->strand));
    errstack_add(error, "Error reading BLOB from BLOB sub-tree 0x%08X.", s->tree->number);
    return error;
  }
  *first = start;
  return nullptr;
}

// Deletes the strand and then its defragmentation copy. The store is closed on success and on
// failure alike, so s must not be used after this call. *deleted ends up true only if the strand
// is gone and no copy was left behind.
error_stack* bp_blob_store_delete(bp_blob_store* s, bv_log* log, bool* deleted) {
  check(s);
  BV_ASSERT(deleted != nullptr, "NULL deleted flag.");
  *deleted = false;
  bp_blob_bplus_tree* t = s->tree;
  bp_blob_tree_lock_exclusive(t);
  clear_verified(t);
  // Key and location are saved now because the strand may no longer exist when the copy is looked
  // up and messages are written.
  block_t* key = block_duplicate(bv_strand_get_key(s->strand));
  const int64_t location = bv_strand_get_first_location(s->strand);
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #94E0B7D1.");
  if (error == nullptr) {
    error = bv_strand_delete(s->strand, log, deleted);
    error = bp_blob_bplus_tree_note_error(t, BP_BLOB_PHASE_WRITE, error, log);
  }
  // Remembers the outcome for the live strand, as *deleted is later set back to false if the copy
  // survives.
  const bool live_deleted = *deleted;
  error = errstack_chain(error, bp_blob_bplus_tree_finish_change(t, log, live_deleted, 0, nullptr));
  bool copy_kept = false;
  if (live_deleted) {
    // Lock order: the tree lock is released before the defrag mutex.
    bv_mutex_lock(t->defrag_mutex);
    bv_strand* copy = nullptr;
    error_stack* mirror_error = bp_blob_bplus_tree_find_defrag_copy(t, key, location, log, &copy);
    if (mirror_error == nullptr && copy != nullptr) {
      bool copy_deleted = false;
      mirror_error = bp_blob_bplus_tree_translate_error(bv_strand_delete(copy, log, &copy_deleted));
      if (copy_deleted) {
        // The copy is gone, so its entry in the order iterator, found by key and old location, is
        // set to -1. A deleted copy is not closed, just like the deleted live strand.
        bv_strand_order_iterator_set_value_by_key(t->order, key, static_cast<uint64_t>(location), -1);
      } else {
        bv_strand_close(copy);
        copy_kept = true;
        // The delete can report no error and still leave the copy in place; an error is made here
        // so that the caller does not get a null result for it.
        if (mirror_error == nullptr)
          mirror_error = errstack_create(10000, "The defrag copy of BLOB %s was not deleted.",
                                         bp_blob_bplus_tree_hex(block_address(key), block_length(key)).c_str());
      }
    }
    bv_mutex_unlock(t->defrag_mutex);
    error = errstack_chain(error, mirror_error);
  }
  block_destroy(key);
  close_store(s, live_deleted);
  // A surviving copy counts as failure even though the live strand is gone, and the caller gets an
  // error with *deleted false.
  if (!live_deleted || copy_kept) {
    *deleted = false;
    if (error == nullptr) error = errstack_create(10000, "BLOB strand was not deleted.");
    errstack_add(error, "Error deleting BLOB from BLOB sub-tree 0x%08X.", t->number);
    return error;
  }
  // The BLOB and its copy, if there was one, are gone, so what went wrong around the deletion is
  // only logged. The caller sees success.
  if (error != nullptr) {
    BP_LOG(log, LOG_WARNING, "Error deleting BLOB from BLOB sub-tree 0x%08X, the BLOB was deleted. Error was: %s",
           t->number, errstack_to_text(error, kErrstackSingleLine));
    errstack_destroy(error);
  }
  return nullptr;
}

// Accepts null, so cleanup code can call it without a test.
void bp_blob_store_close(bp_blob_store* s) {
  if (s == nullptr) return;
  check(s);
  close_store(s, false);
}

// Adds the BLOB's index node, index header, data blocks and data header to the quarantine event. A
// piece that fails is logged and chained to the result while the later pieces are still tried;
// only a failed corruption check at the start ends the call early.
error_stack* bp_blob_store_attach(bp::QuarantinePort* quarantine, bv_quarantine_event* event, bp_blob_store* s,
                                  bv_log* log) {
  check(s);
  bp_blob_bplus_tree* t = s->tree;
  error_stack* result = nullptr;
  auto failed = [&](const char* piece, error_stack* error) {
    BP_LOG_ERRSTACK(log, LOG_ERROR, error, "BLOB store failed to attach %s.", piece);
    result = errstack_chain(result, error);
  };
  bp_blob_tree_lock_exclusive(t);
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #E4C2A915.");
  if (error != nullptr) {
    // This exit does not go through finish_change, so it has to release the lock itself.
    bp_blob_tree_unlock_exclusive(t);
    failed("index node", error);
    return result;
  }
  block_t* user_data = nullptr;
  error = bv_strand_quarantine_index_node(event, s->strand, &user_data, log);
  // A stale strand is reported with the same code as a sub-tree that is not available, so callers
  // need to know only one of them.
  if (error != nullptr && errstack_code(error) == BV_STRAND_STALE) errstack_set_code(error, kUnavailable);
  if (error != nullptr) {
    failed("index node", error);
  } else if (user_data == nullptr) {
    // A missing index entry is logged but not added to the result, so by itself it does not make
    // the call fail.
    BP_LOG(log, LOG_ERROR, "BLOB store failed to attach %s.", "index node: Not found");
  } else {
    bp_blob_header* header = nullptr;
    error = header_from_entry(t, user_data, bv_strand_get_key(s->strand), bv_strand_get_serial(s->strand), &header);
    if (error == nullptr) {
      error = bp_blob_header_quarantine(quarantine, event, log, header, "index");
      bp_blob_header_destroy(header);
    }
    if (error != nullptr) failed("index header", error);
  }
  if (user_data != nullptr) block_destroy(user_data);
  // Every data list, so the heap blocks go with the event too.
  block_t* first_unit = nullptr;
  uint64_t offset = 0;
  for (;;) {
    // The end test is skipped for offset 0, so the first list is always tried and an empty strand
    // shows up as a read error. With lists of 100 and 72 bytes, reads happen at 0 and 100, and the
    // loop ends at 172.
    if (offset > 0) {
      bool end = false;
      uint64_t known = 0;
      error = ends_at(s->strand, log, offset, &end, &known);
      if (error != nullptr || end) break;
    }
    // The strand hands the event only to reads of units it has already
    // mapped: map this one first (a read without data just past its start).
    uint64_t at = offset + 1;
    error = bv_strand_read(s->strand, log, &at, nullptr, nullptr);
    if (error != nullptr) break;
    at = offset;
    block_t* unit = nullptr;
    error = bv_strand_read(s->strand, log, &at, &unit, event);
    if (error != nullptr) break;
    // The next offset is the sum of the lengths so far, so each read should begin exactly at a
    // list. A moved offset would mean that lists were skipped or attached twice.
    if (at != offset)
      BV_FAIL("Offset %lu was selected to be efficient. Strand system used %lu. Strand system should not be adjusting "
              "offsets.",
              static_cast<unsigned long>(offset), static_cast<unsigned long>(at));
    const uint64_t length = block_length(unit);
    offset += length;
    // The first list holds the tagged header and is kept for parsing after the loop; the others
    // were read only to hand their blocks to the event.
    if (first_unit == nullptr) {
      first_unit = unit;
    } else {
      block_destroy(unit);
    }
    // An empty list would not advance offset, and the loop would read the same place forever.
    if (length == 0) break;
  }
  if (error != nullptr) failed("disk heap data blocks", error);
  // Ends the exclusive section opened before the index node was read. The header parsing below
  // works on the retained block and runs without the tree lock.
  error = bp_blob_bplus_tree_finish_change(t, log, false, 0, nullptr);
  if (error != nullptr) result = errstack_chain(result, error);
  if (first_unit != nullptr) {
    bp_blob_header* header = nullptr;
    const uint8_t* cursor = static_cast<const uint8_t*>(block_address(first_unit));
    error = bp_blob_header_read_tagged(t->settings, &cursor, block_length(first_unit),
                                       bv_strand_get_serial(s->strand), &header);
    if (error == nullptr) {
      error = bp_blob_header_quarantine(quarantine, event, log, header, "data");
      bp_blob_header_destroy(header);
    }
    block_destroy(first_unit);
    if (error != nullptr) failed("data header", error);
  }
  return result;
}

// ---- Iterators ----

error_stack* bp_blob_bplus_tree_iterator_create(bp_blob_bplus_tree* t, uint32_t kind, uint32_t direction,
                                                const uint8_t* start_key, bv_log* log,
                                                bp_blob_bplus_tree_iterator** iterator) {
  bp_blob_bplus_tree_check(t);
  BV_ASSERT(iterator != nullptr, "NULL iterator result.");
  *iterator = nullptr;
  if (!bp_blob_bplus_tree_is_usable(t))
    return errstack_create(kUnavailable, "BLOB sub-tree 0x%08X files not open. %s", t->number,
                           "Internal reference #E02F2909.");
  auto* it = new bp_blob_bplus_tree_iterator;
  it->tree = t;
  // The counted kind exists only at this level: it is noted in the tree and then turned into the
  // plain first kind, which the strand iterator is given. The flag is set before anything can
  // fail, so the destroy on the error path lowers the count again.
  if (kind == BP_BLOB_BPLUS_TREE_ITERATE_COUNTED) {
    bp_blob_tree_lock_exclusive(t);
    ++t->counted_iterators;
    bp_blob_tree_unlock_exclusive(t);
    it->counted = true;
    kind = BP_BLOB_BPLUS_TREE_ITERATE_FIRST;
  }
  block_t key;
  // start_key must point to tag_length bytes. Without it the key stays uninitialised, and a null
  // pointer is passed in its place below.
  if (start_key != nullptr) block_init(&key, const_cast<uint8_t*>(start_key), t->tag_length);
  bp_blob_tree_lock_shared(t);
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #E02F2909.");
  if (error == nullptr)
    error = bv_strand_iterator_create(t->system, kind, direction, start_key != nullptr ? &key : nullptr, log,
                                      &it->strand_iterator);
  bp_blob_tree_unlock_shared(t);
  if (error != nullptr) {
    if (errstack_code(error) != kUnavailable) {
      bp_blob_tree_lock_exclusive(t);
      error = bp_blob_bplus_tree_note_error(t, BP_BLOB_PHASE_ITERATE, error, log);
      error = errstack_chain(error, bp_blob_bplus_tree_finish_change(t, log, false, 0, nullptr));
    }
    // Destroy takes the exclusive lock for a counted iterator, so it may only run once the locks
    // above are released. It also copes with the strand iterator still being null.
    bp_blob_bplus_tree_iterator_destroy(it);
    errstack_add(error, "Error creating BLOB sub-tree 0x%08X iterator.", t->number);
    return error;
  }
  *iterator = it;
  return nullptr;
}

namespace {

// Shared failure path of refresh and next. Callers must have dropped the shared lock, since this
// takes the exclusive one. The line is a format string with exactly one place, for the sub-tree's
// number.
error_stack* iterator_failed(bp_blob_bplus_tree_iterator* it, error_stack* error, bv_log* log, const char* line) {
  bp_blob_bplus_tree* t = it->tree;
  bp_blob_tree_lock_exclusive(t);
  error = bp_blob_bplus_tree_note_error(t, BP_BLOB_PHASE_ITERATE, error, log);
  error = errstack_chain(error, bp_blob_bplus_tree_finish_change(t, log, false, 0, nullptr));
  // Tested after the error went through note_error and finish_change, so the flag follows the code
  // the caller will actually see.
  if (errstack_code(error) == kUnavailable) it->unavailable = true;
  errstack_add(error, line, t->number);
  return error;
}

}  // namespace

error_stack* bp_blob_bplus_tree_iterator_refresh(bp_blob_bplus_tree_iterator* it, bv_log* log, bool* moved) {
  check(it);
  bp_blob_bplus_tree* t = it->tree;
  bp_blob_tree_lock_shared(t);
  error_stack* error = bv_strand_iterator_refresh(it->strand_iterator, log, moved);
  bp_blob_tree_unlock_shared(t);
  if (error != nullptr) return iterator_failed(it, error, log, "Error refreshing BLOB sub-tree 0x%08X iterator.");
  return nullptr;
}

error_stack* bp_blob_bplus_tree_iterator_next(bp_blob_bplus_tree_iterator* it, bv_log* log) {
  check(it);
  bp_blob_bplus_tree* t = it->tree;
  bp_blob_tree_lock_shared(t);
  error_stack* error = bv_strand_iterator_next(it->strand_iterator, log);
  bp_blob_tree_unlock_shared(t);
  if (error != nullptr) return iterator_failed(it, error, log, "Error advancing BLOB sub-tree 0x%08X iterator.");
  return nullptr;
}

bool bp_blob_bplus_tree_iterator_at_end(const bp_blob_bplus_tree_iterator* it) {
  check(it);
  return bv_strand_iterator_at_end(it->strand_iterator);
}

// Borrowed from the strand iterator, so a caller that wants to keep the key while moving on should
// duplicate it.
const block_t* bp_blob_bplus_tree_iterator_get_key(const bp_blob_bplus_tree_iterator* it) {
  check(it);
  return bv_strand_iterator_get_key(it->strand_iterator);
}

uint32_t bp_blob_bplus_tree_iterator_get_serial(const bp_blob_bplus_tree_iterator* it) {
  check(it);
  return bv_strand_iterator_get_serial(it->strand_iterator);
}

bool bp_blob_bplus_tree_iterator_is_unavailable(const bp_blob_bplus_tree_iterator* it) {
  check(it);
  return it->unavailable;
}

bool bp_blob_bplus_tree_iterator_sub_tree_corrupt(const bp_blob_bplus_tree_iterator* it) {
  check(it);
  return bp_blob_bplus_tree_is_corrupt(it->tree);
}

// Decodes the header from the current index entry alone, without opening the strand. The caller
// owns the result. The exclusive lock is taken even for this read because the section is closed
// through finish_change.
error_stack* bp_blob_bplus_tree_iterator_get_header(bp_blob_bplus_tree_iterator* it, bv_log* log,
                                                    bp_blob_header** header) {
  check(it);
  bp_blob_bplus_tree* t = it->tree;
  bp_blob_tree_lock_exclusive(t);
  error_stack* error = header_from_entry(t, bv_strand_iterator_get_user_data(it->strand_iterator),
                                         bv_strand_iterator_get_key(it->strand_iterator),
                                         bv_strand_iterator_get_serial(it->strand_iterator), header);
  return errstack_chain(error, bp_blob_bplus_tree_finish_change(t, log, false, 0, nullptr));
}

// Opens the BLOB at the current position. The store gets a strand of its own and is closed
// separately from the iterator.
error_stack* bp_blob_bplus_tree_iterator_open_blob(bp_blob_bplus_tree_iterator* it, bv_log* log,
                                                   bp_blob_store** store) {
  check(it);
  BV_ASSERT(store != nullptr, "NULL BLOB store result.");
  *store = nullptr;
  bp_blob_bplus_tree* t = it->tree;
  bv_strand* strand = nullptr;
  bp_blob_tree_lock_shared(t);
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #B8D3047A.");
  if (error == nullptr) error = bv_strand_iterator_open_strand(it->strand_iterator, &strand);
  bp_blob_tree_unlock_shared(t);
  if (error != nullptr) {
    if (errstack_code(error) == kUnavailable) return error;
    bp_blob_tree_lock_exclusive(t);
    error = bp_blob_bplus_tree_note_error(t, BP_BLOB_PHASE_ITERATE, error, log);
    return errstack_chain(error, bp_blob_bplus_tree_finish_change(t, log, false, 0, nullptr));
  }
  bp_blob_header* header = nullptr;
  error = header_from_entry(t, bv_strand_get_user_data(strand), bv_strand_get_key(strand), bv_strand_get_serial(strand),
                            &header);
  if (error != nullptr) {
    // The store does not exist yet, so the strand still belongs to this function and must be
    // closed here.
    bv_strand_close(strand);
    return error;
  }
  *store = make_store(t, strand, header);
  BV_ASSERT(*store != nullptr, "Must return exactly one of error stack or BLOB store.");
  return nullptr;
}

// Accepts null and also an iterator whose creation failed halfway. It takes the tree lock for a
// counted iterator, so it must not be called with that lock held.
void bp_blob_bplus_tree_iterator_destroy(bp_blob_bplus_tree_iterator* it) {
  if (it == nullptr) return;
  check(it);
  if (it->counted) {
    bp_blob_bplus_tree* t = it->tree;
    bp_blob_tree_lock_exclusive(t);
    // The test keeps the count from dropping below zero.
    if (t->counted_iterators > 0) --t->counted_iterators;
    bp_blob_tree_unlock_exclusive(t);
  }
  if (it->strand_iterator != nullptr) bv_strand_iterator_destroy(it->strand_iterator);
  it->magic1 = 0x50af3a46;
  it->magic2 = 0xa6c03793;
  delete it;
}
