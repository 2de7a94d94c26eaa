// The BLOB object's fields and the internal steps that bp_blob.cpp (the
// object and its persistence) and bp_blob_address.cpp (positions, offsets,
// copies) share. Every function here is called with the BLOB mutex held.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "revireraz/lib/blob/bp_blob.h"

struct bp_blob_map;

// State of the offset lookups (bp_blob_find_offset and
// bp_blob_find_blocklet_at_offset).
struct bp_blob_offset_cursor {
  uint64_t entry = 0;        // position (find_offset) or entry number (at_offset)
  uint64_t found = 0;        // blocklets found at the cursor's offset
  uint64_t offset = 0;       // byte offset of the cursor
  bool run_valid = false;    // the cached map run below is usable
  uint64_t run_start = 0;    // cached run: [run_start, run_end)
  uint64_t run_end = 0;
  uint64_t run_first = 0;    // its first and last entry numbers
  uint64_t run_last = 0;
  uint64_t map_index = 0;    // the map's search index
  // Byte offset -> position of entries met by earlier find_offset walks,
  // one every few positions: a seek behind the cursor starts from the
  // nearest one below it rather than from position 0, which would load
  // every window of blocklet entries on the way (a random read of a large
  // BLOB read and checked most of its list). Dropped with the cursor and
  // whenever positions may move (an append, a rebuilt order map).
  std::map<uint64_t, uint64_t> marks;
};

struct bp_blob {
  uint32_t magic1 = BP_BLOB_MAGIC1;
  // Everything below is guarded by mutex.
  bool header_modified = false;
  bool blocklets_modified = false;
  bool unsaved = false;
  bool deleted = false;
  bool written = false;
  const bp_settings_t* settings = nullptr;
  bp_statistics_t* statistics = nullptr;
  bp_blob_header* header = nullptr;
  bp_blob_offset_cursor cursor;
  uint64_t window_start = 0;
  uint64_t window_capacity = 0;
  bp_blob_blocklet_list* window = nullptr;
  bp_blob_space* space = nullptr;
  bp_blob_bplus_tree* sub_tree = nullptr;
  bp_blob_store* store = nullptr;
  uint64_t tag_width = 0;
  std::vector<uint8_t> tag_copy;
  bp_blob_record* record = nullptr;
  uint32_t seen_generation = 0;
  bp_blob_lock_type held = BP_BLOB_UNLOCKED;
  bp_blob_map* map = nullptr;
  bv_mutex mutex;
  uint32_t magic2 = BP_BLOB_MAGIC2;
};

namespace bp_blob_internal {

// Checks the magic words and holds the BLOB mutex for a scope.
class Hold {
 public:
  explicit Hold(bp_blob* b) : b_(b) {
    bp_blob_check(b);
    bv_mutex_lock(&b->mutex);
  }
  ~Hold() { bv_mutex_unlock(&b_->mutex); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  bp_blob* b_;
};

// Stops the process ("BLOB is deleted.") for a deleted BLOB; true when the
// caller must give up (an assertion handler that returns).
bool refuse_deleted(const bp_blob* b);
uint64_t hash_width(const bp_blob* b);
bool test_header_flag(const bp_blob* b, uint32_t flag);
uint64_t blocklet_count(const bp_blob* b);

// Makes entry n (below the blocklet count) part of the window, flushing
// appended entries first.
[[nodiscard]] error_stack* load_window(bp_blob* b, uint64_t n, bv_log* log);
// Writes the window's appended entries (record creation for an unwritten
// BLOB); bumps the tag's generation on a written BLOB.
[[nodiscard]] error_stack* flush_window_and_bump(bp_blob* b, bv_log* log);
// Before appending: read entries leave the window so that it holds only
// appended ones; a full window is flushed.
[[nodiscard]] error_stack* prepare_append(bp_blob* b, bv_log* log);
// Counts entry number n, already in the window, into the header and the
// map, and raises the three marks.
void count_appended(bp_blob* b, uint64_t n, uint64_t offset, uint8_t flags, uint32_t size, uint32_t length);
// Appends every entry of list (hashes cut to the BLOB's width), flushing
// full windows on the way.
[[nodiscard]] error_stack* append_list(bp_blob* b, const bp_blob_blocklet_list* list, bv_log* log);

// Entry n's offset (n equal to the count: the BLOB length) and length.
[[nodiscard]] error_stack* entry_offset(bp_blob* b, uint64_t n, bv_log* log, uint64_t* offset);
[[nodiscard]] error_stack* entry_length(bp_blob* b, uint64_t n, bv_log* log, uint32_t* length);
// Position p to entry number (identity unless "Non-linear"); *run_left
// (optional) receives how many entry numbers from there on still belong to
// the same order-map run (all remaining for a linear BLOB).
[[nodiscard]] error_stack* translate(bp_blob* b, uint64_t p, bv_log* log, uint64_t* entry, uint64_t* run_left);
// Rebuilds the order map from the stored entries and completes it.
[[nodiscard]] error_stack* complete_map(bp_blob* b, bv_log* log);

}  // namespace bp_blob_internal
