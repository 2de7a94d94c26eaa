/*
 * Finds blocklets by position or byte offset and copies runs of them out of, into and between
 * BLOBs. A position counts blocklets in offset order, while an entry number counts them in stored
 * order; translate turns the first into the second, and load_window then brings that entry into
 * the BLOB's window, where it is read. The helpers take no mutex, so their callers hold it, and
 * the public functions do so through Hold. The window, the order map and the cursor are shared by
 * these paths: a call that loads an entry may move the window, so an index into it is worked out
 * from window_start after the load.
 */
#include "revireraz/lib/blob/bp_blob_address.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_i.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_blob_map.h"

using namespace bp_blob_internal;

namespace {

// Caps the table filled by bp_blob_scan_clusters at 262144 distinct clusters, which bounds its
// memory on very large BLOBs.
constexpr uint64_t kMaxUniqueClusters = 0x40000;
// Positions between two marks of find_offset: a seek walks at most this
// many entries past the nearest mark (a window holds thousands).
constexpr uint64_t kMarkEvery = 128;

// These deleters let the early error returns below free their lists and entries without cleanup
// code of their own.
struct BlockletDeleter {
  void operator()(bp_blob_blocklet* b) const { bp_blob_blocklet_destroy(b); }
};
struct ListDeleter {
  void operator()(bp_blob_blocklet_list* l) const { bp_blob_blocklet_list_destroy(l); }
};
using BlockletPtr = std::unique_ptr<bp_blob_blocklet, BlockletDeleter>;
using ListPtr = std::unique_ptr<bp_blob_blocklet_list, ListDeleter>;

error_stack* internal_error(const char* text) { return errstack_create(BP_ERR_INTERNAL, "%s", text); }

// A position equal to the count is refused too, although bp_blob_find_offset can return it as the
// end of the BLOB.
bool check_position(const bp_blob* b, uint64_t position) {
  if (position < blocklet_count(b)) return true;
  BV_FAIL("Blocklet number out of bounds.");
  return false;
}

// Entry n (loaded into the window) copied into blocklet.
error_stack* read_entry(bp_blob* b, uint64_t n, bv_log* log, bp_blob_blocklet* blocklet) {
  // The load comes first because it may change window_start. With a window that starts at entry
  // 1000, entry 1005 is index 5.
  error_stack* e = load_window(b, n, log);
  if (e != nullptr) return e;
  bp_blob_blocklet_list_get_entry(b->window, n - b->window_start, blocklet);
  return nullptr;
}

error_stack* read_position(bp_blob* b, uint64_t position, bv_log* log, bp_blob_blocklet* blocklet) {
  uint64_t n = 0;
  // Translation must come before the read: it may have to build the order map, which walks the
  // whole BLOB and leaves the window elsewhere. On an error the blocklet is cleared, so the caller
  // never sees an earlier result in it.
  error_stack* e = translate(b, position, log, &n, nullptr);
  if (e == nullptr) e = read_entry(b, n, log, blocklet);
  if (e != nullptr) bp_blob_blocklet_clear(blocklet);
  return e;
}

// Appends positions first .. first + count - 1 to list, one window piece
// (and, for a non-linear BLOB, one map run) at a time.
error_stack* copy_positions(bp_blob* b, uint64_t first, uint64_t count, bv_log* log, bp_blob_blocklet_list* list) {
  while (count > 0) {
    uint64_t n = 0, run_left = 0;
    error_stack* e = translate(b, first, log, &n, &run_left);
    if (e == nullptr) e = load_window(b, n, log);
    if (e != nullptr) return e;
    // Entries from n to the end of the window. With a window of 500 entries from 1000 and n at
    // 1200 this is 300; if 100 are wanted and the map run has 40 left, the piece is 40. Going past
    // the run would copy entries that are not next in offset order.
    const uint64_t in_window = b->window_start + bp_blob_blocklet_list_get_count(b->window) - n;
    const uint64_t piece = std::min({count, in_window, run_left});
    bp_blob_blocklet_list_append_range(list, b->window, n - b->window_start, piece);
    first += piece;
    count -= piece;
  }
  return nullptr;
}

// Calls visit for every entry in entry-number order (the order does not
// matter to the callers, so no translation).
template <typename Visit>
error_stack* for_each_entry(bp_blob* b, bv_log* log, Visit visit) {
  const uint64_t count = blocklet_count(b);
  BlockletPtr entry(bp_blob_blocklet_create(hash_width(b)));
  uint64_t n = 0;
  while (n < count) {
    error_stack* e = load_window(b, n, log);
    if (e != nullptr) return e;
    // Worked out after the load, since the window may start before n and hold any number of
    // entries. The visitor must not load another window, or n - window_start would point at the
    // wrong entry. It also gets the same entry object each time, so it must copy what it wants to
    // keep.
    const uint64_t end = std::min(count, b->window_start + bp_blob_blocklet_list_get_count(b->window));
    for (; n < end; ++n) {
      bp_blob_blocklet_list_get_entry(b->window, n - b->window_start, entry.get());
      visit(entry.get());
    }
  }
  return nullptr;
}

// Appends entries n .. n + count - 1 to list with their lengths taken from
// the offsets (for BLOBs whose entries do not store their lengths).
error_stack* copy_with_lengths(bp_blob* b, uint64_t n, uint64_t count, bv_log* log, bp_blob_blocklet_list* list) {
  BlockletPtr entry(bp_blob_blocklet_create(hash_width(b)));
  std::vector<uint8_t> hash(hash_width(b));
  for (uint64_t k = n; k < n + count; ++k) {
    uint32_t length = 0;
    // Finding the length may load the window of the following entry, so read_entry loads entry k
    // again afterwards. For the same reason the window can stand elsewhere when this function
    // returns, and a caller must not go on using an index it worked out before.
    error_stack* e = entry_length(b, k, log, &length);
    if (e == nullptr) e = read_entry(b, k, log, entry.get());
    if (e != nullptr) return e;
    bp_blob_blocklet_copy_hash(entry.get(), hash.data(), hash.size());
    bp_blob_blocklet_list_append(list, bp_blob_blocklet_get_offset(entry.get()), hash.data(), hash.size(),
                                 bp_blob_blocklet_get_cluster(entry.get()), bp_blob_blocklet_get_pattern(entry.get()),
                                 bp_blob_blocklet_get_size(entry.get()), length,
                                 bp_blob_blocklet_get_flags(entry.get()));
  }
  return nullptr;
}

}  // namespace

