// Strand objects: the offset map of one strand and its reads and writes.
//
// The offset map lists {strand offset, heap address} for every data list
// read so far; its last mapping holds the link of the last list read (0:
// the map reaches the strand's end). It grows lazily as reads and writes
// walk the chain (seek).
//
// A serial number, once freed by a delete, is handed out again by the
// index, so another strand may now own this strand's (key, serial): every
// change to the index entry first checks that the entry still names this
// strand's first data list (entry_matches).
#include <cinttypes>
#include <cstring>
#include <new>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bplustree.h"
#include "lib_brisvane_c/bv_disk_heap.h"
#include "lib_brisvane_c/bv_strand_i.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"

// Keeps an open strand's place in the index and in the heap, and carries out its reads, writes,
// updates and deletes. Operations on an open strand check the handle, take the system lock and
// refuse a stale strand before they touch the disk; seek then turns strand offsets into heap
// addresses and extends the map on the way. New data reaches the heap before the index names it,
// and a delete takes the index entry out before the heap data. make_strand counts each handle as
// open until bv_strand_close, which bv_strand_delete calls itself once it reports the strand
// deleted.
struct bv_strand {
  uint32_t magic1;
  bv_strand_system* system;
  bv_bplustree* index;
  uint32_t generation;
  std::vector<bvs::Mapping> map;
  block_t* key;
  uint32_t serial;
  block_t* user_data;
  uint32_t magic2;
};

