/*
 * Keeps a data file of equal-sized blocks whose changes go through a journal file. A batch is
 * built in one memory cache laid out as the journal: header image, preamble, changed free lists,
 * user blocks. The caller allocates and frees blocks first, then prepares the batch, fills in the
 * user header and blocks, and commits. Commit makes the journal durable before it copies the same
 * blocks into the data file. Free blocks sit in a primary list in the header and in a chain of
 * overflow lists, loaded as needed. Opening can rebuild a corrupt header from the journal.
 */
#include "lib_brisvane_c/bv_disk_stash.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_array_file.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_free_list.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/syswrap.h"

namespace {

// The dead values are the bitwise complements of the live ones. Destroying a stash writes them
// over the live pair, so bv_disk_stash_check stops on an object already torn down.
constexpr uint32_t kMagic1 = 0xD703662Du;
constexpr uint32_t kMagic2 = 0xE023C190u;
constexpr uint32_t kDeadMagic1 = 0x28FC99D2u;
constexpr uint32_t kDeadMagic2 = 0x1FDC3E6Fu;
constexpr uint32_t kOverflowMagic1 = 0x4FC4ED9Cu;
constexpr uint32_t kOverflowMagic2 = 0x9AD2E9A4u;

// The codes callers see. Errors of the lower layers are translated into these by recode or set
// directly.
constexpr int32_t kCorrupt = 601;
constexpr int32_t kWriteFailed = 602;
constexpr int32_t kReadFailed = 603;
constexpr int32_t kNoSpace = 604;
constexpr int32_t kNoResources = 605;

// Written by create; an opened stash writes back the number found in its header.
constexpr uint32_t kFormat = 2;
// The primary header is 92 bytes of fields followed by their 16-byte digest. It can be read and
// checked before the block size is known.
constexpr uint32_t kPrimary = BV_DISK_STASH_PRIMARY_HEADER_SIZE;
constexpr uint32_t kDigest = 16;

// Preamble offsets.
constexpr uint64_t kSequence = 0;
// Block count before the batch. It is recorded in the preamble, but the journal reader takes only
// the count after the batch.
constexpr uint64_t kCommitted = 8;
constexpr uint64_t kAfter = 16;
constexpr uint64_t kLength = 24;
// This digest covers everything from the start of the journal up to itself: the header image and
// the first 60 preamble bytes.
constexpr uint64_t kHeadDigest = 60;
// This digest covers the journal from kTail to its stated end: counts, indices, lists and user
// blocks.
constexpr uint64_t kTailDigest = 76;
constexpr uint64_t kTail = 92;
// The sequence number is repeated at the start of the tail. A head and a tail left by different
// batches each have a valid digest, but their numbers differ.
constexpr uint64_t kSequenceAgain = 92;
constexpr uint64_t kOverflowCount = 100;
constexpr uint64_t kUserCount = 104;
// One 8-byte index per slot follows, overflow lists first and then user blocks, in the order of
// the slots themselves.
constexpr uint64_t kIndices = 108;

// One link of the free list chain: a free list stored in a block of its own. The record owns its
// list.
struct bv_disk_stash_overflow {
  uint32_t magic1;
  uint64_t index;
  bool modified;       // must go into the next journal
  bv_free_list* list;  // NULL until read from its block
  uint32_t magic2;
};

}  // namespace

// An open stash. It owns both files, the cache, the primary list and the overflow records. The
// header blocks, data blocks and overflow blocks share one index space, starting with the header
// at 0.
struct bv_disk_stash {
  uint32_t magic1;
  uint8_t* cache;  // journal image, 512-byte aligned; NULL until first used
  uint64_t cache_length;
  uint32_t format;
  uint64_t peak;
  std::vector<uint64_t> targets;  // user slots of the pending batch
  bv_free_list* primary;
  // Number of free blocks a load tries to have in memory, counted over the primary and the loaded
  // overflow lists.
  uint64_t free_reserve;
  // The front record is the block the primary list names as its overflow, and each list names the
  // next. Records made from a journal have no list yet and are dropped before the chain is used.
  std::vector<bv_disk_stash_overflow*> records;  // chain order; modified ones lead
  uint64_t committed;              // durable block count
  uint64_t block_count;            // with uncommitted growth
  // Block count stated by the journal last written or accepted; recovery brings the stash up to at
  // least this size.
  uint64_t journalled;
  bv_array_file* journal;
  uint64_t sequence;
  bv_array_file* data;
  uint32_t growth;
  uint32_t header_blocks;
  uint32_t user_size;
  uint32_t magic2;
};