namespace bp_blob_internal {

error_stack* entry_offset(bp_blob* b, uint64_t n, bv_log* log, uint64_t* offset) {
  const uint64_t count = blocklet_count(b);
  // The entry number one past the last answers with the BLOB's length. This end mark lets
  // entry_length treat the last entry like the others.
  if (n == count) {
    *offset = bp_blob_header_get_length(b->header);
    return nullptr;
  }
  if (n > count) {
    BV_FAIL("Blocklet number out of bounds.");
    return internal_error("Blocklet number out of bounds.");
  }
  error_stack* e = load_window(b, n, log);
  if (e != nullptr) return e;
  *offset = bp_blob_blocklet_list_get_offset(b->window, n - b->window_start);
  return nullptr;
}

// Reads the length from the entry when the BLOB stores lengths, and otherwise takes the distance
// to the next entry's offset. With offsets 0, 4096 and 10000 and a BLOB length of 12000, the
// lengths are 4096, 5904 and 2000.
error_stack* entry_length(bp_blob* b, uint64_t n, bv_log* log, uint32_t* length) {
  *length = 0;
  if (test_header_flag(b, BP_BLOB_FLAG_SUPPORT_NON_LINEAR)) {
    if (n >= blocklet_count(b)) {
      BV_FAIL("Blocklet number out of bounds.");
      return internal_error("Blocklet number out of bounds.");
    }
    error_stack* e = load_window(b, n, log);
    if (e != nullptr) return e;
    *length = bp_blob_blocklet_list_get_entry_length(b->window, n - b->window_start);
    return nullptr;
  }
  uint64_t here = 0, next = 0;
  error_stack* e = entry_offset(b, n, log, &here);
  // This call also does the bounds check: for n equal to the count the first call succeeds with
  // the BLOB's length, and n + 1 is then refused.
  if (e == nullptr) e = entry_offset(b, n + 1, log, &next);
  if (e != nullptr) return e;
  if (next < here) {
    BV_FAIL("Bad offset fields.");
    return internal_error("Bad offset fields.");
  }
  // The result has 32 bits, so a larger distance would be cut silently by the cast below.
  if (next - here > 0xFFFFFFFFu) {
    BV_FAIL("Blocklet length too long.");
    return internal_error("Blocklet length too long.");
  }
  *length = static_cast<uint32_t>(next - here);
  return nullptr;
}

// Rebuilds the order map from the stored entries, joining neighbours that touch into one run.
// Entries (offset 0, length 100), (100, 50) and (400, 20) give a run of entries 0 to 1 with offset
// 0 and length 150, and a run of entry 2 alone at 400. It reads every entry, so it costs a pass
// over the BLOB and moves the window.
error_stack* complete_map(bp_blob* b, bv_log* log) {
  if (bp_blob_map_is_complete(b->map)) {
    BV_FAIL("Blob map has already been mapped.");
    return internal_error("Blob map has already been mapped.");
  }
  bp_blob_map_clear(b->map);
  // Marks pair an offset with a position, and positions follow from the map, so they are dropped
  // together with it.
  b->cursor.marks.clear();
  const uint64_t count = blocklet_count(b);
  if (count == 0) {
    bp_blob_map_append_run(b->map, 0, 0, 0, 0);
  } else {
    uint64_t first = 0, run_offset = 0, run_length = 0;
    for (uint64_t n = 0; n < count; ++n) {
      uint64_t offset = 0;
      uint32_t length = 0;
      error_stack* e = entry_offset(b, n, log, &offset);
      if (e == nullptr) e = entry_length(b, n, log, &length);
      if (e != nullptr) {
        bp_blob_map_clear(b->map);
        return e;
      }
      if (n == 0) {
        run_offset = offset;
        run_length = length;
      } else if (offset == run_offset + run_length) {
        run_length += length;
      } else {
        // Entry n does not start where the run ends, so the run closes at n - 1 and n opens the
        // next one. The last run is still open when the loop ends and is appended after it.
        bp_blob_map_append_run(b->map, first, n - 1, run_offset, run_length);
        first = n;
        run_offset = offset;
        run_length = length;
      }
    }
    bp_blob_map_append_run(b->map, first, count - 1, run_offset, run_length);
  }
  bp_blob_map_complete(b->map);
  return nullptr;
}

// Turns position p, which must be below the count, into an entry number. run_left, when asked for,
// tells how many positions from p on have consecutive entry numbers. For runs of entries 5 to 9
// and then 0 to 4, position 7 falls in the second run as entry 2, with 3 left (2, 3 and 4). In a
// linear BLOB the two numbers are equal and everything up to the end is one run.
error_stack* translate(bp_blob* b, uint64_t p, bv_log* log, uint64_t* entry, uint64_t* run_left) {
  const uint64_t count = blocklet_count(b);
  if (!test_header_flag(b, BP_BLOB_FLAG_NON_LINEAR)) {
    *entry = p;
    if (run_left != nullptr) *run_left = count - p;
    return nullptr;
  }
  if (!bp_blob_map_is_complete(b->map)) {
    error_stack* e = complete_map(b, log);
    if (e != nullptr) return e;
  }
  *entry = bp_blob_map_number_at(b->map, p);
  if (run_left != nullptr) {
    // The runs of a completed map are in position order.
    uint64_t start = 0;
    *run_left = 1;
    // Walks the runs and adds up their sizes until the one that covers p is found, so the cost
    // grows with the number of runs. Callers that need only the entry number pass a null run_left
    // and skip it.
    for (uint64_t i = 0; i < bp_blob_map_count(b->map); ++i) {
      uint64_t first = 0, last = 0, offset = 0, length = 0;
      bp_blob_map_get_run(b->map, i, &first, &last, &offset, &length);
      if (p < start + (last - first + 1)) {
        *run_left = last - *entry + 1;
        break;
      }
      start += last - first + 1;
    }
  }
  return nullptr;
}

error_stack* append_list(bp_blob* b, const bp_blob_blocklet_list* list, bv_log* log) {
  const uint64_t width = hash_width(b);
  const uint64_t source_width = bp_blob_blocklet_list_get_hash_width(list);
  // A wider source hash is cut to this BLOB's width below, but a narrower one has no bytes to fill
  // the rest and is refused.
  if (source_width < width) {
    BV_FAIL("Blocklet hash width is incompatible.");
    return internal_error("Blocklet hash width is incompatible.");
  }
  const uint64_t total = bp_blob_blocklet_list_get_count(list);
  BlockletPtr entry(bp_blob_blocklet_create(source_width));
  std::vector<uint8_t> hash(source_width);
  uint64_t i = 0;
  while (i < total) {
    // Asked again for each piece, because the piece before may have filled the window. It must
    // leave at least one free place: with none, the piece would be 0 and the loop would not end.
    // If it fails, the pieces already appended stay in the BLOB.
    error_stack* e = prepare_append(b, log);
    if (e != nullptr) return e;
    const uint64_t before = bp_blob_blocklet_list_get_count(b->window);
    const uint64_t piece = std::min(total - i, b->window_capacity - before);
    if (source_width == width) {
      bp_blob_blocklet_list_append_range(b->window, list, i, piece);
    } else {
      for (uint64_t k = i; k < i + piece; ++k) {
        bp_blob_blocklet_list_get_entry(list, k, entry.get());
        bp_blob_blocklet_copy_hash(entry.get(), hash.data(), source_width);
        bp_blob_blocklet_list_append(b->window, bp_blob_blocklet_get_offset(entry.get()), hash.data(), width,
                                     bp_blob_blocklet_get_cluster(entry.get()),
                                     bp_blob_blocklet_get_pattern(entry.get()), bp_blob_blocklet_get_size(entry.get()),
                                     bp_blob_blocklet_get_length(entry.get()), bp_blob_blocklet_get_flags(entry.get()));
      }
    }
    for (uint64_t k = 0; k < piece; ++k) {
      bp_blob_blocklet_list_get_entry(list, i + k, entry.get());
      // Each entry is counted under its number in the whole BLOB, not its index in the window:
      // with window_start 2000, 900 entries before this piece and k at 3, that is 2903. The append
      // must be done by then, and before must be the count taken ahead of it.
      count_appended(b, b->window_start + before + k, bp_blob_blocklet_get_offset(entry.get()),
                     bp_blob_blocklet_get_flags(entry.get()), bp_blob_blocklet_get_size(entry.get()),
                     bp_blob_blocklet_get_length(entry.get()));
    }
    i += piece;
  }
  return nullptr;
}

}  // namespace bp_blob_internal

