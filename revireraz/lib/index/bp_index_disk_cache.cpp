/*
 * Keeps the pending changes of index cycles in a side file until they are loaded again. The file
 * is a header one record long, then fixed-length records, cycle k at (k + 1) * record_length.
 * Saving creates the file on first need, writes a record and sets the cycle's pending bit; loading
 * a cycle without keep, or a range into a buffer, clears bits, and once none is left the file is
 * closed and deleted. Calls on a cache other than open, destroy and the check take its mutex; the
 * static helpers expect it held.
 */
#include "revireraz/lib/index/bp_index_disk_cache.h"

#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_bitmap.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/sf_md5.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/index/bp_disk_cache_cycle.h"
#include "revireraz/lib/index/bp_index_settings_i.h"
#include "revireraz/lib/index/bp_index_write_cache.h"

namespace {

constexpr uint32_t kMagic1 = 0xE0B1B806;
constexpr uint32_t kMagic2 = 0xDFE20584;
constexpr uint32_t kBufferMagic1 = 0xD61F0057;
constexpr uint32_t kBufferMagic2 = 0xE29DA83F;
// Offset of the MD5 over all header bytes before it; the constant below does the same for a
// record.
constexpr uint32_t kDigestAt = 144;
constexpr uint32_t kRecordDigestAt = 28;
constexpr const char* kCorrupt = "The index disk cache is corrupt. Fixed.";

uint32_t le4(const uint8_t* p) { return static_cast<uint32_t>(en_get_le(p, 4)); }

}  // namespace

// The file fields describe the file only while file is set. close_locked keeps path and file_size,
// because delete_file_locked still needs both afterwards.
struct bp_index_disk_cache {
  uint32_t magic1;
  const bp_settings_t* settings;
  bp_statistics_t* stats;
  bv_mutex* mutex;
  std::string path;
  uint64_t file_size;  // as this object last knew it
  bv_file* file;
  uint32_t version;
  uint32_t record_length;
  uint32_t capacity;
  uint32_t record_count;
  bv_bitmap* pending;  // bit k: cycle k's record holds unconsumed changes
  // Equals the number of set bits in pending; reaching 0 is what lets the file be deleted.
  uint32_t pending_count;
  int64_t position;  // file offset, -1 when unknown
  uint32_t magic2;
};

// Can be parsed after the file is gone: capacity, record_length and version are copies taken at
// read time, since consuming the last pending record deletes the file and clears the cache's own
// shape.
struct bp_index_disk_cache_buffer {
  uint32_t magic1;
  uint32_t capacity;
  uint32_t record_length;
  uint32_t version;
  uint32_t slot_count;
  uint32_t first_cycle;
  bv_bitmap* slots;  // bit i: slot i holds a record read from the file
  uint8_t* data;
  uint32_t magic2;
};