namespace {

// ---- Small helpers ----

error_stack* corrupt(const char* text) { return errstack_create(kCorrupt, "%s", text); }

// A lower layer's failure keeps its lines and takes the stash's code.
error_stack* recode(error_stack* error, int32_t code) {
  // Out of space and out of memory keep their own meaning whatever code the caller passes, so a
  // full disk during a read still gives kNoSpace.
  if (error == nullptr) return nullptr;
  int32_t was = errstack_code(error);
  errstack_set_code(error, was == kErrNoSpace ? kNoSpace : was == kErrNoMemory ? kNoResources : code);
  return error;
}

// The name "x" gives "x.dat" and "x_journal.dat"; whatever works by name derives both paths here.
std::string data_path(const char* name) { return std::string(name) + ".dat"; }
std::string journal_path(const char* name) { return std::string(name) + "_journal.dat"; }

uint64_t header_bytes(const bv_disk_stash* s) { return uint64_t{s->header_blocks} * bv_array_file_block_size(s->data); }

// Blocks needed for 108 fixed bytes plus 8 per slot, rounded up. With B = 512, 50 slots take 508
// bytes and one block, 51 slots take 516 bytes and two.
uint64_t preamble_blocks(uint32_t B, uint64_t slots) { return (8 * slots + 107) / B + 1; }

void seal(uint8_t* bytes, uint64_t length, uint8_t* digest) { sf_md5_buffer(bytes, length, digest); }

// Bytes 12 to 15 stay zero from the memset, and decode_primary insists on that. The unused bytes
// up to 92 are zeroed too, because the digest covers them.
void encode_primary(uint8_t* p, uint32_t format, uint32_t B, uint32_t H, uint32_t U, uint64_t count) {
  std::memset(p, 0, kPrimary);
  en_put_le(p, 4, format);
  en_put_le(p + 4, 4, B);
  en_put_le(p + 8, 4, H);
  en_put_le(p + 16, 4, U);
  en_put_le(p + 20, 8, count);
  seal(p, 92, p + 92);
}

struct Primary {
  uint32_t format, B, H, U;
  uint64_t count;
};

// The digest is checked first, so the fields are taken only from an intact header. Whether the
// sizes make sense is left to the caller.
error_stack* decode_primary(const uint8_t* p, Primary* out) {
  if (!sf_md5_buffer_matches(p, 92, p + 92)) return corrupt("Disk stash primary header corrupt.");
  if (static_cast<uint32_t>(en_get_le(p + 12, 4)) != 0) return corrupt("Disk stash primary header contains invalid magic number.");
  *out = {static_cast<uint32_t>(en_get_le(p, 4)), static_cast<uint32_t>(en_get_le(p + 4, 4)), static_cast<uint32_t>(en_get_le(p + 8, 4)), static_cast<uint32_t>(en_get_le(p + 16, 4)), en_get_le(p + 20, 8)};
  return nullptr;
}

// The free list region of a header image: after the user header, up to the
// extended digest.
block_t free_list_region(uint8_t* image, uint64_t header_size, uint32_t U) {
  // With a 512-byte header and U = 100 the region starts at byte 208 and is 288 bytes long, ending
  // where the digest begins.
  return block_t{image + kPrimary + U, header_size - kPrimary - U - kDigest};
}

// The primary list of a header image: its capacity must be the one the
// header's size gives (at least 4), or freeing into a full list could not
// spill it.
error_stack* decode_primary_list(uint8_t* image, uint64_t header_size, uint32_t U, uint64_t lowest, uint64_t highest,
                                 bv_free_list** out) {
  block_t region = free_list_region(image, header_size, U);
  // Indices outside lowest to highest must not enter the list: they would name header blocks or
  // blocks past the end.
  error_stack* error = bv_free_list_deserialise(out, &region, lowest, highest);
  if (error != nullptr) {
    errstack_set_code(error, kCorrupt);
    return error;
  }
  // The 148 bytes are the primary header, the digest and the list's own header. A 512-byte header
  // without user bytes must give (512 - 148) / 8 = 45 entries.
  if (bv_free_list_capacity(*out) != (header_size - U - 148) / 8) {
    bv_free_list_destroy(*out);
    *out = nullptr;
    return corrupt("Disk stash free list corrupt, wrong capacity.");
  }
  return nullptr;
}

// Stops the program on a null record or one whose markers are damaged, as they are after
// destroy_overflow.
void check_overflow(const bv_disk_stash_overflow* o) {
  if (o == nullptr) BV_FAIL("NULL overflow.");
  if (o->magic1 != kOverflowMagic1) BV_FAIL("Mag1.");
  if (o->magic2 != kOverflowMagic2) BV_FAIL("Mag2.");
}

// Takes ownership of the list, which may be null when only the index is known. Index 0 is refused
// because a zero link marks the end of the chain.
bv_disk_stash_overflow* new_overflow(uint64_t index, bool modified, bv_free_list* list) {
  if (index == 0) BV_FAIL("Attempt to create overflow at index 0.");
  auto* o = static_cast<bv_disk_stash_overflow*>(mem_alloc(sizeof(bv_disk_stash_overflow)));
  *o = bv_disk_stash_overflow{kOverflowMagic1, index, modified, list, kOverflowMagic2};
  return o;
}

void destroy_overflow(bv_disk_stash_overflow* o) {
  check_overflow(o);
  if (o->list != nullptr) bv_free_list_destroy(o->list);
  o->magic1 = 0;
  o->magic2 = 0;
  mem_free(o);
}

// Frees only the copies in memory; the links in the primary and in the stored lists still describe
// the chain. Changes in a modified list that has not been committed are lost.
void drop_records(bv_disk_stash* s) {
  for (bv_disk_stash_overflow* o : s->records) destroy_overflow(o);
  s->records.clear();
}

// Counts the lists the next journal must carry. The front run is enough: allocation and freeing
// change just the front list, and new lists are inserted in front, so modified records are never
// behind unmodified ones.
uint32_t leading_modified(const bv_disk_stash* s) {
  uint32_t k = 0;
  while (k < s->records.size() && s->records[k]->modified) ++k;
  return k;
}

// May move the cache, so addresses handed out earlier for the user header or for journal blocks
// are no longer valid afterwards.
void set_cache_length(bv_disk_stash* s, uint64_t length) {
  if (s->cache == nullptr) {
    // Asks for at least one byte, so that a cache of length 0 is still a real allocation.
    s->cache = static_cast<uint8_t*>(mem_aligned_alloc(length == 0 ? 1 : length, 512));
  } else if (length != s->cache_length) {
    void* p = s->cache;
    mem_aligned_realloc(&p, length == 0 ? 1 : length);
    s->cache = static_cast<uint8_t*>(p);
  }
  s->cache_length = length;
  if (length > s->peak) s->peak = length;
}

// Grows the data file's reservation (in memory where the file system cannot
// allocate) to cover blocks.
error_stack* reserve_data(bv_disk_stash* s, bv_io_stat* stat, uint64_t blocks) {
  // The reservation only grows here; a request it already covers does nothing.
  if (blocks <= bv_array_file_reserved_blocks(s->data, nullptr)) return nullptr;
  return recode(bv_array_file_set_reserved_blocks(s->data, stat, blocks), kWriteFailed);
}

// Writes whole blocks of the data file, growing its reservation first.
error_stack* data_write(bv_disk_stash* s, bv_io_stat* stat, uint64_t index, uint64_t count, const void* bytes) {
  error_stack* error = reserve_data(s, stat, index + count);
  if (error == nullptr) error = recode(bv_array_file_write_blocks(s->data, stat, index, count, bytes), kWriteFailed);
  return error;
}

error_stack* sync_file(bv_array_file* file) { return recode(bv_array_file_sync(file), kWriteFailed); }

// Slot j of the journal in the cache.
uint8_t* slot(bv_disk_stash* s, uint64_t slots, uint64_t j) {
  // Slots follow the header and the preamble. With B = 512, one header block and 3 slots, the
  // preamble takes one block and slot 0 starts at byte 1024.
  uint32_t B = bv_array_file_block_size(s->data);
  return s->cache + uint64_t{B} * (s->header_blocks + preamble_blocks(B, slots) + j);
}

// Copies the journal's blocks into the data file: overflow lists, user
// blocks, sync, header, sync. The header goes last so that a torn copy
// leaves the old header (or a damaged one the journal repairs).
error_stack* bv_disk_stash_write_journal_blocks(bv_disk_stash* s, bv_io_stat* stat,
                                                const std::vector<uint64_t>& overflows,
                                                const std::vector<uint64_t>& targets) {
  // Both callers have the whole journal in the cache. The first k slots hold overflow lists and
  // the rest user blocks, so the vectors must be in the journal's order.
  uint64_t k = overflows.size();
  uint64_t n = k + targets.size();
  error_stack* error = nullptr;
  for (uint64_t j = 0; j < k && error == nullptr; ++j) error = data_write(s, stat, overflows[j], 1, slot(s, n, j));
  for (uint64_t i = 0; i < targets.size() && error == nullptr; ++i) {
    error = data_write(s, stat, targets[i], 1, slot(s, n, k + i));
  }
  // Without this sync the new header could reach the disk before the blocks it refers to.
  if (error == nullptr) error = sync_file(s->data);
  // The cache begins with the header image, so its first header_blocks blocks are written as they
  // stand.
  if (error == nullptr) error = data_write(s, stat, 0, s->header_blocks, s->cache);
  if (error == nullptr) error = sync_file(s->data);
  return error;
}

// Every index the lists in memory hold, and the blocks holding them.
std::unordered_set<uint64_t> indices_in_memory(const bv_disk_stash* s) {
  // Used to spot duplicates while the chain is read. A block that holds a list counts as held,
  // just like the entries in it.
  std::unordered_set<uint64_t> held;
  for (uint32_t i = 0; i < bv_free_list_active_count(s->primary); ++i) held.insert(bv_free_list_entry(s->primary, i));
  for (const bv_disk_stash_overflow* o : s->records) {
    if (o->list == nullptr) continue;  // read later, checked then
    held.insert(o->index);
    for (uint32_t i = 0; i < bv_free_list_active_count(o->list); ++i) held.insert(bv_free_list_entry(o->list, i));
  }
  return held;
}

// Reads the overflow list in block index; a list that names a block already
// known (a loop in the chain, or a block free twice) is corrupt.
error_stack* read_overflow(bv_disk_stash* s, bv_io_stat* stat, uint64_t index, const bv_free_list* predecessor,
                           std::unordered_set<uint64_t>& held, bv_free_list** out) {
  *out = nullptr;
  uint32_t B = bv_array_file_block_size(s->data);
  // Blocks from committed onwards exist only in memory so far, so a stored list cannot lie there.
  if (index >= s->committed || index < s->header_blocks) {
    return corrupt("Disk stash free list corrupt, read reference out of range.");
  }
  error_stack* error = reserve_data(s, stat, index + 1);
  if (error != nullptr) return error;
  auto* block = static_cast<uint8_t*>(mem_aligned_alloc(B, 512));
  bool short_read = false;
  error = recode(bv_array_file_read_blocks(s->data, stat, index, 1, &short_read, block), kReadFailed);
  // An overflow block carries the digest of its other bytes in its last 16.
  if (error == nullptr && !sf_md5_buffer_matches(block, B - kDigest, block + B - kDigest)) {
    error = corrupt("Disk stash free list overflow corrupt.");
  }
  bv_free_list* list = nullptr;
  if (error == nullptr) {
    block_t image = {block, B - kDigest};
    error = bv_free_list_deserialise(&list, &image, s->header_blocks, s->block_count - 1);
    if (error != nullptr) errstack_set_code(error, kCorrupt);
  }
  mem_aligned_free(block);
  if (error != nullptr) return error;
  // Three cases count as a duplicate: the block was met before, an entry was met before, or the
  // list names its own block.
  bool twice = held.count(index) != 0;
  for (uint32_t i = 0; i < bv_free_list_active_count(list) && !twice; ++i) {
    twice = held.count(bv_free_list_entry(list, i)) != 0 || bv_free_list_entry(list, i) == index;
  }
  if (twice) {
    bv_free_list_destroy(list);
    return corrupt("Disk stash free list corrupt, a block is listed twice.");
  }
  // The counts its predecessor keeps of it decide every balance.
  if (bv_free_list_get_overflow_capacity(predecessor) != bv_free_list_capacity(list) ||
      bv_free_list_get_overflow_active_count(predecessor) != bv_free_list_active_count(list)) {
    bv_free_list_destroy(list);
    return corrupt("Disk stash free list corrupt, overflow counts disagree.");
  }
  // Entered only after all checks, so a refused list leaves the set as it was.
  held.insert(index);
  for (uint32_t i = 0; i < bv_free_list_active_count(list); ++i) held.insert(bv_free_list_entry(list, i));
  *out = list;
  return nullptr;
}

// Brings overflow lists into memory along the chain until the reserve is
// met; the first one always.
error_stack* bv_disk_stash_load_free_reserve(bv_disk_stash* s, bv_io_stat* stat) {
  // The primary list and the counters must move together; every path that changes block_count also
  // has to raise the list's highest index before it gets here.
  if (bv_free_list_get_max_index(s->primary) != s->block_count - 1) BV_FAIL("Free list out of sync with file size.");
  if (bv_free_list_get_base(s->primary) != s->header_blocks) BV_FAIL("Free list out of sync with header size.");
  // A front record without a list comes from a journal that was read but not applied. Its indices
  // need not match the chain of the current header.
  if (!s->records.empty() && s->records.front()->list == nullptr) drop_records(s);
  uint64_t total = bv_free_list_active_count(s->primary);
  uint64_t next = bv_free_list_get_overflow_index(s->primary);
  bool built = false;
  std::unordered_set<uint64_t> held;
  // With a reserve of 100, a primary of 40 and overflows of 50 and 30, the second is still read
  // because 90 is too few; at 120 the loop stops.
  for (size_t position = 0; next != 0 && (position == 0 || total < s->free_reserve); ++position) {
    bv_disk_stash_overflow* record = position < s->records.size() ? s->records[position] : nullptr;
    // Records in memory must follow the links exactly, since commit writes them out in this order.
    if (record != nullptr && record->index != next) BV_FAIL("Overflow list inconsistent.");
    if (record == nullptr || record->list == nullptr) {
      // The set walks all lists in memory, so it is built only when a list really has to be read;
      // read_overflow then keeps it up to date.
      if (!built) held = indices_in_memory(s);
      built = true;
      bv_free_list* list = nullptr;
      // The loop goes front to back, so the list before this one is in memory by now.
      const bv_free_list* predecessor = position == 0 ? s->primary : s->records[position - 1]->list;
      error_stack* error = read_overflow(s, stat, next, predecessor, held, &list);
      // Lists read before the failure stay loaded and valid; a later call carries on from them.
      if (error != nullptr) return error;
      if (record == nullptr) {
        record = new_overflow(next, false, list);
        s->records.push_back(record);
      } else {
        record->list = list;
      }
    }
    total += bv_free_list_active_count(record->list);
    next = bv_free_list_get_overflow_index(record->list);
  }
  return nullptr;
}

// ---- Headers ----

struct OpenFiles {
  bv_array_file* data = nullptr;
  bv_array_file* journal = nullptr;
};

// Reads the header image from source (the data file, or the journal when
// repairing) and builds the stash.
error_stack* bv_disk_stash_open_files(OpenFiles* files, bool from_journal, uint32_t free_reserve, uint32_t growth,
                                      const char* display_name, bv_io_stat* stat, bv_log* log, bv_disk_stash** out,
                                      block_t** user_header) {
  *out = nullptr;
  bv_array_file* source = from_journal ? files->journal : files->data;
  bv_array_file* other = from_journal ? files->data : files->journal;
  // The real block size stands in the header itself, so the first read uses blocks of exactly one
  // primary header.
  bv_array_file_set_block_size(source, kPrimary);
  if (bv_array_file_length(source) < kPrimary) return corrupt("Disk stash corrupt, too small.");
  auto* head = static_cast<uint8_t*>(mem_aligned_alloc(kPrimary, 512));
  bool short_read = false;
  error_stack* error = recode(bv_array_file_read_blocks(source, stat, 0, 1, &short_read, head), kReadFailed);
  Primary p = {};
  if (error == nullptr) error = decode_primary(head, &p);
  mem_aligned_free(head);
  if (error != nullptr) return error;
  // Both factors have 32 bits, so the product is formed in 64 bits and cannot overflow.
  uint64_t size = uint64_t{p.B} * p.H;
  // At the smallest size, U + 180, the list has (180 - 148) / 8 = 4 entries.
  if (size < uint64_t{p.U} + 180) return corrupt("Disk stash header size mismatch.");
  // A 72-byte block has 56 bytes left before its digest, as much as the smallest header gives the
  // primary list (180 - 124).
  if (p.B < 72) return corrupt("Disk stash header corrupt, blocks too small.");
  bv_array_file_set_block_size(source, p.B);
  // The count includes the header blocks, so it cannot be below H.
  if (p.count < p.H) return corrupt("max_blocks < min_blocks error");
  // A file of the stated size must be addressable.
  if (p.count > INT64_MAX / p.B) return corrupt("Disk stash header corrupt, block count too large.");
  if (bv_array_file_length_blocks(source, nullptr) < p.H) return corrupt("Disk stash corrupt, too small.");

  bool trimmed = false;
  error = bv_array_file_trim_partial_block(source, stat, &trimmed, nullptr);
  if (error == nullptr && !from_journal) {
    // Blocks past the stated count belong to no committed state and are cut off. This is done for
    // the data file alone, as the journal's length has nothing to do with p.count.
    if (bv_array_file_length_blocks(source, nullptr) > p.count) {
      error = bv_array_file_truncate_blocks(source, stat, p.count);
      trimmed = true;
    }
    // A data file shorter than its header states gets its reservation raised to the stated count.
    if (error == nullptr && bv_array_file_reserved_blocks(source, nullptr) < p.count) {
      error = bv_array_file_adjust_reserved_blocks(
          source, stat, static_cast<int64_t>(p.count - bv_array_file_reserved_blocks(source, nullptr)), true);
    }
  }
  if (error != nullptr) return recode(error, kWriteFailed);
  if (trimmed) BV_LOG(log, LOG_WARNING, "Ignoring excess trailing bytes in %s.", display_name);

  auto* image = static_cast<uint8_t*>(mem_aligned_alloc(size, 512));
  error = recode(bv_array_file_read_blocks(source, stat, 0, p.H, &short_read, image), kReadFailed);
  // The second digest covers the user header and the free list. The primary header before them has
  // its own.
  if (error == nullptr && !sf_md5_buffer_matches(image + kPrimary, size - kPrimary - kDigest, image + size - kDigest)) {
    error = corrupt("Disk stash extended header corrupt.");
  }
  bv_free_list* primary = nullptr;
  if (error == nullptr) error = decode_primary_list(image, size, p.U, p.H, p.count - 1, &primary);
  // The caller receives its own copy, since the image is freed next. A stash without user bytes
  // yields an empty block, not null.
  if (error == nullptr) *user_header = p.U == 0 ? block_create(0) : block_create_copy(image + kPrimary, p.U);
  mem_aligned_free(image);
  if (error != nullptr) return error;

  // The other file was opened with the provisional block size too. From here on both must use B;
  // commit checks it for the journal.
  bv_array_file_set_block_size(other, p.B);
  uint32_t capacity = bv_free_list_capacity(primary);
  // The struct holds vectors, so it must be constructed in the raw memory; bv_disk_stash_destroy
  // runs the destructor by hand to match.
  auto* s = new (mem_alloc(sizeof(bv_disk_stash))) bv_disk_stash;
  s->magic1 = kMagic1;
  s->cache = nullptr;
  s->cache_length = 0;
  s->format = p.format;
  s->peak = 0;
  s->primary = primary;
  s->free_reserve = free_reserve;
  s->committed = p.count;
  s->block_count = p.count;
  s->journalled = 0;
  s->journal = files->journal;
  s->sequence = 0;
  s->data = files->data;
  // Growth is limited to the primary list's capacity because bv_disk_stash_allocate_block pushes a
  // whole increment into the empty primary. With capacity 45, both 0 and 200 become 45.
  s->growth = growth == 0 || growth > capacity ? capacity : growth;
  s->header_blocks = p.H;
  s->user_size = p.U;
  s->magic2 = kMagic2;
  // The stash owns both files now. Clearing the pointers keeps the caller from closing them a
  // second time.
  files->data = nullptr;
  files->journal = nullptr;
  *out = s;
  return nullptr;
}

// ---- Journal reading and recovery ----

struct JournalRead {
  uint64_t length = 0;
  uint64_t sequence = 0;
  uint64_t after = 0;
  std::vector<uint64_t> overflows;
  std::vector<uint64_t> targets;
};

// Loads the journal file into the cache and checks it; changes neither file.
error_stack* bv_disk_stash_read_journal(bv_disk_stash* s, bv_io_stat* stat, block_t** user_header) {
  if (s->journal == nullptr) BV_FAIL("Can't read NULL journal.");
  uint32_t B = bv_array_file_block_size(s->data);
  uint32_t H = s->header_blocks;
  uint64_t P = uint64_t{H} * B;
  uint64_t minimum = bv_disk_stash_journal_length(B, H, 0);
  uint64_t L = bv_array_file_length(s->journal);
  // Checked before the cache is sized, so that an oversized file does not cause a huge allocation.
  if (L > BV_DISK_STASH_JOURNAL_LIMIT) return corrupt("Disk stash journal too big.");
  if (L == 0) return corrupt("Disk stash journal empty.");
  if (L < minimum) return corrupt("Disk stash journal too small.");
  // The whole file is loaded, even when the journal in it is shorter; the stated length is known
  // only afterwards.
  set_cache_length(s, L);
  bool short_read = false;
  error_stack* error = recode(bv_array_file_read_bytes(s->journal, stat, 0, 0, &short_read, s->cache, L), kReadFailed);
  if (error != nullptr) return error;
  const uint8_t* c = s->cache;
  Primary p = {};
  if ((error = decode_primary(c, &p)) != nullptr) return error;
  // The journal must have the layout of the open stash, because the offsets below are computed
  // from the stash's B and H.
  if (p.B != B) return corrupt("Journal block size mismatch.");
  if (p.H != H) return corrupt("Journal header block count mismatch.");
  if (p.U != s->user_size) return corrupt("Journal user header size mismatch.");
  if (!sf_md5_buffer_matches(c + kPrimary, P - kPrimary - kDigest, c + P - kDigest)) {
    return corrupt("Disk stash journal extended header corrupt.");
  }
  // Results are collected here and handed to the stash after the last check, so a refused journal
  // replaces the cache but leaves records, targets and sequence alone.
  JournalRead j;
  j.sequence = en_get_le(c + P + kSequence, 8);
  j.after = en_get_le(c + P + kAfter, 8);
  j.length = static_cast<uint32_t>(en_get_le(c + P + kLength, 4));
  // The three values just read are not used until this digest has confirmed them.
  if (!sf_md5_buffer_matches(c, P + kHeadDigest, c + P + kHeadDigest)) return corrupt("Disk stash journal corrupt.");
  // A longer file is acceptable, as a short journal may overwrite a longer one; a shorter file
  // means the write did not finish.
  if (L < j.length) return corrupt("Disk stash journal incomplete.");
  // A stated length below the smallest journal cannot be a journal of ours.
  if (j.length < minimum) return corrupt("Journal too small.");
  if (!sf_md5_buffer_matches(c + P + kTail, j.length - P - kTail, c + P + kTailDigest)) {
    return corrupt("Disk stash journal corrupt.");
  }
  if (en_get_le(c + P + kSequenceAgain, 8) != j.sequence) return corrupt("Disk stash journal incomplete, ID mismatch.");
  uint64_t k = static_cast<uint32_t>(en_get_le(c + P + kOverflowCount, 4));
  uint64_t m = static_cast<uint32_t>(en_get_le(c + P + kUserCount, 4));
  // The counts must reproduce the stated length. With B = 512, H = 1 and 3 slots that is 1 + 1 + 3
  // blocks, 2560 bytes. This also bounds the index loops below.
  if (bv_disk_stash_journal_length(B, H, k + m) != j.length) return corrupt("Journal length mismatch.");
  // The upper bound keeps the size in bytes within a signed 64-bit file offset.
  if (j.after < H || j.after > INT64_MAX / B) return corrupt("Disk stash journal corrupt.");
  // The indices lie inside the preamble, which the stated length covers.
  for (uint64_t i = 0; i < k; ++i) {
    uint64_t index = en_get_le(c + P + kIndices + 8 * i, 8);
    // Targets must lie behind the header and inside the stash as it is after the batch; growth by
    // the same batch is therefore allowed.
    if (index > j.after - 1 || index < H) return corrupt("Disk stash journal has overflow blocks out of range.");
    j.overflows.push_back(index);
  }
  for (uint64_t i = 0; i < m; ++i) {
    uint64_t index = en_get_le(c + P + kIndices + 8 * (k + i), 8);
    if (index > j.after - 1 || index < H) return corrupt("Disk stash journal has user blocks out of range.");
    j.targets.push_back(index);
  }
  // Accepted: take over its lists and targets.
  s->journalled = j.after;
  drop_records(s);
  // Only the indices are kept; the lists themselves are read from the data file once recovery has
  // put them there.
  for (uint64_t index : j.overflows) s->records.push_back(new_overflow(index, false, nullptr));
  s->targets = j.targets;
  // Continues from the journal's number, so that the next commit writes a higher one.
  if (j.sequence > s->sequence) s->sequence = j.sequence;
  if (L > j.length) set_cache_length(s, j.length);  // the tail of an earlier, longer journal
  // With no user bytes the caller's pointer is left as it was.
  if (user_header != nullptr && s->user_size > 0) *user_header = block_create_copy(s->cache + kPrimary, s->user_size);
  return nullptr;
}

// Applies the journal in the cache (just read) to the data file.
error_stack* bv_disk_stash_recover_from_journal(bv_disk_stash* s, bv_io_stat* stat) {
  uint64_t P = header_bytes(s);
  // Must follow a successful bv_disk_stash_read_journal, which sets journalled, records and
  // targets and leaves the image in the cache.
  uint64_t T = s->journalled;
  if (!sf_md5_buffer_matches(s->cache + kPrimary, P - kPrimary - kDigest, s->cache + P - kDigest)) {
    return corrupt("Disk stash extended header corrupt.");
  }
  bv_free_list* primary = nullptr;
  // The new list is decoded before anything is changed, so a bad one leaves the old primary in
  // place.
  error_stack* error = decode_primary_list(s->cache, P, s->user_size, s->header_blocks, T - 1, &primary);
  if (error != nullptr) return error;
  // The stash may grow to the journal's size but does not shrink. If the space cannot be had, the
  // decoded list is freed and the stash keeps its old one.
  if (s->block_count < T || bv_array_file_reserved_blocks(s->data, nullptr) < T) {
    error = reserve_data(s, stat, T);
    if (error != nullptr) {
      bv_free_list_destroy(primary);
      errstack_add(error, "Unable to increase stash size to accommodate journal.");
      return error;
    }
    if (s->block_count < T) s->block_count = T;
  }
  bv_free_list_destroy(s->primary);
  s->primary = primary;
  // The list was decoded for T blocks. If the stash is larger, say 120 blocks against T = 100, its
  // highest index goes from 99 to 119, as the load below demands.
  error = bv_free_list_set_max_index(s->primary, s->block_count - 1);
  if (error != nullptr) {
    errstack_set_code(error, kCorrupt);
    return error;
  }
  // The indices are copied out while the records still hold them in the journal's order.
  std::vector<uint64_t> overflows;
  for (const bv_disk_stash_overflow* o : s->records) overflows.push_back(o->index);
  error = bv_disk_stash_write_journal_blocks(s, stat, overflows, s->targets);
  if (error != nullptr) return error;
  // The data file now holds the journal's blocks durably.
  if (s->committed < s->block_count) s->committed = s->block_count;
  // These records have no lists. The load rebuilds the chain from the primary list and the blocks
  // just written.
  drop_records(s);
  return bv_disk_stash_load_free_reserve(s, stat);
}

error_stack* open_array_file(const std::string& path, bv_io_stat* stat, bv_array_file** out) {
  // The block size is provisional; bv_disk_stash_open_files sets the real one for both files.
  error_stack* error = bv_array_file_create(path.c_str(), kPrimary, false, true, stat, out);
  if (error != nullptr && *out != nullptr) BV_FAIL("Function bv_array_file_create did not return consistently.");
  return recode(error, kReadFailed);
}

void close_array_file(bv_array_file* file, bv_io_stat* stat, bv_log* log) {
  // Accepts null for a file that was never opened. Errors on closing are dropped, as its callers
  // have no way to return them.
  if (file != nullptr) errstack_discard(bv_array_file_destroy(file, stat, log));
}

}  // namespace