// ---- Positions ----

error_stack* bp_blob_get_blocklet(bp_blob* b, uint64_t position, bv_log* log, bp_blob_blocklet* blocklet) {
  Hold hold(b);
  if (refuse_deleted(b)) return internal_error("BLOB is deleted.");
  if (blocklet == nullptr) {
    BV_FAIL("Blocklet pointer is NULL.");
    return internal_error("Blocklet pointer is NULL.");
  }
  if (!check_position(b, position)) {
    bp_blob_blocklet_clear(blocklet);
    return internal_error("Blocklet number out of bounds.");
  }
  return read_position(b, position, log, blocklet);
}

error_stack* bp_blob_map_blocklet_number(bp_blob* b, uint64_t position, bv_log* log, uint64_t* number) {
  Hold hold(b);
  *number = 0;
  if (refuse_deleted(b)) return internal_error("BLOB is deleted.");
  if (!check_position(b, position)) return internal_error("Blocklet number out of bounds.");
  error_stack* e = translate(b, position, log, number, nullptr);
  // Entry number 0 is also a valid answer, so only the returned error tells a failure from the
  // first entry.
  if (e != nullptr) *number = 0;
  return e;
}

error_stack* bp_blob_get_blocklet_length(bp_blob* b, uint64_t position, bv_log* log, uint32_t* length) {
  Hold hold(b);
  *length = 0;
  if (refuse_deleted(b)) return internal_error("BLOB is deleted.");
  if (!check_position(b, position)) return internal_error("Blocklet number out of bounds.");
  uint64_t n = position;
  // Without stored lengths the position serves as the entry number, and the length comes from the
  // offset of the entry after it.
  if (test_header_flag(b, BP_BLOB_FLAG_SUPPORT_NON_LINEAR)) {
    error_stack* e = translate(b, position, log, &n, nullptr);
    if (e != nullptr) return e;
  }
  error_stack* e = entry_length(b, n, log, length);
  if (e != nullptr) *length = 0;
  return e;
}