namespace {

using Cache = bp_index_disk_cache;

void count_disk(Cache* dc, bv_log* log, int64_t bytes) {
  if (dc->stats != nullptr && bytes != 0) bp_statistics_add(dc->stats, log, BP_STAT_DISK, bytes);
}

// Skips the call when the file already stands at offset, so saving cycles in ascending order is a
// plain run of writes. The position becomes unknown before the call, so a failed seek leaves no
// stale offset for a later call to rely on.
error_stack* seek(Cache* dc, bv_log* log, uint64_t offset) {
  if (dc->position == static_cast<int64_t>(offset)) return nullptr;
  dc->position = -1;
  error_stack* error = bp_wrapper_file_seek(dc->stats, log, true, dc->file, static_cast<int64_t>(offset), 0);
  if (error == nullptr) dc->position = static_cast<int64_t>(offset);
  return error;
}

// Reads until length bytes or the end of the file; *got is the count.
error_stack* read_fully(Cache* dc, bv_log* log, void* buffer, size_t length, size_t* got) {
  *got = 0;
  // A read may deliver fewer bytes than asked, so it goes on until the buffer is full. A count of
  // 0 is the end of the file and not an error; the caller compares *got.
  while (*got < length) {
    size_t n = 0;
    error_stack* error =
        bp_wrapper_file_read(dc->stats, log, true, dc->file, static_cast<uint8_t*>(buffer) + *got, length - *got, &n);
    if (error != nullptr) {
      dc->position = -1;
      return error;
    }
    if (n == 0) break;
    *got += n;
  }
  dc->position += static_cast<int64_t>(*got);
  return nullptr;
}

error_stack* write_bytes(Cache* dc, bv_log* log, const void* buffer, size_t length) {
  error_stack* error = bp_wrapper_file_write(dc->stats, log, true, dc->file, buffer, length);
  // After a failed write the real offset is unknown, and -1 forces the next seek to happen.
  dc->position = error == nullptr ? dc->position + static_cast<int64_t>(length) : -1;
  return error;
}

// The capacities any allowed write cache size gives.
uint32_t min_capacity() { return bp_index_max_write_cache_capacity(bp_index_setting::kWriteCacheSizeMin); }
uint32_t max_capacity() { return bp_index_max_write_cache_capacity(bp_index_setting::kWriteCacheSizeMax); }

// Consuming accepts a closed file and a cycle beyond the bitmap, since both already count as
// consumed. Setting a cycle pending needs an open file and extends the bitmap when required.
void mark_locked(Cache* dc, uint32_t cycle, bool consumed) {
  if (consumed) {
    if (dc->file == nullptr || dc->pending == nullptr || cycle >= bv_bitmap_size(dc->pending)) return;
    if (bv_bitmap_test_and_clear(dc->pending, cycle)) --dc->pending_count;
    return;
  }
  BV_ASSERT(dc->file != nullptr, "Index cache file is not open.");
  if (dc->file == nullptr) return;
  uint64_t size = dc->pending != nullptr ? bv_bitmap_size(dc->pending) : 0;
  if (cycle >= size) {
    // The first bitmap just fits the cycle; later ones double until it fits, so saving many cycles
    // in order does not copy the bitmap each time. With size 4 and cycle 9, grown goes 4, 8, 16.
    uint64_t grown = size == 0 ? static_cast<uint64_t>(cycle) + 1 : size;
    while (grown <= cycle) grown *= 2;
    bv_bitmap* bigger = dc->pending != nullptr ? bv_bitmap_copy_resized(dc->pending, grown) : bv_bitmap_create(grown);
    if (dc->pending != nullptr) bv_bitmap_destroy(dc->pending);
    dc->pending = bigger;
  }
  // The count moves only when the bit changes, so saving a cycle twice counts it once.
  if (!bv_bitmap_test_and_set(dc->pending, cycle)) ++dc->pending_count;
}

// Without a file, a bitmap or a bit for the cycle there is nothing to load. Filler records written
// for skipped cycles are covered too, as they get no pending bit.
bool is_consumed_locked(Cache* dc, uint32_t cycle) {
  return dc->file == nullptr || dc->pending == nullptr || cycle >= bv_bitmap_size(dc->pending) ||
         !bv_bitmap_test(dc->pending, cycle);
}

error_stack* close_locked(Cache* dc) {
  BV_ASSERT(dc->file != nullptr, "Index disk cache file is already closed.");
  if (dc->file == nullptr) return nullptr;
  // The object counts as closed whatever this returns; a failed close is not tried again.
  error_stack* error = bp_wrapper_file_close(true, dc->file);
  dc->file = nullptr;
  dc->position = -1;
  dc->record_length = 0;
  dc->capacity = 0;
  dc->record_count = 0;
  dc->pending_count = 0;
  if (dc->pending != nullptr) bv_bitmap_destroy(dc->pending);
  dc->pending = nullptr;
  return error;
}

error_stack* delete_file_locked(Cache* dc, bv_log* log) {
  BV_ASSERT(dc->file == nullptr, "Index disk cache file is open.");
  bool exists = false;
  error_stack* error = bp_wrapper_file_exists(dc->stats, log, true, dc->path.c_str(), &exists);
  if (error == nullptr && exists) error = bp_wrapper_delete(dc->stats, log, true, dc->path.c_str(), FT_FILE);
  if (error != nullptr) return error;
  // Also reached when the file was not there. file_size is zeroed only after the deletion
  // succeeded, so a failed call can be repeated with the figure intact.
  count_disk(dc, log, -static_cast<int64_t>(dc->file_size));
  dc->file_size = 0;
  return nullptr;
}

// Follows each step that may have cleared the last pending bit. Closing comes first because the
// deletion asserts a closed file.
error_stack* drop_if_done_locked(Cache* dc, bv_log* log) {
  if (dc->file == nullptr || dc->pending_count != 0) return nullptr;
  error_stack* error = close_locked(dc);
  if (error != nullptr) return error;
  return delete_file_locked(dc, log);
}

// Carries BP_ERR_CORRUPT in either form, the code by which bp_index_disk_cache_open decides to
// discard the file instead of failing.
error_stack* corrupt(const char* detail) {
  error_stack* error = errstack_create(BP_ERR_CORRUPT, "%s", detail != nullptr ? detail : kCorrupt);
  if (detail != nullptr) errstack_add(error, "%s", kCorrupt);
  return error;
}

// Reads and checks the header of the file at dc->path; every record
// becomes pending. Damage is code 6.
error_stack* open_existing(Cache* dc, bv_log* log) {
  BV_ASSERT(dc->file == nullptr, "Index cache file is already open.");
  error_stack* error = bp_wrapper_file_open(dc->stats, log, true, dc->path.c_str(),
                                            FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED, &dc->file);
  if (error != nullptr) return error;
  dc->position = 0;
  uint64_t length = 0;
  // Errors from here on return with dc->file still open; bp_index_disk_cache_open closes it.
  error = file_get_length(dc->file, &length);
  if (error != nullptr) return error;
  dc->file_size = length;

  uint8_t header[BP_INDEX_DISK_CACHE_HEADER_READ];
  size_t got = 0;
  error = read_fully(dc, log, header, sizeof header, &got);
  if (error != nullptr) return error;
  if (got < sizeof header || !sf_md5_buffer_matches(header, kDigestAt, header + kDigestAt)) return corrupt(nullptr);
  uint32_t version = le4(header);
  // An unknown version behind a matching digest is not treated as damage. Its separate code makes
  // the open fail and leaves the file on disk.
  if (version != 1 && version != 2) {
    error = errstack_create(BP_ERR_TOO_NEW, "Unknown index disk cache file format.");
    errstack_add(error, "You need a newer version of this program to read this Revireraz.");
    return error;
  }
  if (le4(header + 4) != 1) return corrupt("Bad flag.");
  uint32_t record_length = le4(header + 8);
  uint32_t capacity = le4(header + 12);
  // The file's capacity may differ from the present setting, as long as it lies in the range the
  // allowed cache sizes give. The record length must then follow from it: capacity 1000 requires
  // 12000 bytes plus the record header.
  if (capacity < min_capacity() || capacity > max_capacity() ||
      record_length != capacity * 12 + BP_INDEX_DISK_CACHE_RECORD_HEADER)
    return corrupt("Invalid cycle size.");
  // The subtraction cannot go below zero, as that many bytes were just read. With n records the
  // file is (n + 1) * record_length bytes; taking off a header read no longer than one record
  // leaves at least n and less than n + 1 record lengths, so the division gives n.
  uint64_t records = (length - BP_INDEX_DISK_CACHE_HEADER_READ) / record_length;
  if (records > UINT32_MAX) return corrupt("Too many cycles.");

  dc->version = version;
  dc->record_length = record_length;
  dc->capacity = capacity;
  dc->record_count = static_cast<uint32_t>(records);
  dc->pending = records != 0 ? bv_bitmap_create(records) : nullptr;
  // Filler records are set as well, because nothing in the file tells them apart; loading one
  // simply yields no entries.
  if (dc->pending != nullptr) bv_bitmap_set_all(dc->pending);
  dc->pending_count = dc->record_count;
  return nullptr;
}

// Builds the record in memory and writes it at full length, so the zero tail wipes what a longer
// earlier record left. New entries precede deleted ones, the order the parser expects. cycle must
// not exceed record_count: growth is counted as one record, so a gap would make file_size wrong,
// and the save fills gaps first.
error_stack* bp_index_disk_cache_write_record(Cache* dc, bv_log* log, uint32_t cycle, const bp_cycle_entry* added,
                                              uint32_t a, const bp_cycle_entry* deleted, uint32_t d) {
  BV_ASSERT(dc->file != nullptr, "Cache file is not open.");
  BV_ASSERT(static_cast<uint64_t>(a) + d <= dc->capacity, "Too many entries in cycle.");
  BV_ASSERT(a == 0 || added != nullptr, "New array is NULL.");
  BV_ASSERT(d == 0 || deleted != nullptr, "Deleted array is NULL.");
  uint64_t used = BP_INDEX_DISK_CACHE_RECORD_HEADER + (static_cast<uint64_t>(a) + d) * sizeof(bp_cycle_entry);
  BV_ASSERT(used <= dc->record_length, "Bad cycle size.");
  std::vector<uint8_t> record(dc->record_length, 0);
  en_put_le(&record[0], 4, cycle);
  en_put_le(&record[4], 4, a);
  en_put_le(&record[8], 4, d);
  // Computed once the cycle and both counts are in place, because bytes 0 to 27 are what it
  // covers.
  sf_md5_buffer(record.data(), kRecordDigestAt, &record[kRecordDigestAt]);
  uint8_t* p = &record[BP_INDEX_DISK_CACHE_RECORD_HEADER];
  // Writes key then cluster as 12 little-endian bytes, so the file does not depend on the host's
  // byte order.
  auto put = [&p](const bp_cycle_entry& e) {
    en_put_le(p, 8, e.key);
    en_put_le(p + 8, 4, e.cluster);
    p += sizeof(bp_cycle_entry);
  };
  for (uint32_t i = 0; i < a; ++i) put(added[i]);
  for (uint32_t i = 0; i < d; ++i) put(deleted[i]);

  // The + 1 steps over the header: with records of 10000 bytes, cycle 2 starts at 30000.
  error_stack* error = seek(dc, log, (static_cast<uint64_t>(cycle) + 1) * dc->record_length);
  if (error == nullptr) error = write_bytes(dc, log, record.data(), record.size());
  if (error != nullptr) return error;
  // Overwriting an existing record changes neither the file size nor the disk statistics.
  if (cycle >= dc->record_count) {
    dc->file_size += dc->record_length;
    count_disk(dc, log, dc->record_length);
    dc->record_count = cycle + 1;
  }
  return nullptr;
}

// Fixes the record shape from the present write cache setting. It then holds for the life of the
// file, even if the setting changes.
error_stack* create_file(Cache* dc, bv_log* log) {
  error_stack* error =
      bp_wrapper_file_open(dc->stats, log, true, dc->path.c_str(),
                           FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_BINARY | FILE_UNBUFFERED, &dc->file);
  if (error != nullptr) return error;
  dc->position = 0;
  dc->file_size = 0;
  dc->version = BP_INDEX_DISK_CACHE_VERSION;
  dc->capacity =
      bp_index_max_write_cache_capacity(bp_settings_get_int(dc->settings, bp_index_setting::kWriteCacheSize));
  dc->record_length = dc->capacity * 12 + BP_INDEX_DISK_CACHE_RECORD_HEADER;
  dc->record_count = 0;
  dc->pending_count = 0;

  // Padding the header to a whole record keeps every record offset a plain multiple of
  // record_length.
  std::vector<uint8_t> header(dc->record_length, 0);
  en_put_le(&header[0], 4, dc->version);
  en_put_le(&header[4], 4, 1);
  en_put_le(&header[8], 4, dc->record_length);
  en_put_le(&header[12], 4, dc->capacity);
  sf_md5_buffer(header.data(), kDigestAt, &header[kDigestAt]);
  error = write_bytes(dc, log, header.data(), header.size());
  if (error != nullptr) {
    // Closing lets the next save start again with create_file, which truncates the partial header.
    // The write error is what the caller gets; a close error is only logged.
    error_stack* closing = close_locked(dc);
    if (closing != nullptr) {
      if (log != nullptr) log_print_error_stack(log, LOG_WARNING, __FILE__, __func__, __LINE__, closing);
      errstack_destroy(closing);
    }
    return error;
  }
  count_disk(dc, log, dc->record_length);
  dc->file_size = dc->record_length;
  return nullptr;
}

// Reads count records from cycle first into dest (count x L bytes, zeroed
// first so a short file reads as zeros).
error_stack* bp_index_disk_cache_read_records(Cache* dc, bv_log* log, uint32_t first, uint32_t count, uint8_t* dest) {
  uint64_t length = static_cast<uint64_t>(count) * dc->record_length;
  memset(dest, 0, length);
  error_stack* error = seek(dc, log, (static_cast<uint64_t>(first) + 1) * dc->record_length);
  if (error != nullptr) return error;
  size_t got = 0;
  error = read_fully(dc, log, dest, length, &got);
  if (error != nullptr) return error;
  // A short file is only logged, with the first incomplete cycle: if first is 5 and two and a half
  // records arrived, that is cycle 7.
  if (got < length && log != nullptr)
    BV_LOG(log, LOG_WARNING, "Index disk cache cycle %u is shorter than expected.",
           first + static_cast<uint32_t>(got / dc->record_length));
  return nullptr;
}

void check_buffer(const bp_index_disk_cache_buffer* buffer) { bp_index_disk_cache_buffer_check(buffer); }

}  // namespace