namespace {

constexpr uint32_t kMagic1 = 0x9aa852cau;
constexpr uint32_t kMagic2 = 0xf5f681cdu;
constexpr uint32_t kDeadMagic1 = 0x6557ad35u;
constexpr uint32_t kDeadMagic2 = 0x0a097e32u;

// The marks sit at both ends of the struct, and bv_strand_close overwrites them before the memory
// is released, so a closed handle no longer matches.
void check(const bv_strand* st) {
  BV_ASSERT(st != nullptr, "NULL strand pointer.");
  BV_ASSERT(st->magic1 == kMagic1, "Strand Mag1.");
  BV_ASSERT(st->magic2 == kMagic2, "Strand Mag2.");
  BV_ASSERT(st->system != nullptr, "NULL strand system pointer.");
}

// A strand remembers the generation it was made under; once the system's number differs, its
// addresses and index pointer no longer count. The operations ask this with the lock held.
bool stale(const bv_strand* st) { return st->generation != st->system->generation.load(); }

error_stack* stale_error(const char* site) {
  return errstack_create(BV_STRAND_STALE, "Strand is stale. %s", site);
}

error_stack* inconsistent() { return errstack_create(BV_STRAND_INCONSISTENT, "Inconsistent strand."); }

// Also compares the last mapping, whose address is the link not yet followed. Callers must
// therefore ask before they add a new link.
bool address_in_map(const bv_strand* st, uint64_t address) {
  for (const bvs::Mapping& m : st->map) {
    if (m.address == address) return true;
  }
  return false;
}

// Finds the mapping holding strand offset x (see the module comment);
// with want, *data receives that data list's bytes. Lock held.
error_stack* bv_strand_seek(bv_strand* st, bv_log* log, uint64_t x, bool want, block_t** data, size_t* found,
                            bv_quarantine_event* event) {
  if (data != nullptr) *data = nullptr;
  if (st->map.empty()) return errstack_create(BV_STRAND_EMPTY, "Attempt to read empty strand.");
  bv_strand_system* s = st->system;
  const bvs::Mapping last = st->map.back();
  // The map already answers this. An offset equal to the last one is a position without known
  // bytes: with {0, A}, {100, B}, offset 100 is found at once when only the position is wanted,
  // but its data needs B to be read below.
  if (x < last.offset || (x == last.offset && !want)) {
    BV_ASSERT(st->map[0].offset == 0, "First segment not at offset 0.");
    // Goes back to the last mapping that starts at or before x. With offsets 0, 100 and 400 and x
    // = 250, i stops at 2 and the result is 1.
    size_t i = st->map.size();
    while (i > 0 && st->map[i - 1].offset > x) --i;
    BV_ASSERT(i > 0, "Offset not found.");
    *found = i - 1;
    if (!want) return nullptr;
    const bvs::Mapping& m = st->map[*found];
    uint64_t link = 0;
    // The link is dropped, as the next mapping holds it already. Damage to the first list, which
    // the index names, is reported as needing repair, damage further on as a data error.
    return bvs::bv_strand_system_read_data_list(
        s, log, m.address, m.offset == 0 ? BV_STRAND_NEEDS_REPAIR : BV_STRAND_DATA_ERROR, data, &link, event);
  }
  // With one mapping, the next list to read is the first of the strand, so it gets the stricter
  // code; line by line down the chain the code then changes to the data error.
  int32_t code = st->map.size() == 1 ? BV_STRAND_NEEDS_REPAIR : BV_STRAND_DATA_ERROR;
  for (;;) {
    const bvs::Mapping tail = st->map.back();
    if (tail.address == 0) return errstack_create(code, "Attempt to read past end of strand.");
    block_t* bytes = nullptr;
    uint64_t link = 0;
    error_stack* e = bvs::bv_strand_system_read_data_list(s, log, tail.address, code, &bytes, &link, nullptr);
    if (e != nullptr) return e;
    // A chain that links back into itself is damage, never a loop.
    if (link != 0 && address_in_map(st, link)) {
      block_destroy(bytes);
      return errstack_create(BV_STRAND_DATA_ERROR, "Linked data list address %" PRIu64 " is already in use.", link);
    }
    uint64_t end = tail.offset + bytes->length;
    // The old tail gets its end and the link becomes the new tail: {100, B} with 300 bytes in B
    // and a link to C adds {400, C}. What was learned stays in the map even if the walk fails
    // later.
    st->map.push_back({end, link});
    if (x < end) {
      *found = st->map.size() - 2;
      // With want the block passes to the caller, who must destroy it; data must not be null then.
      if (want) {
        *data = bytes;
      } else {
        block_destroy(bytes);
      }
      return nullptr;
    }
    block_destroy(bytes);
    // The position right behind this list is the new tail, where the next list starts or an append
    // goes.
    if (x == end && !want) {
      *found = st->map.size() - 1;
      return nullptr;
    }
    if (link == 0) return errstack_create(BV_STRAND_DATA_ERROR, "Attempt to read past end of strand.");
    code = BV_STRAND_DATA_ERROR;
  }
}

// Makes sure the map knows the first data list's end (two mappings).
error_stack* ensure_two(bv_strand* st, bv_log* log) {
  if (st->map.size() >= 2) return nullptr;
  size_t found = 0;
  error_stack* e = bv_strand_seek(st, log, 1, false, nullptr, &found, nullptr);
  // The map is looked at before the error, because the seek may learn the end and still fail. A
  // single list of 0 bytes adds {0, 0}, and offset 1 then lies past the end, yet both mappings are
  // there.
  if (st->map.size() >= 2) {
    errstack_discard(e);
    return nullptr;
  }
  // With a first address of 0 there was no list to read, so the seek's error gives way to the one
  // for an empty strand.
  if (e != nullptr && st->map[0].address != 0) return e;
  errstack_discard(e);
  return errstack_create(BV_STRAND_EMPTY, "Existing data is not long enough.");
}

// The value of the index entry (key, serial); *found false when it is gone.
error_stack* entry_value(bv_strand* st, bv_log* log, uint64_t* value, bool* found) {
  *found = false;
  *value = 0;
  // Several entries may share a key, so the iterator visits those with this key until the serial
  // fits.
  bv_bplus_iterator* it = nullptr;
  error_stack* e =
      bv_bplustree_iterator_create(st->index, BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_FORWARD, st->key, log, &it);
  while (e == nullptr && !bv_bplustree_iterator_at_end(it)) {
    if (bv_bplustree_iterator_get_serial(it) == st->serial) {
      *found = true;
      *value = bv_bplustree_iterator_get_value(it);
      break;
    }
    e = bv_bplustree_iterator_next(it, log);
  }
  if (it != nullptr) bv_bplustree_iterator_destroy(it);
  return e;
}

// NULL when the entry (key, serial) names this strand's first data list,
// else 391 (or the index's error).
error_stack* entry_matches(bv_strand* st, bv_log* log) {
  uint64_t value = 0;
  bool found = false;
  error_stack* e = entry_value(st, log, &value, &found);
  if (e != nullptr) return e;
  if (!found || value != st->map[0].address) return inconsistent();
  return nullptr;
}

void set_block(block_t* target, const block_t* source) {
  // The strand's own key or user data may come back as the new value.
  if (target == source) return;
  // The block object stays and only its bytes are replaced, so a pointer from bv_strand_get_key or
  // bv_strand_get_user_data still points to the block but sees new content. An empty source leaves
  // it without bytes.
  block_free(target);
  if (source->length != 0) {
    block_allocate(target, source->length);
    block_copy_bytes(target->address, source->address, source->length);
  }
}

// Common body of both create calls; flush decides whether the heap is flushed before the index
// entry is made.
error_stack* create(bv_strand_system* s, const block_t* key, const block_t* user_data, const block_t* blocks,
                    size_t count, bv_log* log, bv_strand** out, bool flush) {
  BV_ASSERT(out != nullptr, "Handle pp_strand is NULL.");
  *out = nullptr;
  bvs::check_system(s);
  BV_ASSERT(blocks != nullptr && count >= 1, "Attempt to create a strand without data.");
  bvs::Locked hold(s, kMutexLockExclusive);
  error_stack* e = bvs::bv_strand_system_check_open(s, true, "Internal reference #1150DC53.");
  if (e == nullptr) e = bvs::check_writable(s, "Internal reference #1150DC53.");
  if (e != nullptr) return e;
  std::vector<uint64_t> addresses(count, 0);
  // All lists are stored before the index is touched, so a failure here leaves no entry that names
  // missing data.
  e = bv_strand_map_error_code(bv_disk_heap_store_array(s->heap, log, blocks, count, addresses.data(), count),
                               BV_STRAND_WRITE_FAILED);
  if (e == nullptr && flush) {
    e = bv_strand_map_error_code(bv_disk_heap_flush(s->heap, log, false), BV_STRAND_WRITE_FAILED);
  }
  if (e != nullptr) return e;
  uint32_t serial = 0;
  e = bv_bplustree_insert(s->index, key, user_data, addresses[0], log, &serial);
  if (e != nullptr) return e;
  bv_strand* st = bvs::make_strand(s, s->index, s->generation.load(), addresses[0], key, serial, user_data);
  uint64_t offset = 0;
  // The lengths are known, so the map is complete without a read. Lists of 100, 700 and 20 bytes
  // give offsets 0, 100 and 800, and then the end mapping {820, 0}.
  for (size_t i = 1; i < count; ++i) {
    offset += blocks[i - 1].length;
    st->map.push_back({offset, addresses[i]});
  }
  st->map.push_back({offset + blocks[count - 1].length, 0});
  *out = st;
  return nullptr;
}

}  // namespace

