/*
 * Keeps a fixed set of records, each lent to one tag while that tag is referenced, and uses the
 * record to lock the tag among threads. Taking a reference finds the tag's record in the table or
 * moves one out of the free pool; dropping the last reference moves it back. Read and Write go
 * straight to the record's shared mutex, while Delete first compares delete requests with
 * references under the space mutex and sleeps on the record's condition. Unlocking a tag and
 * dropping a reference can both make a waiting Delete possible, so both repeat that comparison and
 * signal the condition.
 */
#include "revireraz/lib/blob/bp_blob_space.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/object_pool.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"

namespace {

// Each dead value is the bitwise complement of its live one, so an object being torn down no
// longer passes check().
constexpr uint32_t kSpaceMagic1 = 0xFCC0D7AE, kSpaceMagic2 = 0xA922DC40;
constexpr uint32_t kSpaceDead1 = 0x033F2851, kSpaceDead2 = 0x56DD23BF;
constexpr uint32_t kRecordMagic1 = 0xCE33B766, kRecordMagic2 = 0x80F03EEA;
constexpr uint32_t kRecordDead1 = 0x31CC4899, kRecordDead2 = 0x7F0FC115;
// Largest int32_t; the lock and delete counts stop the process on reaching it, before the signed
// counter can wrap.
constexpr int32_t kMaxCount = 0x7FFFFFFF;

}  // namespace

// Records are reused for one tag after another without being rebuilt: the tag lock and the
// condition stay initialised as long as the space lives, and only the counts and the generation
// are reset.
struct bp_blob_record {
  uint32_t magic1 = kRecordMagic1;
  uint32_t references = 0;  // guarded by the space mutex
  condition wake;           // on the space mutex; wakes a Delete waiter
  std::atomic<int32_t> delete_requests{0};
  std::atomic<int32_t> lock_count{0};
  std::atomic<uint32_t> generation{0};
  mutex_shared tag_lock;  // "BLOB tag shared mutex"
  uint32_t magic2 = kRecordMagic2;
};

struct bp_blob_space {
  uint32_t magic1 = kSpaceMagic1;
  bv_mutex mutex;  // "BLOB space mutex"
  uint64_t tag_width = 0;
  uint64_t record_count = 0;
  hash_table* table = nullptr;  // tag -> bp_blob_record*
  object_pool* free = nullptr;
  // Counts only references that were granted; a refused one returns before the increment.
  uint64_t take_requests = 0;
  uint64_t drop_requests = 0;
  uint32_t magic2 = kSpaceMagic2;
};