// ---- Object ----

void bp_index_disk_cache_check(const bp_index_disk_cache* cache) {
  BV_ASSERT(cache != nullptr, "Index disk cache is NULL.");
  if (cache == nullptr) return;
  BV_ASSERT(cache->magic1 == kMagic1, "Index disk cache mag1.");
  BV_ASSERT(cache->magic2 == kMagic2, "Index disk cache mag2.");
}

// Succeeds with an empty cache when there is no file, and also when a corrupt one could be
// deleted. Other errors destroy the object and leave *out null. No lock is needed, since no one
// else has the pointer yet.
error_stack* bp_index_disk_cache_open(const bp_settings_t* settings, bp_statistics_t* stats, bv_log* log,
                                      const char* path, bp_index_disk_cache** out) {
  *out = nullptr;
  bv_mutex* mutex = nullptr;
  error_stack* error = bp_wrapper_create_mutex(&mutex, "index disk cache mutex");
  if (error != nullptr) return error;
  auto* dc = new bp_index_disk_cache{kMagic1, settings, stats, mutex,   path, 0,  nullptr, BP_INDEX_DISK_CACHE_VERSION,
                                     0,       0,        0,     nullptr, 0,    -1, kMagic2};
  bool exists = false;
  error = bp_wrapper_file_exists(stats, log, true, path, &exists);
  if (error == nullptr && exists) error = open_existing(dc, log);
  if (error != nullptr && errstack_code(error) == BP_ERR_CORRUPT) {
    // The pending changes are lost; the index itself is whole without them.
    if (dc->file != nullptr) {
      error_stack* closing = close_locked(dc);
      if (closing != nullptr) errstack_destroy(closing);
    }
    if (log != nullptr) log_print_error_stack(log, LOG_WARNING, __FILE__, __func__, __LINE__, error);
    errstack_destroy(error);
    // This result replaces the corrupt error, so a successful deletion turns the damage into an
    // empty cache.
    error = delete_file_locked(dc, log);
  }
  // A file without a record (a save cut after its header) holds nothing.
  if (error == nullptr) error = drop_if_done_locked(dc, log);
  if (error != nullptr) {
    // Here the file is closed but not deleted, for example when its version is unknown.
    if (dc->file != nullptr) {
      error_stack* closing = close_locked(dc);
      if (closing != nullptr) errstack_destroy(closing);
    }
    error_stack* destroying = bp_index_disk_cache_destroy(dc);
    if (destroying != nullptr) errstack_destroy(destroying);
    return error;
  }
  *out = dc;
  return nullptr;
}