error_stack* bp_blob_get_blocklets(bp_blob* b, uint64_t first, uint64_t count, bv_log* log,
                                   bp_blob_blocklet_list* list) {
  Hold hold(b);
  if (refuse_deleted(b)) return internal_error("BLOB is deleted.");
  if (count == 0) return nullptr;
  // Written as a subtraction because first + count could wrap: first 5 with the largest 64-bit
  // count would add up to 4 and pass. A count of 0 has already returned, whatever first is.
  if (first > blocklet_count(b) || count > blocklet_count(b) - first) {
    BV_FAIL("Blocklet number out of bounds.");
    return internal_error("Blocklet number out of bounds.");
  }
  return copy_positions(b, first, count, log, list);
}

error_stack* bp_blob_get_all_blocklets(bp_blob* b, bv_log* log, bp_blob_blocklet_list** out) {
  if (out == nullptr) {
    BV_FAIL("Output container required.");
    return internal_error("Output container required.");
  }
  if (*out != nullptr) {
    BV_FAIL("NULL output container required.");
    return internal_error("NULL output container required.");
  }
  Hold hold(b);
  // A deleted BLOB gives an empty list here and not an error. The output is set only on success,
  // and the list then belongs to the caller; a failed copy frees it.
  const uint64_t count = b->deleted ? 0 : blocklet_count(b);
  ListPtr list(bp_blob_blocklet_list_create(hash_width(b), test_header_flag(b, BP_BLOB_FLAG_SUPPORT_NON_LINEAR)));
  bp_blob_blocklet_list_set_allocation_step(list.get(), std::max<uint64_t>(count, 1));
  if (count > 0) {
    error_stack* e = copy_positions(b, 0, count, log, list.get());
    if (e != nullptr) return e;
  }
  *out = list.release();
  return nullptr;
}