namespace {

void check(const bp_blob_space* s) {
  if (s == nullptr) BV_FAIL("NULL BLOB space object.");
  if (s->magic1 != kSpaceMagic1) BV_FAIL("BLOB space magic 1.");
  if (s->magic2 != kSpaceMagic2) BV_FAIL("BLOB space magic 2.");
}

void check(const bp_blob_record* r) {
  if (r == nullptr) BV_FAIL("NULL BLOB record object.");
  if (r->magic1 != kRecordMagic1) BV_FAIL("BLOB record magic 1.");
  if (r->magic2 != kRecordMagic2) BV_FAIL("BLOB record magic 2.");
}

void check_tag(const uint8_t* tag) {
  if (tag == nullptr) BV_FAIL("NULL BLOB tag.");
}

// Two digits per byte plus the ending NUL: a 4-byte tag needs 9 characters.
std::vector<char> hex_of(const bp_blob_space* s, const uint8_t* tag) {
  std::vector<char> text(2 * s->tag_width + 1);
  bp_tag_bytes_to_hex(tag, s->tag_width, text.data());
  return text;
}

// Values sit right after the tag bytes, so they may be unaligned.
bp_blob_record* record_at(const void* value) {
  bp_blob_record* r = nullptr;
  std::memcpy(&r, value, sizeof r);
  return r;
}

bp_blob_record* lookup(const bp_blob_space* s, const uint8_t* tag) {
  void* value = hash_table_lookup(s->table, tag);
  return value != nullptr ? record_at(value) : nullptr;
}

void destroy_record(bp_blob_record* r) {
  // The record must be out of use: no thread may hold its tag lock or wait on its condition.
  r->magic2 = kRecordDead2;
  condition_finalise(&r->wake);
  mutex_shared_finalise(&r->tag_lock);
  r->magic1 = kRecordDead1;
  delete r;
}

void add_lock(bp_blob_record* r) {
  if (r->lock_count.fetch_add(1) + 1 >= kMaxCount) BV_FAIL("Too many locks on blob tag.");
}

void drop_lock(bp_blob_record* r) {
  if (r->lock_count.fetch_sub(1) - 1 < 0) BV_FAIL("BLOB tag lock count under run.");
}

// Space mutex held. Every referencing thread is a deleter.
bool deleters_only(const bp_blob_record* r) { return r->delete_requests.load() >= static_cast<int64_t>(r->references); }

// Space mutex held.
void wake_deleter(bp_blob_record* r) {
  // Signals only when a waiter could pass the test: with 1 request and 2 references, 1 >= 2 is
  // false and the waiter would just go back to sleep.
  if (r->delete_requests.load() > 0 && deleters_only(r)) condition_signal(&r->wake);
}

// The blocking Delete: waits on the record's condition (never on the tag
// lock) until every referencing thread is a deleter and the tag lock can be
// taken at once. A failed try means another deleter holds the lock; its
// unlock and the drop of its reference signal the condition, so the wait
// does not spin.
void lock_delete(bp_blob_space* s, bp_blob_record* r) {
  // The request is counted before the mutex is taken. A reference dropped in between needs no
  // signal, since the comparison below is made under the mutex and sees the lower count.
  if (r->delete_requests.fetch_add(1) + 1 >= kMaxCount) BV_FAIL("Too many delete requests.");
  bv_mutex_lock(&s->mutex);
  while (true) {
    while (!deleters_only(r)) condition_wait(&r->wake);
    // Must be a try, because the space mutex is held here: blocking would hold up every take and
    // drop of a reference, and also the wake that follows the holder's unlock.
    if (mutex_shared_try_lock(&r->tag_lock, kMutexLockExclusive)) break;
    // After waking, the loop starts again with the reference test, as another thread may have
    // taken a reference during the wait.
    condition_wait(&r->wake);
  }
  bv_mutex_unlock(&s->mutex);
}

void lock(bp_blob_space* s, bp_blob_record* r, bp_blob_lock_type type) {
  bp_blob_lock_type_check(type);
  // Counted before waiting, so the count covers holders and waiters, and dropping the last
  // reference while a thread still waits here is caught.
  add_lock(r);
  switch (type) {
    case BP_BLOB_LOCK_READ: mutex_shared_lock(&r->tag_lock, kMutexLockShared); break;
    case BP_BLOB_LOCK_WRITE: mutex_shared_lock(&r->tag_lock, kMutexLockExclusive); break;
    case BP_BLOB_LOCK_DELETE: lock_delete(s, r); break;
    default: BV_FAIL("Invalid lock type %d.", static_cast<int>(type));
  }
}

// Releases the tag lock and the counts of one lock, without the wake.
void release(bp_blob_record* r, bp_blob_lock_type type) {
  switch (type) {
    case BP_BLOB_LOCK_READ: mutex_shared_unlock(&r->tag_lock, kMutexLockShared); break;
    case BP_BLOB_LOCK_WRITE: mutex_shared_unlock(&r->tag_lock, kMutexLockExclusive); break;
    case BP_BLOB_LOCK_DELETE:
      mutex_shared_unlock(&r->tag_lock, kMutexLockExclusive);
      // The request is taken back before the caller tests for a wake, so that test counts only the
      // other deleters.
      if (r->delete_requests.fetch_sub(1) - 1 < 0) BV_FAIL("Delete reference becomes negative.");
      break;
    default: BV_FAIL("Can not unlock %d.", static_cast<int>(type));
  }
  drop_lock(r);
}

}  // namespace

bp_blob_space* bp_blob_space_create(uint64_t record_count, uint64_t tag_width) {
  if (tag_width > BP_BLOB_TAG_MAX_WIDTH) BV_FAIL("BLOB tag width is too long.");
  auto* s = new bp_blob_space();
  bv_mutex_initialise(&s->mutex, "BLOB space mutex", kBvMutexRankNone);
  s->tag_width = tag_width;
  s->record_count = record_count;
  s->table = hash_table_create(HASH_TABLE_LINEAR, record_count, tag_width, sizeof(bp_blob_record*));
  s->free = object_pool_create(record_count);
  bool made = true;
  for (uint64_t i = 0; i < record_count && made; ++i) {
    auto* r = new bp_blob_record();
    if (!mutex_shared_initialise(&r->tag_lock, "BLOB tag shared mutex", kBvMutexRankNone)) {
      // This record has no condition yet and never reached the pool, so it is deleted here by
      // itself; the destroy call below frees the earlier ones.
      delete r;
      made = false;
      break;
    }
    condition_initialise(&r->wake, &s->mutex);
    object_pool_put_object(s->free, r);
  }
  if (!made) {
    bp_blob_space_destroy(s);
    return nullptr;
  }
  return s;
}