// Takes no lock because the mutex itself goes, so no other thread may still be using the object.
// An open file is closed but stays on disk, where the next open finds its records.
error_stack* bp_index_disk_cache_destroy(bp_index_disk_cache* cache) {
  bp_index_disk_cache_check(cache);
  error_stack* error = cache->file != nullptr ? close_locked(cache) : nullptr;
  bv_mutex_destroy_free(cache->mutex);
  // These are the bitwise complements of the live marks, so they no longer match what the check
  // expects.
  cache->magic1 = 0x1F4E47F9;
  cache->magic2 = 0x201DFA7B;
  delete cache;
  return error;
}

// Needs an open file and leaves it on disk. Afterwards the cache reports itself empty, and a new
// save would truncate the old file and begin afresh.
error_stack* bp_index_disk_cache_close(bp_index_disk_cache* cache) {
  bp_index_disk_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  return close_locked(cache);
}

error_stack* bp_index_disk_cache_delete_file(bp_index_disk_cache* cache) {
  bp_index_disk_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  return delete_file_locked(cache, nullptr);
}

error_stack* bp_index_disk_cache_drop_if_done(bp_index_disk_cache* cache) {
  bp_index_disk_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  return drop_if_done_locked(cache, nullptr);
}

bool bp_index_disk_cache_is_open(bp_index_disk_cache* cache) {
  bp_index_disk_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  return cache->file != nullptr;
}