// ---- Copies into a BLOB ----

error_stack* bp_blob_add_blocklets(bp_blob* b, const bp_blob_blocklet_list* list, bv_log* log) {
  Hold hold(b);
  if (refuse_deleted(b)) return internal_error("BLOB is deleted.");
  return append_list(b, list, log);
}

// Copies through a private list, one piece at a time, so that the two BLOB mutexes are never held
// together. An error in a later piece leaves the earlier ones in the destination.
error_stack* bp_blob_append_from_blob(bp_blob* destination, bp_blob* source, uint64_t first, uint64_t count,
                                      bv_log* log) {
  {
    Hold hold(source);
    if (source->deleted) {
      BV_FAIL("Source BLOB is deleted.");
      return internal_error("Source BLOB is deleted.");
    }
  }
  bool destination_lengths = false;
  {
    Hold hold(destination);
    if (destination->deleted) {
      BV_FAIL("Destination BLOB is deleted.");
      return internal_error("Destination BLOB is deleted.");
    }
    destination_lengths = test_header_flag(destination, BP_BLOB_FLAG_SUPPORT_NON_LINEAR);
  }
  while (count > 0) {
    ListPtr piece;
    {
      Hold hold(source);
      // Checked again for each piece, since the source's mutex was released in between and its
      // count may have changed.
      if (first > blocklet_count(source) || count > blocklet_count(source) - first) {
        BV_FAIL("Blocklet number out of bounds.");
        return internal_error("Blocklet number out of bounds.");
      }
      uint64_t n = 0, run_left = 0;
      error_stack* e = translate(source, first, log, &n, &run_left);
      if (e == nullptr) e = load_window(source, n, log);
      if (e != nullptr) return e;
      const uint64_t in_window = source->window_start + bp_blob_blocklet_list_get_count(source->window) - n;
      const uint64_t take = std::min({count, in_window, run_left});
      // The piece takes the destination's lengths setting, because its entries go on into the
      // destination's window, but the source's hash width, which append_list cuts if needed.
      piece.reset(bp_blob_blocklet_list_create(hash_width(source), destination_lengths));
      if (test_header_flag(source, BP_BLOB_FLAG_SUPPORT_NON_LINEAR)) {
        bp_blob_blocklet_list_append_range(piece.get(), source->window, n - source->window_start, take);
      } else {
        // Stored entries without lengths: each one's length is the distance
        // to the next, which the destination counts and maps.
        e = copy_with_lengths(source, n, take, log, piece.get());
        if (e != nullptr) return e;
      }
    }
    {
      Hold hold(destination);
      if (refuse_deleted(destination)) return internal_error("BLOB is deleted.");
      error_stack* e = append_list(destination, piece.get(), log);
      if (e != nullptr) return e;
    }
    // Progress is taken from the list itself, as the size of the piece was known only inside the
    // source's block.
    const uint64_t done = bp_blob_blocklet_list_get_count(piece.get());
    first += done;
    count -= done;
  }
  return nullptr;
}