void bp_blob_space_destroy(bp_blob_space* space) {
  check(space);
  // An empty table means that every record is back in the pool, so draining the pool below frees
  // them all.
  const uint64_t referenced = hash_table_count(space->table);
  if (referenced != 0)
    BV_FAIL("Destroying BLOB space with %lu referenced records.", static_cast<unsigned long>(referenced));
  space->magic1 = kSpaceDead1;
  hash_table_destroy(space->table);
  while (object_pool_count(space->free) > 0) {
    void* r = nullptr;
    object_pool_get_object(space->free, &r);
    destroy_record(static_cast<bp_blob_record*>(r));
  }
  object_pool_destroy(space->free);
  bv_mutex_finalise(&space->mutex);
  space->magic2 = kSpaceDead2;
  delete space;
}

error_stack* bp_blob_space_take_reference(bp_blob_space* space, const uint8_t* tag, bp_blob_record** record) {
  check(space);
  check_tag(tag);
  // Held from the lookup to the insert, so two threads that take the same new tag cannot end up
  // with two records for it.
  bv_mutex_lock(&space->mutex);
  bp_blob_record* r = lookup(space, tag);
  if (r != nullptr) {
    check(r);
    // Stops before the 32-bit count wraps to 0, which would make a referenced tag look unused.
    if (r->references == 0xFFFFFFFFu) BV_FAIL("Too many references on BLOB tag %s.", hex_of(space, tag).data());
    ++r->references;
  } else {
    // Every record belongs to another tag: refuse rather than stop, and
    // leave every count as it was.
    if (object_pool_count(space->free) == 0) {
      const uint64_t records = space->record_count;
      bv_mutex_unlock(&space->mutex);
      error_stack* e = errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Internal reference #6E0B93A4.");
      errstack_add(e, "All %lu BLOB records are in use by other BLOB tags.", static_cast<unsigned long>(records));
      errstack_add(e, "Cannot reference BLOB tag %s.", hex_of(space, tag).data());
      return e;
    }
    void* object = nullptr;
    object_pool_get_object(space->free, &object);
    r = static_cast<bp_blob_record*>(object);
    check(r);
    // The record may come from another tag, so its counts and generation are reset before the
    // table makes it findable.
    r->references = 1;
    r->delete_requests = 0;
    r->generation = 0;
    r->lock_count = 0;
    hash_table_insert(space->table, tag, &r);
  }
  ++space->take_requests;
  bv_mutex_unlock(&space->mutex);
  *record = r;
  return nullptr;
}

void bp_blob_space_drop_reference(bp_blob_space* space, bp_blob_record* record, const uint8_t* tag) {
  check(space);
  check(record);
  check_tag(tag);
  bv_mutex_lock(&space->mutex);
  const int32_t deleters = record->delete_requests.load();
  if (record->references == 0) BV_FAIL("Referenced tag has 0 volatile reference count.");
  --record->references;
  if (record->references == 0) {
    if (record->lock_count.load() != 0) BV_FAIL("BLOB tag became unreferenced, but still has locked/locking threads.");
    if (deleters != 0) BV_FAIL("BLOB tag became unreferenced, with thread performing delete operation.");
    // The tag is the table key, so it must be the one this record was taken for.
    hash_table_remove(space->table, tag);
    object_pool_put_object(space->free, record);
  }
  // Example: references go from 2 to 1 while one Delete waits; 1 >= 1 holds, so it is signalled.
  // After the last drop deleters is 0, so nothing is signalled on a record that is already back in
  // the pool.
  if (deleters > 0 && deleters >= static_cast<int64_t>(record->references)) condition_signal(&record->wake);
  ++space->drop_requests;
  bv_mutex_unlock(&space->mutex);
}

bp_blob_record* bp_blob_space_find_record(bp_blob_space* space, const uint8_t* tag) {
  check(space);
  check_tag(tag);
  bv_mutex_lock(&space->mutex);
  // The result is not pinned by a reference: once the tag's last reference is dropped, the record
  // may be given to another tag.
  bp_blob_record* r = lookup(space, tag);
  bv_mutex_unlock(&space->mutex);
  return r;
}

void bp_blob_space_lock_tag(bp_blob_space* space, bp_blob_record* record, const uint8_t* tag, bp_blob_lock_type type) {
  check(space);
  check(record);
  check_tag(tag);
  lock(space, record, type);
}