// Key and user data are copied, so the caller keeps its own blocks; missing user data becomes an
// empty block. The map starts with the first address alone, and its length is learned on the first
// seek.
bv_strand* bvs::make_strand(bv_strand_system* s, bv_bplustree* index, uint32_t generation, uint64_t address,
                            const block_t* key, uint32_t serial, const block_t* user_data) {
  int32_t count = s->open_strands.fetch_add(1) + 1;
  BV_ASSERT(count >= 1, "Open strand count was negative.");
  auto* st = new bv_strand;
  st->magic1 = kMagic1;
  st->system = s;
  st->index = index;
  st->generation = generation;
  st->map.push_back({0, address});
  st->key = block_create_copy(key->address, key->length);
  st->serial = serial;
  st->user_data = user_data != nullptr ? block_create_copy(user_data->address, user_data->length) : block_create(0);
  st->magic2 = kMagic2;
  return st;
}

error_stack* bv_strand_create(bv_strand_system* s, const block_t* key, const block_t* user_data,
                              const block_t* blocks, size_t count, bv_log* log, bv_strand** out) {
  return create(s, key, user_data, blocks, count, log, out, false);
}

error_stack* bv_strand_create_and_flush(bv_strand_system* s, const block_t* key, const block_t* user_data,
                                        const block_t* blocks, size_t count, bv_log* log, bv_strand** out) {
  return create(s, key, user_data, blocks, count, log, out, true);
}