// Compares by position, so two BLOBs whose entries were stored in different orders can still be
// the same. The first difference ends the walk with same left false and no error.
error_stack* bp_blob_same_blocklets(bp_blob* a, bp_blob* b, bv_log* log, bool* same) {
  *same = false;
  bp_blob_header* a_header = nullptr;
  uint64_t a_width = 0;
  {
    Hold hold(a);
    if (refuse_deleted(a)) return internal_error("BLOB is deleted.");
    // A private copy lets the headers be compared under b's mutex alone, without holding a's as
    // well.
    a_header = bp_blob_header_copy(a->header);
    a_width = hash_width(a);
  }
  uint64_t count = 0;
  uint64_t b_width = 0;
  {
    Hold hold(b);
    const bool alike = !refuse_deleted(b) && bp_blob_header_same_blob(a_header, b->header);
    const uint64_t a_count = bp_blob_header_get_blocklet_count(a_header);
    bp_blob_header_destroy(a_header);
    if (!alike) return nullptr;
    count = blocklet_count(b);
    if (count != a_count) {
      BV_FAIL("BLOBs should have same blocklet count here.");
      return internal_error("BLOBs should have same blocklet count here.");
    }
    b_width = hash_width(b);
  }
  BlockletPtr ea(bp_blob_blocklet_create(a_width));
  BlockletPtr eb(bp_blob_blocklet_create(b_width));
  for (uint64_t p = 0; p < count; ++p) {
    {
      Hold hold(a);
      error_stack* e = read_position(a, p, log, ea.get());
      if (e != nullptr) return e;
    }
    {
      Hold hold(b);
      error_stack* e = read_position(b, p, log, eb.get());
      if (e != nullptr) return e;
    }
    if (!bp_blob_blocklet_same_location(ea.get(), eb.get())) return nullptr;
  }
  *same = true;
  return nullptr;
}

// ---- The order map ----

bool bp_blob_range_is_free(bp_blob* b, uint64_t offset, uint64_t length) {
  Hold hold(b);
  if (refuse_deleted(b)) return false;
  // An empty range is free even when its offset lies inside data.
  if (length == 0) return true;
  return !bp_blob_map_overlaps(b->map, offset, length);
}

bool bp_blob_find_hole(bp_blob* b, uint64_t offset, uint64_t* hole_offset, uint64_t* hole_length) {
  Hold hold(b);
  *hole_offset = 0;
  *hole_length = 0;
  if (refuse_deleted(b)) return false;
  return bp_blob_map_next_gap(b->map, offset, hole_offset, hole_length);
}

bool bp_blob_offset_has_data(bp_blob* b, uint64_t offset) {
  Hold hold(b);
  if (refuse_deleted(b)) return false;
  return bp_blob_map_contains(b->map, offset);
}

// ---- Offsets ----

error_stack* bp_blob_find_offset(bp_blob* b, uint64_t a, bv_log* log, uint64_t* position, uint32_t* delta) {
  // Finds the position whose blocklet holds offset a, with delta as the distance into it. An
  // offset equal to the end of the last blocklet gives the count as position and delta 0, which a
  // caller must not read as a blocklet.
  Hold hold(b);
  *position = 0;
  *delta = 0;
  if (refuse_deleted(b)) return internal_error("BLOB is deleted.");
  if (a > bp_blob_header_get_length(b->header)) {
    BV_FAIL("Offset not in BLOB.");
    return internal_error("Offset not in BLOB.");
  }
  bp_blob_offset_cursor& c = b->cursor;
  const uint64_t count = blocklet_count(b);
  // The walk only goes forward, so the cursor helps only when a is not below it.
  uint64_t start = a >= c.offset ? c.entry : 0;
  // Only a mark strictly below a: every position before it then ends at or
  // below its offset, so none of them can hold a (a zero-length blocklet at
  // a itself included).
  if (auto m = c.marks.lower_bound(a); m != c.marks.begin() && std::prev(m)->second > start) {
    start = std::prev(m)->second;
  }
  uint64_t end_of_last = 0;
  for (uint64_t i = start; i < count; ++i) {
    uint64_t n = 0, e_offset = 0;
    uint32_t length = 0;
    error_stack* e = translate(b, i, log, &n, nullptr);
    if (e == nullptr) e = entry_length(b, n, log, &length);
    if (e == nullptr) e = entry_offset(b, n, log, &e_offset);
    if (e != nullptr) return e;
    // Marks are laid as a walk passes, so the first seek into a new area may be long and later
    // ones short. An offset that already has a mark keeps its old position.
    if (i % kMarkEvery == 0) c.marks.emplace(e_offset, i);
    if (a < e_offset) {
      BV_FAIL("Requested offset is in a hole.");
      return internal_error("Requested offset is in a hole.");
    }
    // A blocklet of length 0 covers no bytes, so it matches only its own offset; the first test
    // alone could never find it.
    if ((length > 0 && a < e_offset + length) || (length == 0 && a == e_offset)) {
      c.entry = i;
      c.offset = e_offset;
      *position = i;
      *delta = static_cast<uint32_t>(a - e_offset);
      return nullptr;
    }
    end_of_last = e_offset + length;
  }
  const bool walked = start < count;
  // If the walk started at the count, nothing was read and end_of_last is still 0. The cursor then
  // holds the end found by an earlier call, so asking for the end twice succeeds both times.
  const uint64_t expected = walked ? end_of_last : (a >= c.offset ? c.offset : 0);
  if (a != expected) {
    BV_FAIL("Offset not in BLOB [2].");
    return internal_error("Offset not in BLOB [2].");
  }
  c.entry = count;
  c.offset = a;
  *position = count;
  return nullptr;
}