bool bp_blob_space_try_lock_tag(bp_blob_space* space, bp_blob_record* record, const uint8_t* tag,
                                bp_blob_lock_type type) {
  check(space);
  check(record);
  check_tag(tag);
  bp_blob_lock_type_check(type);
  add_lock(record);
  bool taken = false;
  switch (type) {
    case BP_BLOB_LOCK_READ: taken = mutex_shared_try_lock(&record->tag_lock, kMutexLockShared); break;
    case BP_BLOB_LOCK_WRITE: taken = mutex_shared_try_lock(&record->tag_lock, kMutexLockExclusive); break;
    case BP_BLOB_LOCK_DELETE:
      bv_mutex_lock(&space->mutex);
      // Counts this thread as a deleter first, so the test holds when its own reference is the
      // only one: 1 >= 1. With a second, idle reference it is 1 >= 2 and the try fails.
      if (record->delete_requests.fetch_add(1) + 1 >= kMaxCount) BV_FAIL("Too many delete requests.");
      taken = deleters_only(record) && mutex_shared_try_lock(&record->tag_lock, kMutexLockExclusive);
      if (!taken) record->delete_requests.fetch_sub(1);
      bv_mutex_unlock(&space->mutex);
      break;
    default: BV_FAIL("Invalid lock type %d.", static_cast<int>(type));
  }
  if (!taken) drop_lock(record);
  return taken;
}

void bp_blob_space_unlock_tag(bp_blob_space* space, bp_blob_record* record, const uint8_t* tag,
                              bp_blob_lock_type type) {
  check(space);
  check(record);
  check_tag(tag);
  release(record, type);
  // A deleter whose try failed either still holds the mutex or is already asleep, so testing under
  // the mutex keeps the signal from being lost.
  bv_mutex_lock(&space->mutex);
  wake_deleter(record);
  bv_mutex_unlock(&space->mutex);
}

void bp_blob_space_move_lock(bp_blob_space* space, bp_blob_record* old_record, const uint8_t* old_tag,
                             bp_blob_record* new_record, const uint8_t* new_tag, bp_blob_lock_type type) {
  check(space);
  check(old_record);
  check(new_record);
  if (old_tag == nullptr) BV_FAIL("NULL old BLOB tag.");
  if (new_tag == nullptr) BV_FAIL("NULL new BLOB tag.");
  bp_blob_lock_type_check(type);
  // The old lock is given up before the new one is waited for, so two threads moving locks in
  // opposite directions do not block each other. In between, this thread holds neither tag.
  release(old_record, type);
  lock(space, new_record, type);
  bv_mutex_lock(&space->mutex);
  wake_deleter(old_record);
  bv_mutex_unlock(&space->mutex);
}

uint32_t bp_blob_record_bump_generation(bp_blob_record* record) {
  check(record);
  return record->generation.fetch_add(1) + 1;
}

uint32_t bp_blob_record_get_generation(bp_blob_record* record) {
  check(record);
  return record->generation.load();
}

uint32_t bp_blob_space_get_reference_count(bp_blob_space* space, bp_blob_record* record) {
  check(space);
  check(record);
  // The reference count is a plain integer, unlike the atomic counts, so even reading it needs the
  // mutex.
  bv_mutex_lock(&space->mutex);
  const uint32_t n = record->references;
  bv_mutex_unlock(&space->mutex);
  return n;
}

int32_t bp_blob_record_get_lock_count(bp_blob_record* record) {
  check(record);
  return record->lock_count.load();
}

int32_t bp_blob_record_get_delete_requests(bp_blob_record* record) {
  check(record);
  return record->delete_requests.load();
}

uint64_t bp_blob_space_get_free_records(bp_blob_space* space) {
  check(space);
  bv_mutex_lock(&space->mutex);
  const uint64_t n = object_pool_count(space->free);
  bv_mutex_unlock(&space->mutex);
  return n;
}

void bp_blob_space_print(bp_blob_space* space, o_stream* stream) {
  check(space);
  // Held for the whole report, so the totals and the tag lines belong to the same moment and no
  // entry is removed during the walk.
  bv_mutex_lock(&space->mutex);
  os_printf(stream,
            "Total Volatile Reference Take Requests:  %lu\nTotal Volatile Referenced Drop Requests: %lu\n"
            "Current Number of Referenced Tags:       %lu\nCurrent Number of Free Records:          %lu\n",
            static_cast<unsigned long>(space->take_requests), static_cast<unsigned long>(space->drop_requests),
            static_cast<unsigned long>(hash_table_count(space->table)),
            static_cast<unsigned long>(object_pool_count(space->free)));
  os_printf(stream, "\nBLOB Space Referenced Tags: \n");
  uint64_t index = 0;
  hash_table_first_index(space->table, &index);
  void* value = nullptr;
  // A NULL key ends the walk, so an empty table prints the heading alone.
  for (const void* key = hash_table_entry_at(space->table, &index, &value); key != nullptr;
       key = hash_table_entry_at(space->table, &index, &value)) {
    const bp_blob_record* r = record_at(value);
    os_printf(stream, "Tag %s Volatile Reference Count: %10u\n", hex_of(space, static_cast<const uint8_t*>(key)).data(),
              r->references);
  }
  os_printf(stream, "\n");
  bv_mutex_unlock(&space->mutex);
}