// Asks only the index, so damage in the data lists shows up at the first read or seek. *out stays
// null on every error, an absent key included.
error_stack* bv_strand_open(bv_strand_system* s, const block_t* key, bv_log* log, bv_strand** out) {
  BV_ASSERT(out != nullptr, "Passed NULL handle.");
  *out = nullptr;
  bvs::check_system(s);
  bvs::Locked hold(s, kMutexLockExclusive);
  error_stack* e = bvs::bv_strand_system_check_open(s, true, "Internal reference #A6AC8B30.");
  if (e != nullptr) return e;
  // Buffer for the lookup, sized by the index. The strand takes a copy, so it is destroyed whether
  // the key was found or not.
  block_t* user_data = block_create(bv_bplustree_get_user_data_length(s->index));
  uint32_t generation = s->generation.load();
  uint32_t serial = 0;
  uint64_t value = 0;
  bool found = false;
  e = bv_bplustree_lookup(s->index, key, log, &serial, &value, user_data, &found);
  if (e == nullptr && found) *out = bvs::make_strand(s, s->index, generation, value, key, serial, user_data);
  block_destroy(user_data);
  if (e == nullptr && !found) e = errstack_create(BV_STRAND_KEY_ABSENT, "Strand system does not contain key.");
  return e;
}

// Does not ask whether the strand is stale: a stale one still counts as open and has to be closed
// too.
void bv_strand_close(bv_strand* st) {
  check(st);
  int32_t left = st->system->open_strands.fetch_sub(1) - 1;
  BV_ASSERT(left >= 0, "Open strand count became negative.");
  st->magic1 = kDeadMagic1;
  st->magic2 = kDeadMagic2;
  block_destroy(st->key);
  block_destroy(st->user_data);
  delete st;
}

bool bv_strand_is_stale(const bv_strand* st) {
  check(st);
  return stale(st);
}

// The block belongs to the strand and ends with it; callers must not destroy it.
const block_t* bv_strand_get_key(const bv_strand* st) {
  check(st);
  return st->key;
}

// The operations here take serial 0 to mean that the strand has no index entry.
uint32_t bv_strand_get_serial(const bv_strand* st) {
  check(st);
  return st->serial;
}

const block_t* bv_strand_get_user_data(const bv_strand* st) {
  check(st);
  return st->user_data;
}

// Returns 0 for a strand without a first data list, and -1 only when the map is empty.
int64_t bv_strand_get_first_location(const bv_strand* st) {
  check(st);
  for (const bvs::Mapping& m : st->map) {
    if (m.offset == 0) return static_cast<int64_t>(m.address);
  }
  return -1;
}

// Counts only the lists read so far. A strand just opened gives 0 bytes and not complete; after
// its first list of 100 bytes with a further link it gives 100, still not complete.
void bv_strand_get_size(const bv_strand* st, uint64_t* bytes, bool* complete) {
  check(st);
  BV_ASSERT(bytes != nullptr, "Pointer p_num_bytes is NULL.");
  BV_ASSERT(complete != nullptr, "Pointer p_is_all is NULL.");
  *bytes = st->map.empty() ? 0 : st->map.back().offset;
  *complete = !st->map.empty() && st->map.back().address == 0;
}

// Takes an offset anywhere in a list and returns the whole list, moving *offset to its start. With
// lists of 100 and 300 bytes, offset 250 returns the second list and sets *offset to 100. Without
// data it only finds the position, and the strand's end is accepted too.
error_stack* bv_strand_read(bv_strand* st, bv_log* log, uint64_t* offset, block_t** data,
                            bv_quarantine_event* event) {
  check(st);
  BV_ASSERT(offset != nullptr, "Pointer p_offset is NULL.");
  // A block from an earlier call is destroyed first, so *data must be null or owned by the caller.
  // It is gone even when the read then fails.
  if (data != nullptr && *data != nullptr) {
    block_destroy(*data);
    *data = nullptr;
  }
  bvs::Locked hold(st->system, kMutexLockShared);
  if (stale(st)) return stale_error("Internal reference #75F0A57B.");
  size_t found = 0;
  error_stack* e = bv_strand_seek(st, log, *offset, data != nullptr, data, &found, event);
  if (e == nullptr) *offset = st->map[found].offset;
  return e;
}