// Returns the n-th blocklet, counted from 1, that holds offset x. Several can share an offset, for
// instance one of length 0 and the one after it. When none is found the returned error is null and
// the blocklet is cleared, so the caller must look at the blocklet too.
error_stack* bp_blob_find_blocklet_at_offset(bp_blob* b, uint64_t x, uint64_t n, bv_log* log, bool* more,
                                             bp_blob_blocklet* blocklet) {
  if (blocklet == nullptr) {
    BV_FAIL("Blocklet is NULL.");
    return internal_error("Blocklet is NULL.");
  }
  Hold hold(b);
  *more = false;
  if (refuse_deleted(b)) return internal_error("BLOB is deleted.");
  if (x > bp_blob_header_get_length(b->header)) {
    BV_FAIL("Offset not in BLOB.");
    return internal_error("Offset not in BLOB.");
  }
  if (!test_header_flag(b, BP_BLOB_FLAG_SUPPORT_NON_LINEAR)) {
    BV_FAIL("Only non linear blobs are supported by this function.");
    return internal_error("Only non linear blobs are supported by this function.");
  }
  if (n == 0) {
    BV_FAIL("Blocklet at offset must be greater than 0.");
    return internal_error("Blocklet at offset must be greater than 0.");
  }
  if (!bp_blob_map_is_complete(b->map)) {
    error_stack* e = complete_map(b, log);
    if (e != nullptr) return e;
  }
  bp_blob_offset_cursor& c = b->cursor;
  // For one offset the requests must come as 1, 2, 3 and so on, because found counts on from the
  // last answer. After n = 1 at an offset, n = 2 is accepted and n = 3 refused; at a new offset
  // only n = 1 is. Starting over with 1 is always allowed.
  if (x == c.offset) {
    if (n != 1 && n != c.found + 1) {
      BV_FAIL("Out of order blocklet at offset request not supported [2].");
      return internal_error("Out of order blocklet at offset request not supported [2].");
    }
  } else if (n != 1) {
    BV_FAIL("Out of order blocklet at offset request not supported [1].");
    return internal_error("Out of order blocklet at offset request not supported [1].");
  }
  // The last run is kept so that nearby requests need no map search. Its end is exclusive: an x
  // equal to run_end belongs to another run.
  if (!(c.run_valid && c.run_start <= x && x < c.run_end)) {
    uint64_t run_start = 0, run_end = 0, first = 0, last = 0;
    if (!bp_blob_map_find(b->map, x, &c.map_index, &run_start, &run_end, &first, &last)) {
      c.run_valid = false;
      BV_FAIL("Offset not found. Offset %lu.", static_cast<unsigned long>(x));
      bp_blob_blocklet_clear(blocklet);
      return nullptr;
    }
    c.run_valid = true;
    c.run_start = run_start;
    c.run_end = run_end;
    c.run_first = first;
    c.run_last = last;
    c.entry = first;
    c.found = 0;
  } else if (n == 1) {
    // A run's entries follow one another, so the blocklets that hold x are
    // consecutive: a first request for a later x goes on from the cursor,
    // after stepping back over entries that still hold x.
    if (x < c.offset || c.entry > c.run_last) {
      c.entry = c.run_first;
    } else {
      while (c.entry > c.run_first) {
        uint64_t o = 0;
        uint32_t length = 0;
        error_stack* e = entry_offset(b, c.entry - 1, log, &o);
        if (e == nullptr) e = entry_length(b, c.entry - 1, log, &length);
        if (e != nullptr) {
          bp_blob_blocklet_clear(blocklet);
          return e;
        }
        // Stops at an entry that both starts and ends at or before x. With blocklets of 4096 bytes
        // from offset 0, finding 4100 leaves the cursor on entry 2; asking again steps back to
        // entry 1, which holds it, and stops there because entry 0 ends at 4096.
        if (o < x && x >= o + length) break;
        --c.entry;
      }
    }
    c.found = 0;
  }
  c.offset = x;
  for (uint64_t j = c.entry; j <= c.run_last; ++j) {
    uint32_t length = 0;
    error_stack* e = read_entry(b, j, log, blocklet);
    if (e == nullptr) e = entry_length(b, j, log, &length);
    if (e != nullptr) {
      bp_blob_blocklet_clear(blocklet);
      return e;
    }
    const uint64_t o = bp_blob_blocklet_get_offset(blocklet);
    // Offsets do not go down within a run, so no later entry can hold x.
    if (o > x) break;
    // Moved past the entry before it is tested, so a request for n + 1 goes on with the next entry
    // and does not count this one twice.
    c.entry = j + 1;
    if (o == x || x < o + length) {
      if (++c.found == n) {
        *more = length == 0 && c.run_last > c.run_first;
        return nullptr;
      }
    }
  }
  BV_FAIL("Offset not found. Offset %lu.", static_cast<unsigned long>(x));
  bp_blob_blocklet_clear(blocklet);
  return nullptr;
}