// Computed in 128 bits and capped at UINT64_MAX, so a huge slot count cannot wrap round to a
// small, plausible length. With B = 4096, H = 1 and 2 slots it is 2 + 2 blocks, 16384 bytes.
uint64_t bv_disk_stash_journal_length(uint32_t block_size, uint32_t header_blocks, uint64_t slots) {
  unsigned __int128 B = block_size;
  unsigned __int128 n = slots;
  unsigned __int128 length = B * ((8 * n + 107) / B + header_blocks + 1) + n * B;
  return length > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(length);
}

// Run first by the calls that take an open stash. A violation is a programming error and stops the
// program instead of returning an error.
void bv_disk_stash_check(const bv_disk_stash* s) {
  if (s == nullptr) BV_FAIL("Stash is NULL.");
  if (s->magic1 != kMagic1) BV_FAIL("Header magic invalid.");
  if (s->magic2 != kMagic2) BV_FAIL("Trailer magic invalid.");
  if (s->journal == nullptr) BV_FAIL("NULL journal.");
  if (s->data == nullptr) BV_FAIL("NULL store.");
}

// ---- Files by name ----

error_stack* bv_disk_stash_create(const char* data_affinity, const char* journal_affinity, const char* name,
                                  const block_t* user_header, uint32_t B, uint32_t F, uint32_t initial_free,
                                  bv_io_stat* stat, uint64_t* stash_size, bv_log* log) {
  uint32_t U = user_header != nullptr ? static_cast<uint32_t>(user_header->length) : 0;
  // Smallest number of blocks that holds U user bytes, F entries and 148 fixed bytes. B = 512, U =
  // 100, F = 50 needs 648 bytes, so H = 2.
  uint64_t H = (uint64_t{U} + 8ull * F + 147) / B + 1;
  uint64_t size = H * B;
  if (size < uint64_t{U} + 180) BV_FAIL("Header too short.");
  if (B < 72) BV_FAIL("Block size too small.");
  if (stash_size == nullptr) BV_FAIL("NULL stash size pointer.");
  if (F < 4) BV_FAIL("Free list size too small.");
  *stash_size = 0;
  uint64_t region = size - U - 124;
  // Rounding up to whole blocks leaves more room than asked for: the example's 1024 bytes hold
  // (1024 - 100 - 148) / 8 = 97 entries instead of 50.
  uint32_t capacity = static_cast<uint32_t>((region - BV_FREE_LIST_HEADER_SIZE) / 8);
  // All initial free blocks must fit into the primary list, as a new stash has no overflow.
  uint32_t n = initial_free < capacity ? initial_free : capacity;
  uint64_t count = H + n;

  std::string data = data_path(name);
  error_stack* error =
      recode(bv_array_file_create_file(stat, data.c_str(), B, count, data_affinity, log), kReadFailed);
  bv_array_file* file = nullptr;
  if (error == nullptr) error = recode(bv_array_file_create(data.c_str(), B, false, true, stat, &file), kReadFailed);
  if (error != nullptr) return error;

  bv_free_list* list = bv_free_list_create_for_size(static_cast<uint32_t>(region), H, count - 1);
  // Marks blocks H to H + n - 1 free, which is everything behind the header.
  bv_free_list_push_range(list, H, n);
  auto* image = static_cast<uint8_t*>(mem_aligned_alloc(size, 512));
  std::memset(image, 0, size);
  encode_primary(image, kFormat, B, static_cast<uint32_t>(H), U, count);
  if (U != 0) std::memcpy(image + kPrimary, user_header->address, U);
  block_t free_area = free_list_region(image, size, U);
  bv_free_list_serialise(list, &free_area);
  // The serialised list must fill its region exactly, or the digest would not land in the last 16
  // bytes where the reader looks for it.
  if (kPrimary + U + free_area.length + kDigest != size) BV_FAIL("Complete header wrong length.");
  seal(image + kPrimary, size - kPrimary - kDigest, image + size - kDigest);
  bv_free_list_destroy(list);

  error = recode(bv_array_file_set_reserved_blocks(file, stat, H), kWriteFailed);
  if (error == nullptr) error = recode(bv_array_file_write_blocks(file, stat, 0, H, image), kWriteFailed);
  mem_aligned_free(image);
  // The file is closed even when writing failed, and an error from closing is joined to the first
  // one.
  error = errstack_chain(error, recode(bv_array_file_destroy(file, stat, log), kWriteFailed));
  if (error == nullptr) {
    std::string journal = journal_path(name);
    // The journal starts empty; bv_disk_stash_open reports a journal of length 0 as not existing.
    error = recode(bv_array_file_create_file(stat, journal.c_str(), B, 0, journal_affinity, log), kReadFailed);
  }
  // The size reported is H * B, the bytes of the header, and does not include the free blocks.
  if (error == nullptr) *stash_size = size;
  return error;
}