error_stack* bv_strand_read_all(bv_strand* st, bv_log* log, std::vector<block_t*>* blocks,
                                bv_quarantine_event* event) {
  check(st);
  BV_ASSERT(blocks != nullptr, "NULL data array object.");
  BV_ASSERT(blocks->empty(), "None empty data array.");
  bvs::Locked hold(st->system, kMutexLockShared);
  uint64_t address = st->map.empty() ? 0 : st->map[0].address;
  if (stale(st)) return stale_error("Internal reference #7792D723.");
  // The map is built anew from the chain, keeping just the first address. An empty map becomes {0,
  // 0}, the loop does not run, and the call succeeds without blocks.
  st->map.resize(1);
  st->map[0] = {0, address};
  uint64_t offset = 0;
  error_stack* e = nullptr;
  while (address != 0) {
    block_t* bytes = nullptr;
    uint64_t link = 0;
    e = bvs::bv_strand_system_read_data_list(st->system, log, address, BV_STRAND_DATA_ERROR, &bytes, &link, event);
    if (e != nullptr) break;
    // The map already holds the address being read, so a list that links to itself is caught as
    // well.
    if (link != 0 && address_in_map(st, link)) {
      block_destroy(bytes);
      e = errstack_create(BV_STRAND_DATA_ERROR, "Linked data list address %" PRIu64 " is already in use.", link);
      break;
    }
    offset += bytes->length;
    st->map.push_back({offset, link});
    blocks->push_back(bytes);
    address = link;
  }
  // The caller gets all lists or none. The map keeps the mappings read before the error.
  if (e != nullptr) {
    for (block_t* b : *blocks) block_destroy(b);
    blocks->clear();
  }
  return e;
}

// Overwrites one whole list in place or appends a list at the strand's end; the offset must be a
// list's start or that end.
error_stack* bv_strand_write(bv_strand* st, bv_log* log, uint64_t offset, const block_t* data) {
  check(st);
  BV_ASSERT(!st->map.empty(), "No strand mapping data.");
  bv_strand_system* s = st->system;
  bvs::Locked hold(s, kMutexLockExclusive);
  if (stale(st)) return stale_error("Internal reference #568622BB.");
  size_t i = 0;
  error_stack* e = bvs::check_writable(s, "Internal reference #568622BB.");
  if (e == nullptr) e = bv_strand_seek(st, log, offset, false, nullptr, &i, nullptr);
  if (e != nullptr) return e;
  // The seek returns the list around the offset, so a different start means a position inside it:
  // with lists at 0 and 100, offset 250 finds 100 and is refused.
  if (st->map[i].offset != offset) {
    return errstack_create(BV_STRAND_INCONSISTENT, "Attempt to write strand data unaligned.");
  }
  // The list at this offset has not been read, so its length is unknown; seeking one byte further
  // reads it and adds its end. If it is 1 byte long, that lands on the next mapping, and the
  // second seek goes back to the offset.
  if (i + 1 == st->map.size() && st->map[i].address != 0) {
    e = bv_strand_seek(st, log, offset + 1, false, nullptr, &i, nullptr);
    if (e == nullptr && st->map[i].offset != offset) e = bv_strand_seek(st, log, offset, false, nullptr, &i, nullptr);
    if (e != nullptr) return e;
    if (st->map[i].offset != offset) {
      return errstack_create(BV_STRAND_INCONSISTENT, "Attempt to write strand data oddly unaligned.");
    }
  }
  if (st->map[i].address != 0) {
    // The next mapping is sure to exist here: {100, B}, {400, C} gives B 300 bytes. Another length
    // would not fit the offsets of the lists behind it.
    uint64_t length = st->map[i + 1].offset - st->map[i].offset;
    if (data->length != length) {
      return errstack_create(BV_STRAND_INCONSISTENT, "Attempt to write strand data with different alignment.");
    }
    return bv_strand_map_error_code(
        bv_disk_heap_overwrite(s->heap, log, st->map[i].address, data->address, data->length, true),
        BV_STRAND_DATA_ERROR);
  }
  // Appending. A strand whose first address is 0 has no data list the
  // index knows; a list stored now would belong to no entry.
  if (i == 0) return inconsistent();
  BV_ASSERT(data->length != 0, "Attempt to store NULL data in heap.");
  // Goes in as the address of the last list and comes back as that of the new one. Appending 50
  // bytes to {0, A}, {100, 0} gives {0, A}, {100, B}, {150, 0}.
  uint64_t address = st->map[i - 1].address;
  e = bv_strand_map_error_code(bv_disk_heap_append(s->heap, log, &address, data->address, data->length),
                               BV_STRAND_DATA_ERROR);
  if (e != nullptr) return e;
  st->map[i].address = address;
  st->map.push_back({offset + data->length, 0});
  return nullptr;
}

