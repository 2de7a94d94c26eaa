// Strand order iterator: a snapshot of every strand of a system sorted by
// the heap address of its initial data list, so that strands can be
// visited (and copied) in the order of their data on disk. Several
// threads may claim entries at once; each entry goes to one claimer. The
// caller may note an order value (-1 until set) against each entry, e.g.
// the strand's address in a copy.
//
// Thread rule: claiming (next_strand, next_key), count, claimed and
// peek_location are safe for concurrent use; order values and the finding
// operations take no lock: set an entry's value only after claiming it.
#pragma once

#include <cstdint>

struct block_t;
struct bv_log;
struct bv_strand;
struct bv_strand_system;
struct error_stack;
struct bv_strand_order_iterator;

// Lists every strand (a strand iterator over all elements). *iterator must
// be NULL on entry; on failure it stays NULL. Destroy with
// bv_strand_order_iterator_destroy.
[[nodiscard]] error_stack* bv_strand_order_iterator_create(bv_strand_system* system, bv_log* log,
                                                           bv_strand_order_iterator** iterator);
uint64_t bv_strand_order_iterator_count(const bv_strand_order_iterator* iterator);
uint64_t bv_strand_order_iterator_claimed(const bv_strand_order_iterator* iterator);
// The strand of entry index (matched by key and data address), or *strand
// NULL when it has been deleted ("Strand at %lu has been deleted.").
[[nodiscard]] error_stack* bv_strand_order_iterator_open_strand(bv_strand_order_iterator* iterator, uint64_t index,
                                                                bv_log* log, bv_strand** strand);
// Claims entries until one whose strand still exists is opened; at the end
// *strand is NULL and *index the entry count.
[[nodiscard]] error_stack* bv_strand_order_iterator_next_strand(bv_strand_order_iterator* iterator, bv_log* log,
                                                                bv_strand** strand, uint64_t* index);
// Claims one entry: its key (the iterator's), or NULL with *index the
// entry count at the end.
const block_t* bv_strand_order_iterator_next_key(bv_strand_order_iterator* iterator, uint64_t* index);
// Data address of the next unclaimed entry, or -1 at the end.
int64_t bv_strand_order_iterator_peek_location(const bv_strand_order_iterator* iterator);
// The entry of that address and key: true and *index, else false and -1.
bool bv_strand_order_iterator_find(const bv_strand_order_iterator* iterator, const block_t* key, uint64_t address,
                                   int64_t* index);
// The order value of that entry, or -1 when there is none.
int64_t bv_strand_order_iterator_get_value(const bv_strand_order_iterator* iterator, const block_t* key,
                                           uint64_t address, int64_t* index);
void bv_strand_order_iterator_set_value(bv_strand_order_iterator* iterator, uint64_t index, int64_t value);
bool bv_strand_order_iterator_set_value_by_key(bv_strand_order_iterator* iterator, const block_t* key,
                                               uint64_t address, int64_t value);
void bv_strand_order_iterator_destroy(bv_strand_order_iterator* iterator);