// Opens from the data file and turns to the journal only if that header is corrupt and repair is
// set. With an intact header the journal is not applied: its user header goes to the caller, who
// can compare the two and call bv_disk_stash_apply_journal. On failure all outputs but
// journal_existed are reset.
error_stack* bv_disk_stash_open(const char* journal_affinity, const char* name, bool repair, uint32_t free_reserve,
                                uint32_t growth_increment, const char* display_name, bv_io_stat* stat, bv_log* log,
                                bv_disk_stash** stash, block_t** user_header, bool* journal_existed,
                                bool* journal_used, block_t** journal_header) {
  if (stash == nullptr) BV_FAIL("Passed NULL stash handle.");
  if (user_header == nullptr) BV_FAIL("Passed NULL user header handle.");
  if (journal_header == nullptr) BV_FAIL("Passed NULL journal header handle.");
  if (journal_used == nullptr) BV_FAIL("Passed NULL used journal pointer.");
  if (journal_existed == nullptr) BV_FAIL("Passed NULL journal existed pointer.");
  if (log == nullptr) BV_FAIL("Passed NULL log object.");
  *stash = nullptr;
  *user_header = nullptr;
  *journal_header = nullptr;
  *journal_used = false;
  *journal_existed = false;
  std::string data = data_path(name);
  std::string journal = journal_path(name);

  OpenFiles files;
  bv_disk_stash* s = nullptr;
  error_stack* error = open_array_file(data, stat, &files.data);
  if (error == nullptr) {
    uint64_t size = 0;
    bool exists = false;
    error = recode(file_exists(journal.c_str(), &exists), kReadFailed);
    if (error == nullptr && exists) {
      error = recode(file_get_size_by_name(journal.c_str(), journal.size(), true, &size), kReadFailed);
    }
    *journal_existed = error == nullptr && exists && size != 0;
    // A missing journal file is created empty, so the open below finds both files.
    if (error == nullptr && !exists) {
      error = recode(bv_array_file_create_file(stat, journal.c_str(), kPrimary, 0, journal_affinity, log), kWriteFailed);
    }
  }
  if (error == nullptr) error = open_array_file(journal, stat, &files.journal);
  if (error == nullptr) {
    error = bv_disk_stash_open_files(&files, false, free_reserve, growth_increment, display_name, stat, log, &s,
                                     user_header);
    if (error == nullptr && *journal_existed) {
      // A journal that cannot be read does not fail the opening, because the data file's own
      // header is good; the reason is only logged.
      error_stack* journal_error = bv_disk_stash_read_journal(s, stat, journal_header);
      if (journal_error != nullptr) {
        BV_LOG(log, LOG_DEBUG, "%s journal error: %s", display_name, errstack_to_text(journal_error, kErrstackSingleLine));
        errstack_destroy(journal_error);
      }
    } else if (error != nullptr && errstack_code(error) == kCorrupt && repair) {
      error_stack* second = bv_disk_stash_open_files(&files, true, free_reserve, growth_increment, display_name, stat,
                                                     log, &s, user_header);
      // When the journal has no usable header either, the first error is the one returned, as it
      // describes the data file.
      if (second != nullptr) {
        errstack_destroy(second);
      } else {
        // Logged before the error is destroyed, since its text is needed here.
        BV_LOG(log, LOG_DEBUG, "%s using journal, error was: %s", display_name,
               errstack_to_text(error, kErrstackSingleLine));
        BV_LOG(log, LOG_WARNING, "%s header corrupt. Attempting to apply journal.", display_name);
        errstack_destroy(error);
        // No user header is requested: bv_disk_stash_open_files has already taken it from this
        // same journal.
        error = bv_disk_stash_read_journal(s, stat, nullptr);
        if (error == nullptr) error = bv_disk_stash_recover_from_journal(s, stat);
        if (error != nullptr) {
          BV_LOG(log, LOG_DEBUG, "%s failed to be repaired with journal.", display_name);
        } else {
          BV_LOG(log, LOG_NOTICE, "%s journal applied.", display_name);
          *journal_used = true;
          error = bv_free_list_set_max_index(s->primary, s->block_count - 1);
          if (error != nullptr) errstack_set_code(error, kCorrupt);
        }
      }
    }
  }
  // Also clears out the records left by a journal that was read above but not applied.
  if (error == nullptr) error = bv_disk_stash_load_free_reserve(s, stat);
  if (error == nullptr) {
    *stash = s;
    return nullptr;
  }
  errstack_add(error, "Unable to open disk stash %s.", data.c_str());
  // Once the stash exists it owns the files and closes them itself; before that they are still in
  // the local pair.
  if (s != nullptr) {
    bv_disk_stash_destroy(s, stat, log);
  } else {
    close_array_file(files.data, stat, log);
    close_array_file(files.journal, stat, log);
  }
  if (*user_header != nullptr) block_destroy(*user_header);
  if (*journal_header != nullptr) block_destroy(*journal_header);
  *user_header = nullptr;
  *journal_header = nullptr;
  *journal_used = false;
  return error;
}

