// bv_queue: first-in first-out queue of fixed-size items, copied by value,
// kept in a ring inside a bv_array that starts at 10 slots, doubles when full
// and shrinks when mostly empty. A queue of pointers holds 8-byte items.
// Popping or peeking an empty queue stops the process. No lock.
#pragma once

#include <cstdint>

struct bv_queue;

bv_queue* bv_queue_create(uint64_t item_size);
void bv_queue_destroy(bv_queue* q);  // the items' referents are the caller's
void bv_queue_push(bv_queue* q, const void* item);
void bv_queue_pop(bv_queue* q, void* out);
// The pointer value held in the oldest / i-th oldest item.
void* bv_queue_peek(const bv_queue* q);
void* bv_queue_peek_at(const bv_queue* q, uint64_t i);
uint64_t bv_queue_count(const bv_queue* q);
// Slots in the ring (for diagnostics and tests).
uint64_t bv_queue_ring_length(const bv_queue* q);
void bv_queue_check(const bv_queue* q);