bool bp_index_disk_cache_is_empty(bp_index_disk_cache* cache) {
  bp_index_disk_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  return cache->file == nullptr || cache->pending_count == 0;
}

uint64_t bp_index_disk_cache_get_size(bp_index_disk_cache* cache) {
  bp_index_disk_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  // Still gives the last size after a close; only a deletion or a new file resets it.
  return cache->file_size;
}

uint32_t bp_index_disk_cache_get_record_count(bp_index_disk_cache* cache) {
  bp_index_disk_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  return cache->record_count;
}

uint32_t bp_index_disk_cache_get_pending_count(bp_index_disk_cache* cache) {
  bp_index_disk_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  return cache->pending_count;
}

bool bp_index_disk_cache_can_hold(bp_index_disk_cache* cache, uint64_t n) {
  bp_index_disk_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  // An open file decides by its own fixed capacity, even if the setting has changed since. Without
  // one, the setting is what the next save would size the file by.
  if (cache->file != nullptr) return cache->capacity >= n;
  return bp_index_max_write_cache_capacity(bp_settings_get_int(cache->settings, bp_index_setting::kWriteCacheSize)) >=
         n;
}

bool bp_index_disk_cache_is_consumed(bp_index_disk_cache* cache, uint32_t cycle) {
  bp_index_disk_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  return is_consumed_locked(cache, cycle);
}