// Writes nothing: allocations, frees and prepared blocks that were not committed are lost.
void bv_disk_stash_destroy(bv_disk_stash* s, bv_io_stat* stat, bv_log* log) {
  bv_disk_stash_check(s);
  if (s->cache != nullptr) mem_aligned_free(s->cache);
  close_array_file(s->data, stat, log);
  close_array_file(s->journal, stat, log);
  bv_free_list_destroy(s->primary);
  drop_records(s);
  // Marked dead before the memory goes back, so that a late call has a chance to be caught.
  s->magic1 = kDeadMagic1;
  s->magic2 = kDeadMagic2;
  s->~bv_disk_stash();
  mem_free(s);
}

void bv_disk_stash_destroy_and_delete(bv_disk_stash* s, bv_io_stat* stat, bv_log* log) {
  bv_disk_stash_check(s);
  // Each file is closed before it is deleted, and one that fails to close is left on disk. The
  // object is destroyed in every case.
  for (bv_array_file* file : {s->data, s->journal}) {
    if (bv_array_file_is_open(file)) {
      error_stack* error = bv_array_file_close(file, stat, log);
      if (error == nullptr) errstack_discard(bv_array_file_delete(file));
      errstack_discard(error);
    }
  }
  bv_disk_stash_destroy(s, stat, log);
}

