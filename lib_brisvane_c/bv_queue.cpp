/*
 * Implements the queue as three slot numbers over a bv_array: pushes write at next, pops read at
 * oldest, and count tells a full ring from an empty one. The items are either one run from oldest
 * to newest, or wrapped, running to the end of the ring and on from slot 0. Push grows the ring in
 * one of two ways depending on that shape, and pop cuts unused slots only when there is a single
 * run.
 */
#include "lib_brisvane_c/bv_queue.h"

#include <cstring>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {
constexpr const char* kSrc = "lib_brisvane_c/bv_queue";
#define QUEUE_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)
constexpr uint32_t kMagic1 = 0xC4C9546A;
constexpr uint32_t kMagic2 = 0xD64212A3;
constexpr uint64_t kFirstRing = 10;
}  // namespace

struct bv_queue {
  uint32_t magic1;
  uint64_t newest;
  // Slot for the coming push. It may equal the ring length; the next push then grows the ring or
  // wraps to 0.
  uint64_t next;
  uint64_t item_size;
  bv_array* ring;
  uint64_t oldest;
  uint64_t count;
  uint32_t magic2;
};

namespace {

void* pointer_in(const bv_queue* q, uint64_t slot) {
  void* p = nullptr;
  // Copies at most a pointer's width; for shorter items the remaining bytes stay zero from the
  // initial null.
  std::memcpy(&p, bv_array_element(q->ring, slot), q->item_size < sizeof p ? q->item_size : sizeof p);
  return p;
}

}  // namespace

void bv_queue_check(const bv_queue* q) {
  if (q == nullptr) {
    QUEUE_FAIL("queue_check: Queue is NULL.");
    return;
  }
  if (q->magic1 != kMagic1) QUEUE_FAIL("bv_queue_check: Queue MAG1.");
  if (q->magic2 != kMagic2) QUEUE_FAIL("bv_queue_check: Queue MAG2.");
}

bv_queue* bv_queue_create(uint64_t item_size) {
  auto* q = static_cast<bv_queue*>(mem_alloc(sizeof(bv_queue)));
  q->magic1 = kMagic1;
  q->magic2 = kMagic2;
  q->newest = q->next = q->oldest = q->count = 0;
  q->item_size = item_size;
  q->ring = bv_array_create(item_size);
  return q;
}

void bv_queue_destroy(bv_queue* q) {
  bv_queue_check(q);
  bv_array_destroy(q->ring);
  q->magic1 = 0x3B36AB95;
  q->magic2 = 0x29BDED5C;
  mem_free(q);
}

void bv_queue_push(bv_queue* q, const void* item) {
  bv_queue_check(q);
  // Both creation and the pop of the last item leave this state, so a queue starts again at 10
  // slots whatever its ring was before.
  if (q->count == 0 && q->newest == q->oldest) bv_array_resize(q->ring, kFirstRing);
  uint64_t len = array_get_length(q->ring);
  // With the oldest item in slot 0 and next at the end, all slots are used in order, so doubling
  // at the end keeps the order. If oldest is not 0, the front has free slots and next wraps
  // instead.
  if (q->next == len && q->oldest == 0) {
    bv_array_resize(q->ring, 2 * q->count);
    len = array_get_length(q->ring);
  }
  if (q->next == len) q->next = 0;
  if (q->next == q->oldest && q->next != q->newest && q->count != 0) {
    // Full after wrapping: open count fresh slots in front of the oldest.
    bv_array_insert_range(q->ring, q->next, q->count);
    q->oldest += q->count;
  }
  bv_array_put(q->ring, q->next, item);
  q->newest = q->next;
  q->next++;
  q->count++;
}

void bv_queue_pop(bv_queue* q, void* out) {
  bv_queue_check(q);
  if (q->count == 0) {
    QUEUE_FAIL("bv_queue_pop: Queue is Empty");
    return;
  }
  void* slot = bv_array_element(q->ring, q->oldest);
  std::memcpy(out, slot, q->item_size);
  std::memset(slot, 0, q->item_size);
  uint64_t before = q->count;
  q->oldest++;
  q->count--;
  if (q->count == 0) {
    // Back to the created state, which the first test in push relies on.
    q->oldest = q->newest = q->next = 0;
    return;
  }
  uint64_t len = array_get_length(q->ring);
  if (q->oldest == len) q->oldest = 0;
  // Cuts the tail after the newest item, only while the items form one run, as wrapped items would
  // lie in it. With 40 slots filled up to slot 24, the pop that leaves 7 items sees 33 free > 28
  // and cuts the ring to 25.
  if (len > before + 10 && len - q->count > 4 * q->count && q->next < len && q->oldest < q->newest &&
      q->oldest < q->next) {
    bv_array_remove_range(q->ring, q->next, len - q->next);
  }
}

void* bv_queue_peek(const bv_queue* q) {
  bv_queue_check(q);
  if (q->count == 0) {
    QUEUE_FAIL("bv_queue_peek: Queue is Empty");
    return nullptr;
  }
  return pointer_in(q, q->oldest);
}

void* bv_queue_peek_at(const bv_queue* q, uint64_t i) {
  bv_queue_check(q);
  if (i >= q->count) {
    QUEUE_FAIL("bv_queue_peek: Queue is Empty");
    return nullptr;
  }
  uint64_t len = array_get_length(q->ring);
  uint64_t slot = q->oldest + i;
  // One subtraction is enough, since oldest is below the length and i is below count, which never
  // exceeds the length.
  if (slot >= len) slot -= len;
  return pointer_in(q, slot);
}

uint64_t bv_queue_count(const bv_queue* q) {
  bv_queue_check(q);
  return q->count;
}

uint64_t bv_queue_ring_length(const bv_queue* q) {
  bv_queue_check(q);
  return array_get_length(q->ring);
}