void bp_index_disk_cache_mark(bp_index_disk_cache* cache, uint32_t cycle, bool consumed) {
  bp_index_disk_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  mark_locked(cache, cycle, consumed);
}

error_stack* bp_index_disk_cache_save_write_cache(bp_index_disk_cache* cache, bv_log* log, uint32_t cycle,
                                                  const bp_index_write_cache* wc) {
  bp_index_disk_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  uint32_t a = bp_index_write_cache_new_count(wc);
  uint32_t d = bp_index_write_cache_deleted_count(wc);
  // With nothing to store and no record to replace, no file is created or extended. An existing
  // record is instead overwritten with an empty one, so that its old entries do not come back.
  if ((cache->file == nullptr || cycle >= cache->record_count) && a == 0 && d == 0) {
    mark_locked(cache, cycle, true);
    return nullptr;
  }
  if (cache->file == nullptr) {
    error_stack* error = create_file(cache, log);
    if (error != nullptr) return error;
  }
  // Cycles skipped so far get empty records, which keeps the offsets right and brings record_count
  // up to cycle. With 3 records and cycle 6 this writes 3, 4 and 5, none of them marked pending.
  for (uint32_t k = cache->record_count; k < cycle; ++k) {
    error_stack* error = bp_index_disk_cache_write_record(cache, log, k, nullptr, 0, nullptr, 0);
    if (error != nullptr) return error;
  }
  error_stack* error = bp_index_disk_cache_write_record(cache, log, cycle, bp_index_write_cache_get_new(wc), a,
                                                        bp_index_write_cache_get_deleted(wc), d);
  if (error != nullptr) return error;
  // Comes after the write, so a failure does not set the bit for a record that was not stored.
  mark_locked(cache, cycle, false);
  return nullptr;
}

// Nothing to load is not an error: *out is then an initialised cycle without entries. Without keep
// the cycle is consumed, and the file goes with the last pending one.
error_stack* bp_index_disk_cache_load_cycle(bp_index_disk_cache* cache, bv_log* log, uint32_t cycle, bool keep,
                                            bp_disk_cache_cycle* out) {
  bp_index_disk_cache_check(cache);
  bv::MutexLock hold(cache->mutex);
  bp_disk_cache_cycle_init(out, cache->version == 1);
  if (cache->file == nullptr || cycle >= cache->record_count || is_consumed_locked(cache, cycle)) return nullptr;
  uint8_t* record = static_cast<uint8_t*>(mem_alloc(cache->record_length));
  error_stack* error = bp_index_disk_cache_read_records(cache, log, cycle, 1, record);
  if (error == nullptr) {
    // A corrupt record is logged by the parser and leaves out without entries. Its result is not
    // passed on, and the record is consumed all the same when keep is false.
    bp_index_disk_cache_parse_record(log, cache->capacity, cache->record_length, cycle, record, out);
    if (!keep) {
      mark_locked(cache, cycle, true);
      error = drop_if_done_locked(cache, log);
    }
  }
  mem_free(record);
  if (error != nullptr) bp_disk_cache_cycle_finalise(out);
  return error;
}