// Renames the data file first, then the journal. Both must end up under the same base name, or
// opening by name would pair the wrong files.
error_stack* bv_disk_stash_rename(bv_disk_stash* s, const char* new_name, bv_log* log) {
  bv_disk_stash_check(s);
  if (!bv_array_file_is_open(s->data)) BV_FAIL("Disk stash store not open.");
  if (!bv_array_file_is_open(s->journal)) BV_FAIL("Disk stash journal not open.");
  std::string old_data = bv_array_file_path_text(s->data);
  std::string old_journal = bv_array_file_path_text(s->journal);
  std::string new_data = data_path(new_name);
  std::string new_journal = journal_path(new_name);
  error_stack* error = bv_array_file_rename(s->data, new_data.c_str());
  if (error != nullptr) {
    if (log != nullptr) {
      log_print_with_errstack(log, LOG_ERROR, error, __FILE__, __func__, __LINE__,
                              "Renaming disk stash %s from \"%s\" to \"%s\" failed", "data file", old_data.c_str(),
                              new_data.c_str());
    }
    return recode(error, kWriteFailed);
  }
  error = bv_array_file_rename(s->journal, new_journal.c_str());
  if (error == nullptr) return nullptr;
  if (log != nullptr) {
    log_print_with_errstack(log, LOG_ERROR, error, __FILE__, __func__, __LINE__,
                            "Renaming disk stash %s from \"%s\" to \"%s\" failed", "journal", old_journal.c_str(),
                            new_journal.c_str());
  }
  // The journal kept its old name, so the data file is moved back to match it. The journal's
  // failure is what the caller gets, whether or not this succeeds.
  error_stack* back = bv_array_file_rename(s->data, old_data.c_str());
  if (back != nullptr) {
    if (log != nullptr) {
      log_print_with_errstack(log, LOG_ERROR, error, __FILE__, __func__, __LINE__,
                              "Renaming disk stash %s from \"%s\" to \"%s\" failed (unwinding data file rename after "
                              "failed journal rename)",
                              "data file", old_data.c_str(), new_data.c_str());
    }
    errstack_destroy(back);
  }
  return recode(error, kWriteFailed);
}

// Works on the names alone, without a stash object. The journal goes first, and the data file is
// moved only if that worked.
error_stack* bv_disk_stash_rename_files(const char* old_name, const char* new_name) {
  error_stack* error = sys_path_rename(nullptr, nullptr, nullptr, journal_path(old_name).c_str(),
                                       journal_path(new_name).c_str(), FT_FILE);
  if (error == nullptr) {
    error = sys_path_rename(nullptr, nullptr, nullptr, data_path(old_name).c_str(), data_path(new_name).c_str(),
                            FT_FILE);
  }
  if (error != nullptr) errstack_set_code(error, kWriteFailed);
  return error;
}

// Tries both files whatever happens to the first, and drops errors, so a file that is missing does
// not matter to the caller.
void bv_disk_stash_delete_files(const char* name) {
  for (const std::string& path : {data_path(name), journal_path(name)}) {
    errstack_discard(file_delete_object(path.c_str(), path.size(), FT_FILE));
  }
}

// Both paths must be unused. If one cannot be examined the answer is false, so a doubtful name is
// not taken for a new stash.
bool bv_disk_stash_name_is_free(const char* name) {
  for (const std::string& path : {data_path(name), journal_path(name)}) {
    bool exists = false;
    error_stack* error = file_exists(path.c_str(), &exists);
    if (error != nullptr) {
      errstack_destroy(error);
      return false;
    }
    if (exists) return false;
  }
  return true;
}

// Only the data file decides; a journal left alone does not count as a stash.
error_stack* bv_disk_stash_exists(const char* name, bv_io_stat* stat, bv_log*, bool* exists) {
  return recode(sys_file_exists(stat, nullptr, nullptr, data_path(name).c_str(), exists), kReadFailed);
}

error_stack* bv_disk_stash_size_by_name(const char* name, uint64_t* size) {
  if (size == nullptr) BV_FAIL("NULL p_size supplied.");
  *size = 0;
  // A file that does not exist adds nothing. On an error the sum may hold the first file only and
  // must not be used.
  for (const std::string& path : {data_path(name), journal_path(name)}) {
    bool exists = false;
    error_stack* error = file_exists(path.c_str(), &exists);
    uint64_t bytes = 0;
    if (error == nullptr && exists) error = file_get_size_by_name(path.c_str(), path.size(), true, &bytes);
    if (error != nullptr) return recode(error, kReadFailed);
    *size += bytes;
  }
  return nullptr;
}

// ---- An open stash ----

uint64_t bv_disk_stash_size(const bv_disk_stash* s) {
  bv_disk_stash_check(s);
  return bv_array_file_length(s->data) + bv_array_file_length(s->journal);
}

uint32_t bv_disk_stash_block_size(const bv_disk_stash* s) {
  bv_disk_stash_check(s);
  return bv_array_file_block_size(s->data);
}

uint32_t bv_disk_stash_user_header_size(const bv_disk_stash* s) {
  bv_disk_stash_check(s);
  return s->user_size;
}

uint32_t bv_disk_stash_header_blocks(const bv_disk_stash* s) {
  bv_disk_stash_check(s);
  return s->header_blocks;
}

// Includes blocks added by allocation that have not been committed yet.
uint64_t bv_disk_stash_block_count(const bv_disk_stash* s) {
  bv_disk_stash_check(s);
  return s->block_count;
}

// Lists still on disk are not counted, so this may be lower than the number of free blocks in the
// stash.
uint64_t bv_disk_stash_free_in_memory(const bv_disk_stash* s) {
  bv_disk_stash_check(s);
  uint64_t total = bv_free_list_active_count(s->primary);
  for (const bv_disk_stash_overflow* o : s->records) {
    if (o->list != nullptr) total += bv_free_list_active_count(o->list);
  }
  return total;
}