// Changes the user data in the index, the first data list in the heap, or both; a null pointer
// leaves that part alone. The user data goes first and stays changed if the data list then fails.
error_stack* bv_strand_update(bv_strand* st, const block_t* user_data, const block_t* first_data, bool defer,
                              bv_log* log) {
  check(st);
  bv_strand_system* s = st->system;
  if (user_data != nullptr) {
    BV_ASSERT(user_data->length == st->user_data->length, "User data length mismatch.");
  }
  bvs::Locked hold(s, kMutexLockExclusive);
  if (stale(st)) return stale_error("Internal reference #53CECB02.");
  // Without an entry of its own the strand's (key, serial) names nothing it
  // may change.
  if (st->serial == 0 && user_data != nullptr) return inconsistent();
  error_stack* e = nullptr;
  // A strand with serial 0 has no entry to compare, but its first data list may still be
  // overwritten.
  if (st->serial != 0) e = entry_matches(st, log);
  if (e != nullptr) return e;
  if (user_data != nullptr) {
    e = bv_bplustree_update_user_data(st->index, st->key, st->serial, user_data, defer, log);
    if (e != nullptr) return e;
    set_block(st->user_data, user_data);
  }
  if (first_data == nullptr) return nullptr;
  e = bvs::check_writable(s, "Internal reference #53CECB02.");
  if (e == nullptr) e = ensure_two(st, log);
  if (e != nullptr) return e;
  // The second mapping's offset is the first list's length, and an overwrite in place must keep
  // it.
  if (first_data->length != st->map[1].offset) {
    return errstack_create(BV_STRAND_INCONSISTENT, "Attempt to update user data with incorrect size.");
  }
  return bv_strand_map_error_code(
      bv_disk_heap_overwrite(s->heap, log, st->map[0].address, first_data->address, first_data->length, true),
      BV_STRAND_DATA_ERROR);
}

// Stores a new first list in front of the old rest of the chain and swaps the index entry over to
// it. Key, user data and, with any_length, the size may change; the later lists stay where they
// are.
error_stack* bv_strand_replace_first(bv_strand* st, const block_t* key, const block_t* user_data,
                                     const block_t* first_data, bv_log* log, bool any_length) {
  check(st);
  bv_strand_system* s = st->system;
  bvs::Locked hold(s, kMutexLockExclusive);
  if (stale(st)) return stale_error("Internal reference #75078468.");
  error_stack* e = bvs::check_writable(s, "Internal reference #75078468.");
  if (e == nullptr && st->serial != 0) e = entry_matches(st, log);
  if (e == nullptr) e = ensure_two(st, log);
  if (e != nullptr) return e;
  uint64_t old_first = st->map[0].address;
  uint64_t second = st->map[1].address;
  int64_t d = static_cast<int64_t>(first_data->length) - static_cast<int64_t>(st->map[1].offset);
  if (!any_length && d != 0) {
    return errstack_create(BV_STRAND_FIRST_SIZE, "Old first data is a different size.");
  }

  // The new list is on disk before the index names it.
  uint64_t fresh = 0;
  // The new list links to the old second one, so the rest of the chain is taken over without a
  // copy.
  e = bvs::bv_strand_system_store_data(s, log, first_data, second, &fresh);
  if (e != nullptr) return bv_strand_map_error_code(e, BV_STRAND_WRITE_FAILED);
  e = bv_strand_map_error_code(bv_disk_heap_flush(s->heap, log, false), BV_STRAND_WRITE_FAILED);

  // New entry in and old entry out in one index commit.
  uint32_t serial = 0;
  if (e == nullptr) {
    // Deferred flushing keeps the insert and the delete from being committed one by one. The
    // caller's mode is put back at the end, also after an error.
    uint32_t mode = bv_bplustree_get_flush_mode(st->index);
    bv_bplustree_set_flush_mode(st->index, BV_BPLUSTREE_FLUSH_DEFERRED);
    e = bv_bplustree_insert(st->index, key, user_data, fresh, log, &serial);
    if (e == nullptr && st->serial != 0) {
      uint64_t value = 0;
      e = bv_bplustree_delete(st->index, st->key, st->serial, log, &value);
    }
    bv_bplustree_set_flush_mode(st->index, BV_BPLUSTREE_FLUSH_EAGER);
    if (e == nullptr) e = bv_bplustree_flush(st->index, log, nullptr);
    bv_bplustree_set_flush_mode(st->index, mode);
  }
  if (e != nullptr) {
    // The index is at its last commit, without the new entry.
    errstack_discard(bv_disk_heap_delete(s->heap, log, fresh));
    return e;
  }
  // The handle changes only after the index commit, so after an earlier error it still describes
  // the old strand.
  st->map[0].address = fresh;
  // Moves every later mapping by the change in length: from 100 to 130 bytes, offsets 100 and 400
  // become 130 and 430. A negative d works too, as the unsigned sum wraps round to the smaller
  // offset.
  for (size_t i = 1; i < st->map.size(); ++i) st->map[i].offset = static_cast<uint64_t>(st->map[i].offset + d);
  st->serial = serial;
  set_block(st->key, key);
  if (user_data != nullptr) set_block(st->user_data, user_data);
  if (old_first == 0) return nullptr;
  // Freed last, when the index no longer names it. An error here is returned although the
  // replacement already holds.
  e = bv_disk_heap_delete(s->heap, log, old_first);
  if (e != nullptr) errstack_add(e, "The replaced first data list could not be freed.");
  return bv_strand_map_error_code(e, BV_STRAND_WRITE_FAILED);
}