// Works on bytes alone, without cache or lock, so filled buffers can be parsed later. out must be
// initialised beforehand; it receives the two allocated arrays, and only when the whole record
// passes.
bool bp_index_disk_cache_parse_record(bv_log* log, uint32_t capacity, uint32_t record_length, uint32_t expected,
                                      const uint8_t* record, bp_disk_cache_cycle* out) {
  bp_disk_cache_cycle_check(out);
  uint32_t a = le4(record + 4);
  uint32_t d = le4(record + 8);
  // Summed in 64 bits: counts of 0xFFFFFFFF and 2 would wrap to 1 in 32 bits and pass the capacity
  // test.
  uint64_t total = static_cast<uint64_t>(a) + d;
  // The stored cycle number must match the place the record was read from, so a record at the
  // wrong offset is refused.
  bool sound = sf_md5_buffer_matches(record, kRecordDigestAt, record + kRecordDigestAt) && le4(record) == expected &&
               total <= capacity;
  if (sound) {
    uint64_t end = BP_INDEX_DISK_CACHE_RECORD_HEADER + total * sizeof(bp_cycle_entry);
    BV_ASSERT(end <= record_length, "Overflow.");
    sound = end <= record_length;
  }
  bp_cycle_entry* added = nullptr;
  bp_cycle_entry* deleted = nullptr;
  if (sound) {
    const uint8_t* p = record + BP_INDEX_DISK_CACHE_RECORD_HEADER;
    // p advances across both calls, so the new entries must be copied before the deleted ones. An
    // empty list keeps its null pointer. A single entry with cluster BP_CLUSTER_NONE fails the
    // whole record and stops the copying.
    auto copy = [&p, &sound](uint32_t n, bp_cycle_entry** to) {
      if (n == 0 || !sound) return;
      *to = static_cast<bp_cycle_entry*>(mem_alloc(n * sizeof(bp_cycle_entry)));
      for (uint32_t i = 0; i < n && sound; ++i, p += sizeof(bp_cycle_entry)) {
        (*to)[i] = {en_get_le(p, 8), static_cast<uint32_t>(en_get_le(p + 8, 4))};
        sound = (*to)[i].cluster != BP_CLUSTER_NONE;
      }
    };
    copy(a, &added);
    copy(d, &deleted);
  }
  if (!sound) {
    // Either list may already be allocated when the bad entry turns up.
    if (added != nullptr) mem_free(added);
    if (deleted != nullptr) mem_free(deleted);
    if (log != nullptr) BV_LOG(log, LOG_WARNING, "Index disk cache cycle %u is corrupt.", expected);
    return false;
  }
  out->new_entries = added;
  out->new_count = a;
  out->deleted_entries = deleted;
  out->deleted_count = d;
  return true;
}

// ---- Buffers ----

bp_index_disk_cache_buffer* bp_index_disk_cache_buffer_create(const bp_settings_t* settings, uint32_t slots) {
  // The setting gives the starting shape; bp_index_disk_cache_read_range reallocates when the
  // file's records have another length. Even for 0 slots one byte is requested, since the buffer
  // check demands a data pointer.
  uint32_t capacity =
      bp_index_max_write_cache_capacity(bp_settings_get_int(settings, bp_index_setting::kWriteCacheSize));
  uint32_t length = capacity * 12 + BP_INDEX_DISK_CACHE_RECORD_HEADER;
  auto* buffer = static_cast<bp_index_disk_cache_buffer*>(mem_alloc(sizeof(bp_index_disk_cache_buffer)));
  *buffer = {kBufferMagic1,
             capacity,
             length,
             BP_INDEX_DISK_CACHE_VERSION,
             slots,
             0xFFFFFFFF,
             bv_bitmap_create(slots),
             static_cast<uint8_t*>(mem_aligned_alloc(std::max<uint64_t>(1, uint64_t(slots) * length), 512)),
             kBufferMagic2};
  return buffer;
}

void bp_index_disk_cache_buffer_check(const bp_index_disk_cache_buffer* buffer) {
  BV_ASSERT(buffer != nullptr, "Index disk cache buffer is NULL.");
  if (buffer == nullptr) return;
  BV_ASSERT(buffer->magic1 == kBufferMagic1, "Index disk cache buffer buffer magic 1.");
  BV_ASSERT(buffer->magic2 == kBufferMagic2, "Index disk cache buffer magic 2.");
  BV_ASSERT(buffer->data != nullptr, "Index disk cache buffer has no buffer.");
}