// Takes a block from the primary list, refilling it first when empty: from the first overflow list
// if that is in memory, otherwise by growing the stash. This changes memory only and does no
// reading, so it cannot fail on I/O.
void bv_disk_stash_allocate_block(bv_disk_stash* s, uint64_t* index) {
  bv_disk_stash_check(s);
  bv_free_list* primary = s->primary;
  if (bv_free_list_is_empty(primary)) {
    bv_disk_stash_overflow* first = s->records.empty() ? nullptr : s->records.front();
    bool has_overflow = bv_free_list_get_overflow_index(primary) != 0;
    if (has_overflow && first != nullptr && first->list != nullptr) {
      bool keep = true;
      // Moves entries from the overflow list into the primary. If keep comes back false, the list
      // is no longer part of the chain and its record goes; otherwise it has changed and must be
      // journalled.
      bv_free_list_balance(primary, first->list, &keep);
      if (keep) {
        first->modified = true;
      } else {
        destroy_overflow(first);
        s->records.erase(s->records.begin());
      }
    } else {
      // Every list in memory is empty. An overflow list still on disk (its
      // predecessor was merged since the last load) is left for the next
      // load: new blocks serve meanwhile.
      if (!has_overflow && !s->records.empty()) BV_FAIL("Empty free list has overflow.");
      if (bv_free_list_get_max_index(primary) != s->block_count - 1) BV_FAIL("Block count shrunk.");
      // Growing 100 blocks by 45 frees indices 100 to 144 and makes the count 145. The committed
      // count stays at 100 until the next commit.
      uint64_t first_new = s->block_count;
      s->block_count += s->growth;
      // The highest index is raised before the push, so the new indices are in range when they are
      // added.
      bv_free_list_add_max_index(primary, s->growth);
      bv_free_list_push_range(primary, first_new, s->growth);
      if (bv_free_list_get_max_index(primary) != s->block_count - 1) BV_FAIL("Free list has wrong max index.");
    }
  }
  bv_free_list_pop(primary, index);
  if (*index < s->header_blocks) BV_FAIL("Disk stash corrupt, header block reported free.");
}

// Blocks that hold overflow lists count as free too. A block listed only in a list not yet loaded
// gives false, so false means not known to be free.
bool bv_disk_stash_block_is_free(const bv_disk_stash* s, uint64_t index) {
  bv_disk_stash_check(s);
  if (bv_free_list_contains(s->primary, index) || bv_free_list_get_overflow_index(s->primary) == index) return true;
  for (const bv_disk_stash_overflow* o : s->records) {
    if (o->index == index) return true;
    if (o->list != nullptr && bv_free_list_contains(o->list, index)) return true;
  }
  return false;
}

// Like allocation this touches memory only; the block becomes free on disk with the next commit.
// There is no duplicate check here, so the caller must free a block just once.
void bv_disk_stash_free_block(bv_disk_stash* s, uint64_t index) {
  bv_disk_stash_check(s);
  if (index < s->header_blocks) BV_FAIL("Disk stash, attempt to make header block free.");
  bv_free_list* primary = s->primary;
  if (bv_free_list_is_full(primary)) {
    bv_disk_stash_overflow* first = s->records.empty() ? nullptr : s->records.front();
    // Room means that an overflow list exists and the primary does not report it full as well.
    bool room_after = bv_free_list_get_overflow_index(primary) != 0 && !bv_free_list_is_completely_full(primary);
    if (room_after && first != nullptr && first->list != nullptr) {
      first->modified = true;
      bool keep = true;
      bv_free_list_balance(primary, first->list, &keep);
      if (!keep) BV_FAIL("Overflowing free list deleted overflow.");
    } else {
      // No overflow, a full one, or one not in memory: a new list in front
      // continues the chain.
      if (!s->records.empty() && s->records.front()->list == nullptr) {
        drop_records(s);
      } else if (s->records.size() >= 2 && !s->records.back()->modified) {
        // Since a new list is about to join, the last one may leave memory if the others already
        // meet the reserve: a primary of 45 and a record of 20 cover a reserve of 50. It must be
        // unmodified, so that its disk copy is current.
        uint64_t before_last = bv_free_list_active_count(primary);
        for (size_t i = 0; i + 1 < s->records.size(); ++i) {
          before_last += bv_free_list_active_count(s->records[i]->list);
        }
        if (before_last >= s->free_reserve) {
          destroy_overflow(s->records.back());
          s->records.pop_back();
        }
      }
      bv_free_list* list = nullptr;
      // The list is sized for a block less its digest, which commit puts in the last 16 bytes.
      bv_free_list_create_overflow(primary, bv_array_file_block_size(s->data) - kDigest, &list);
      BV_ASSERT(list != nullptr, "Full free list made no overflow.");
      // The block for the new list is chosen by the call above and read back from the primary. It
      // is marked modified because nothing of it is on disk yet.
      s->records.insert(s->records.begin(), new_overflow(bv_free_list_get_overflow_index(primary), true, list));
    }
  }
  bv_free_list_push(primary, index);
}

error_stack* bv_disk_stash_read_block(bv_disk_stash* s, bv_io_stat* stat, uint64_t index, block_t* buffer) {
  bv_disk_stash_check(s);
  // The buffer must be exactly one block long; it is filled in place and remains the caller's.
  if (buffer->length != bv_array_file_block_size(s->data)) BV_FAIL("Buffer incorrect size.");
  // Indices come from the owner's disk structures too: out of range is
  // corruption, not a broken contract.
  if (index >= s->block_count) {
    return errstack_create(kCorrupt, "Disk stash block %lu out of range, block count %lu.",
                           static_cast<unsigned long>(index), static_cast<unsigned long>(s->block_count));
  }
  // Covers the whole block count, growth not yet committed included, so that any index accepted
  // above can be read.
  error_stack* error = reserve_data(s, stat, s->block_count);
  bool short_read = false;
  if (error == nullptr) {
    error = recode(bv_array_file_read_blocks(s->data, stat, index, 1, &short_read, buffer->address), kReadFailed);
  }
  return error;
}

error_stack* bv_disk_stash_set_free_reserve(bv_disk_stash* s, uint32_t reserve, bv_io_stat* stat, bv_log*) {
  bv_disk_stash_check(s);
  // A higher reserve reads more lists at once. A lower one unloads nothing here; it takes effect
  // when bv_disk_stash_free_block next adds a list.
  s->free_reserve = reserve;
  return bv_disk_stash_load_free_reserve(s, stat);
}

error_stack* bv_disk_stash_reconstruct(bv_disk_stash* s, bv_io_stat* stat) {
  bv_disk_stash_check(s);
  bool rebuilt = false;
  error_stack* error = bv_array_file_reconstruct(s->data, stat, &rebuilt);
  // The journal is handled even if the data file failed; both errors are joined.
  error = errstack_chain(error, bv_array_file_reconstruct(s->journal, stat, &rebuilt));
  return recode(error, kWriteFailed);
}

// ---- Journal batches ----

void bv_disk_stash_journal_prepare(bv_disk_stash* s, uint32_t m) {
  bv_disk_stash_check(s);
  // The changed lists take the slots before the user blocks, so their number fixes the layout.
  // Allocate and free before this call: a further modified list would shift the user slots, and
  // commit would stop on the wrong length.
  uint32_t k = leading_modified(s);
  set_cache_length(s, bv_disk_stash_journal_length(bv_array_file_block_size(s->data), s->header_blocks,
                                                   uint64_t{k} + m));
  // Zero is no valid target, as block 0 belongs to the header. Each of the m entries must be set
  // by bv_disk_stash_journal_block before the commit.
  s->targets.assign(m, 0);
}

// Hands out the place in the cache itself. Commit seals whatever bytes are there, so the caller
// must fill them for the batch.
void bv_disk_stash_journal_user_header(bv_disk_stash* s, block_t* out) {
  bv_disk_stash_check(s);
  if (s->cache == nullptr) BV_FAIL("Attempt to retrieve user header journal cache not initialized.");
  if (kPrimary + uint64_t{s->user_size} > s->cache_length) BV_FAIL("Journal cache too small.");
  *out = s->user_size == 0 ? block_t{nullptr, 0} : block_t{s->cache + kPrimary, s->user_size};
}