// Takes out the index entry, then frees the chain. *deleted tells whether the handle was closed,
// and it can be true together with an error, so callers must look at the flag, not the error,
// before they use or close the strand.
error_stack* bv_strand_delete(bv_strand* st, bv_log* log, bool* deleted) {
  check(st);
  BV_ASSERT(deleted != nullptr, "NULL deleted flag.");
  *deleted = false;
  bv_strand_system* s = st->system;
  error_stack* e = nullptr;
  {
    bvs::Locked hold(s, kMutexLockExclusive);
    if (stale(st)) return stale_error("Internal reference #75078469.");
    BV_ASSERT(!st->map.empty(), "Strand does not contain any offset mappings.");
    e = bvs::check_writable(s, "Internal reference #75078469.");
    if (e != nullptr) return e;
    uint64_t first = st->map[0].address;
    if (st->serial != 0) {
      uint64_t value = 0;
      bool found = false;
      e = entry_value(st, log, &value, &found);
      if (e != nullptr) return e;
      // The entry is gone or names another strand's list, so nothing on disk is touched; the
      // handle is closed and the call reports the strand as inconsistent.
      if (!found || value != first) {
        *deleted = true;
        e = inconsistent();
      } else {
        e = bv_bplustree_delete(st->index, st->key, st->serial, log, &value);
        if (e != nullptr) return e;
      }
    }
    if (e == nullptr && first != 0) {
      e = bv_disk_heap_delete_chain(s->heap, log, first, deleted);
      if (e != nullptr) {
        errstack_add(e, "Error deleting disk heap data.");
        // The index entry is already out while parts of the chain may remain in the heap, hence
        // the code that asks for a repair.
        errstack_set_code(e, BV_STRAND_NEEDS_REPAIR);
      }
    } else if (e == nullptr) {
      *deleted = true;
    }
  }
  // The close frees st, so it comes after the last use of the strand and after the lock's scope
  // has ended.
  if (*deleted) bv_strand_close(st);
  return e;
}

// Passes the strand's key and serial to the index, which does the work on the node. *user_data
// must be null on entry, so that no block of the caller is overwritten.
error_stack* bv_strand_quarantine_index_node(bv_quarantine_event* event, bv_strand* st, block_t** user_data,
                                             bv_log* log) {
  check(st);
  BV_ASSERT(user_data != nullptr, "NULL output pointer supplied");
  BV_ASSERT(*user_data == nullptr, "Allocated block object supplied.");
  bvs::Locked hold(st->system, kMutexLockExclusive);
  if (stale(st)) return stale_error("Internal reference ##0C569ADA.");
  return bv_bplustree_quarantine_node(event, st->index, st->key, st->serial, log, user_data);
}