void bp_index_disk_cache_buffer_destroy(bp_index_disk_cache_buffer* buffer) {
  check_buffer(buffer);
  // data came from the aligned allocator and needs its matching free; the struct itself came from
  // mem_alloc.
  mem_aligned_free(buffer->data);
  bv_bitmap_destroy(buffer->slots);
  buffer->data = nullptr;
  buffer->magic1 = 0x29E0FFA8;
  buffer->magic2 = 0x1D6257C0;
  mem_free(buffer);
}

// Fetches a run of cycles with one record read and consumes the pending ones among them; slot i
// stands for cycle first + i. Cycles beyond slot_count are not read and stay pending.
error_stack* bp_index_disk_cache_read_range(bp_index_disk_cache* cache, bv_log* log, uint32_t first, uint32_t count,
                                            bp_index_disk_cache_buffer* buffer) {
  bp_index_disk_cache_check(cache);
  check_buffer(buffer);
  bv::MutexLock hold(cache->mutex);
  buffer->first_cycle = first;
  if (cache->file != nullptr) {
    // Slots are spaced by the file's record length, so a different length needs a new allocation.
    // The shape is copied now because the drop at the end may clear it in the cache.
    if (cache->record_length != buffer->record_length) {
      buffer->record_length = cache->record_length;
      mem_aligned_free(buffer->data);
      buffer->data = static_cast<uint8_t*>(
          mem_aligned_alloc(std::max<uint64_t>(1, uint64_t(buffer->slot_count) * buffer->record_length), 512));
    }
    buffer->capacity = cache->capacity;
    buffer->version = cache->version;
  }
  // Comes before the early returns, so a range with nothing to read does not show slots from an
  // earlier one.
  bv_bitmap_clear_all(buffer->slots);
  if (cache->file == nullptr || count == 0 || first >= cache->record_count) return nullptr;
  uint32_t limit = std::min(count, buffer->slot_count);
  for (uint32_t i = 0; i < limit && first + i < cache->record_count; ++i) {
    if (!is_consumed_locked(cache, first + i)) bv_bitmap_set(buffer->slots, i);
  }
  uint64_t f = 0;
  uint64_t span = 0;
  // Narrows the read to the stretch from the first to the last pending slot. With first 10 and
  // slots 3 and 5 set, f is 3 and span is 3: cycles 13 to 15 land in slots 3 to 5, and slot 4 is
  // read but stays unset.
  if (!bv_bitmap_set_extent(buffer->slots, &f, &span)) return nullptr;
  BV_ASSERT(span <= 0xFFFFFFFF, "Too many cycles to read.");
  error_stack* error =
      bp_index_disk_cache_read_records(cache, log, first + static_cast<uint32_t>(f), static_cast<uint32_t>(span),
                                       buffer->data + f * buffer->record_length);
  if (error != nullptr) {
    // The cycles are still pending in the cache, so the range can be read again; clearing the
    // slots keeps the incomplete data from being parsed.
    bv_bitmap_clear_all(buffer->slots);
    return error;
  }
  for (uint64_t i = f; i < f + span; ++i) {
    // From here the cache no longer hands out these cycles, so the caller must use the buffer
    // before filling it again.
    if (bv_bitmap_test(buffer->slots, i)) mark_locked(cache, first + static_cast<uint32_t>(i), true);
  }
  return drop_if_done_locked(cache, log);
}

void bp_index_disk_cache_buffer_get_cycle(bp_index_disk_cache_buffer* buffer, bv_log* log, uint32_t slot,
                                          bp_disk_cache_cycle* out) {
  check_buffer(buffer);
  // slot must be below slot_count; otherwise *out is not even initialised.
  if (slot >= buffer->slot_count) {
    BV_FAIL("Request for index disk cache cycle at index %u, but buffer only has room for %u.", slot,
            buffer->slot_count);
    return;
  }
  bp_disk_cache_cycle_init(out, buffer->version == 1);
  // An unset slot yields a cycle without entries, which includes records read only because they
  // lay between pending ones.
  if (!bv_bitmap_test(buffer->slots, slot)) return;
  bp_index_disk_cache_parse_record(log, buffer->capacity, buffer->record_length, buffer->first_cycle + slot,
                                   buffer->data + static_cast<uint64_t>(slot) * buffer->record_length, out);
}