void bv_disk_stash_journal_block(bv_disk_stash* s, uint32_t i, uint64_t target, block_t* out) {
  bv_disk_stash_check(s);
  if (i >= s->targets.size()) BV_FAIL("Block index too high.");
  // A target the journal reader would refuse could never be recovered.
  if (target < s->header_blocks || target >= s->block_count) BV_FAIL("Journal block target out of range.");
  // With B = 512, H = 1, one modified list and 2 user blocks, the preamble takes one block and
  // user block 1 starts at 512 * (1 + 1 + 1 + 1) = 2048.
  uint32_t B = bv_array_file_block_size(s->data);
  uint64_t n = leading_modified(s) + s->targets.size();
  uint64_t offset = uint64_t{B} * (s->header_blocks + preamble_blocks(B, n) + leading_modified(s) + i);
  if (s->cache == nullptr || offset + B > s->cache_length) BV_FAIL("Specified block index not in journal cache.");
  uint8_t* at = s->cache + offset;
  // Only the target is stored; the caller writes the contents straight into the returned cache
  // block before committing.
  s->targets[i] = target;
  *out = block_t{at, B};
}

// Completes the cache prepared by the caller, makes it durable as the journal, then copies it to
// the data file. If it stops before the journal is synced, the data file is untouched; after that,
// the journal can supply the whole batch.
error_stack* bv_disk_stash_commit(bv_disk_stash* s, bv_io_stat* stat, bv_log*) {
  bv_disk_stash_check(s);
  uint32_t B = bv_array_file_block_size(s->data);
  uint32_t H = s->header_blocks;
  uint64_t P = uint64_t{H} * B;
  error_stack* error = nullptr;
  if (s->cache_length % B != 0) BV_FAIL("Journal buffer not whole number of file blocks.");
  if (s->cache_length > BV_DISK_STASH_JOURNAL_LIMIT) {
    // The reader refuses such a journal: after a crash the batch could
    // neither be completed nor told apart from a torn one.
    error = errstack_create(kWriteFailed, "Disk stash journal too big.");
  }
  // Space for the journal is secured before any state changes, so a full disk is reported while
  // the old journal is still intact.
  if (error == nullptr && bv_array_file_length_blocks(s->journal, nullptr) < s->cache_length / B) {
    error = recode(bv_array_file_set_reserved_blocks(s->journal, stat, s->cache_length / B), kWriteFailed);
  }
  if (error != nullptr) {
    errstack_add(error, "Unable to write disk stash.");
    return error;
  }
  if (!s->records.empty() && s->records.front()->list == nullptr) drop_records(s);
  uint64_t k = leading_modified(s);
  uint64_t m = s->targets.size();
  if (bv_array_file_block_size(s->journal) != B) BV_FAIL("Block sizes are not the same.");
  // Catches a change in the number of modified lists since the batch was prepared.
  if (s->cache_length != bv_disk_stash_journal_length(B, H, k + m)) BV_FAIL("Journal cache too small.");
  if (s->cache_length == 0) BV_FAIL("Unexpected empty journal cache.");
  // Raised before writing, so a failed attempt uses up its number and a retry cannot be confused
  // with it.
  ++s->sequence;

  uint8_t* c = s->cache;
  encode_primary(c, s->format, B, H, s->user_size, s->block_count);
  block_t region = free_list_region(c, P, s->user_size);
  bv_free_list_serialise(s->primary, &region);
  if (region.address != c + kPrimary + s->user_size || kPrimary + s->user_size + region.length + kDigest != P) {
    BV_FAIL("Total header size length error.");
  }
  // The header digest comes first because the head digest of the preamble also covers these bytes.
  seal(c + kPrimary, P - kPrimary - kDigest, c + P - kDigest);

  uint8_t* pre = c + P;
  // Clears what an earlier batch left in the cache, including the unused rest of the last preamble
  // block, which the tail digest covers.
  std::memset(pre, 0, preamble_blocks(B, k + m) * B);
  en_put_le(pre + kSequence, 8, s->sequence);
  en_put_le(pre + kCommitted, 8, s->committed);
  en_put_le(pre + kAfter, 8, s->block_count);
  en_put_le(pre + kLength, 4, static_cast<uint32_t>(s->cache_length));
  // Taken only after sequence, counts and length are in place, as it covers them.
  seal(c, P + kHeadDigest, pre + kHeadDigest);
  en_put_le(pre + kSequenceAgain, 8, s->sequence);
  en_put_le(pre + kOverflowCount, 4, static_cast<uint32_t>(k));
  en_put_le(pre + kUserCount, 4, static_cast<uint32_t>(m));
  std::vector<uint64_t> overflows;
  // Follows the links from the primary list to make sure that the records are written in chain
  // order without a gap.
  uint64_t expected = bv_free_list_get_overflow_index(s->primary);
  for (uint64_t j = 0; j < k; ++j) {
    const bv_disk_stash_overflow* o = j < s->records.size() ? s->records[j] : nullptr;
    if (o == nullptr) BV_FAIL("Unexpected missing overflow.");
    if (o->index == 0) BV_FAIL("Unexpected missing free list overflow index.");
    if (o->index != expected) BV_FAIL("bv_disk_stash_overflow index mismatch.");
    if (!o->modified) BV_FAIL("Unexpected unmodified free list overflow.");
    en_put_le(pre + kIndices + 8 * j, 8, o->index);
    overflows.push_back(o->index);
    expected = bv_free_list_get_overflow_index(o->list);
    uint8_t* at = slot(s, k + m, j);
    block_t image = {at, B - kDigest};
    bv_free_list_serialise(o->list, &image);
    seal(at, B - kDigest, at + B - kDigest);
  }
  for (uint64_t i = 0; i < m; ++i) en_put_le(pre + kIndices + 8 * (k + i), 8, s->targets[i]);
  // The slot after the last one must start exactly at the end of the cache.
  if (slot(s, k + m, k + m) != c + s->cache_length) BV_FAIL("Journal length mismatch.");
  // The last step of building, since the tail takes in the indices, the lists and the user blocks.
  // Any later change to the cache would invalidate the journal.
  seal(pre + kTail, s->cache_length - P - kTail, pre + kTailDigest);

  error = recode(bv_array_file_write_bytes(s->journal, stat, 0, 0, c, s->cache_length), kWriteFailed);
  // No data block may be overwritten before the journal is on disk, or a crash could leave a torn
  // batch with nothing to complete it from.
  if (error == nullptr) error = sync_file(s->journal);
  if (error == nullptr) {
    s->journalled = s->block_count;
    if (s->committed < s->block_count) {
      // New blocks count as committed once the file has room for them; the header that names them
      // follows below.
      error = recode(bv_array_file_set_reserved_blocks(s->data, stat, s->block_count), kWriteFailed);
      if (error == nullptr) s->committed = s->block_count;
    }
  }
  if (error == nullptr) error = bv_disk_stash_write_journal_blocks(s, stat, overflows, s->targets);
  if (error == nullptr) {
    // Cleared only after every copy has succeeded. After a failure the lists stay marked and go
    // into the next journal again.
    for (bv_disk_stash_overflow* o : s->records) o->modified = false;
    error = bv_disk_stash_load_free_reserve(s, stat);
  }
  if (error != nullptr) errstack_add(error, "Unable to write disk stash.");
  return error;
}

// Reads the journal afresh instead of relying on the cache. The stash then takes its free lists
// from the journal, so allocations and frees not yet committed are lost.
error_stack* bv_disk_stash_apply_journal(bv_disk_stash* s, bv_io_stat* stat, bv_log*) {
  bv_disk_stash_check(s);
  error_stack* error = bv_disk_stash_read_journal(s, stat, nullptr);
  if (error == nullptr) error = bv_disk_stash_recover_from_journal(s, stat);
  return error;
}

// Number of user slots, as set by the last prepare or by the last journal accepted; commit does
// not reset it.
uint32_t bv_disk_stash_journal_block_count(const bv_disk_stash* s) {
  bv_disk_stash_check(s);
  return static_cast<uint32_t>(s->targets.size());
}

uint64_t bv_disk_stash_journal_cache_size(const bv_disk_stash* s) {
  bv_disk_stash_check(s);
  return s->cache_length;
}

// The largest length the cache has had since the stash was opened, including journals loaded while
// reading.
uint64_t bv_disk_stash_journal_cache_peak(const bv_disk_stash* s) {
  bv_disk_stash_check(s);
  return s->peak;
}