// ---- Scans ----

error_stack* bp_blob_get_meta_data_trailer(bp_blob* b, uint64_t last, bv_log* log, uint64_t* first,
                                           uint64_t* count) {
  Hold hold(b);
  *first = 0;
  *count = 0;
  if (refuse_deleted(b)) return internal_error("BLOB is deleted.");
  // This returns before last is checked, so an empty or unfiltered BLOB gives first 0 and count 0
  // for any last.
  if (!test_header_flag(b, BP_BLOB_FLAG_FILTERED) || blocklet_count(b) == 0) return nullptr;
  if (!check_position(b, last)) return internal_error("Blocklet number out of bounds.");
  BlockletPtr entry(bp_blob_blocklet_create(hash_width(b)));
  uint64_t low = 0, run = 0;
  // Walks back from last, passes over ordinary blocklets, counts the first group of metadata ones
  // it meets and stops at the ordinary one before it. With metadata at positions 5 to 7 and last
  // at 9, first is 5 and count is 3. The test before the decrement lets position 0 be visited
  // without the unsigned counter wrapping in the body.
  for (uint64_t p = last + 1; p-- > 0;) {
    error_stack* e = read_position(b, p, log, entry.get());
    if (e != nullptr) return e;
    const bool meta = bp_blob_blocklet_test_flag(entry.get(), BP_BLOB_BLOCKLET_META_DATA);
    if (meta) {
      low = p;
      ++run;
    } else if (run > 0) {
      break;
    }
  }
  *first = run > 0 ? low : 0;
  *count = run;
  return nullptr;
}

error_stack* bp_blob_scan_clusters(bp_blob* b, bv_log* log, uint32_t* lowest, uint32_t* highest, hash_table* table) {
  if (lowest == nullptr || highest == nullptr || table == nullptr) {
    BV_FAIL("Parameter is NULL.");
    return internal_error("Parameter is NULL.");
  }
  Hold hold(b);
  *lowest = 0;
  *highest = 0;
  if (refuse_deleted(b)) return internal_error("BLOB is deleted.");
  hash_table_clear(table);
  uint32_t low = 0, high = 0;
  error_stack* e = for_each_entry(b, log, [&](const bp_blob_blocklet* entry) {
    const uint32_t cluster = bp_blob_blocklet_get_cluster(entry);
    // Pattern entries have cluster 0. Skipping them also lets low use 0 to mean that no cluster
    // has been seen yet.
    if (cluster == 0) return;
    if (low == 0 || cluster < low) low = cluster;
    if (cluster > high) high = cluster;
    // Once the table is full, new clusters are left out, so its count is then a lower bound;
    // lowest and highest still cover every entry. The key is the address of a local, so the table
    // has to keep its own copy.
    if (hash_table_count(table) < kMaxUniqueClusters) hash_table_insert(table, &cluster, nullptr);
  });
  if (e != nullptr) {
    // A set from only part of the entries would look like a complete one, so it is emptied.
    hash_table_clear(table);
    return e;
  }
  *lowest = low;
  *highest = high;
  return nullptr;
}

error_stack* bp_blob_count_newly_added(bp_blob* b, bv_log* log, uint64_t* count) {
  Hold hold(b);
  *count = 0;
  if (refuse_deleted(b)) return internal_error("BLOB is deleted.");
  uint64_t n = 0;
  error_stack* e = for_each_entry(b, log, [&](const bp_blob_blocklet* entry) {
    if (bp_blob_blocklet_test_flag(entry, BP_BLOB_BLOCKLET_NEW)) ++n;
  });
  // The count is handed over only after a full pass; on an error the caller sees 0 and not a
  // partial number.
  if (e == nullptr) *count = n;
  return e;
}
